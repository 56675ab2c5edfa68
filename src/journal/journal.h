#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace orvidel::journal {

// One completed batch of log text: whole lines, each ending with a newline (or empty, when an empty write
// completed nothing). Every subscriber shares the same copy and only reads it.
using Batch = std::shared_ptr<const std::string>;

// A subscriber. It runs on the subscriber's own delivery task, one batch after the other, so it may take
// its time; batches that arrive while it is busy wait in a bounded queue and are dropped once it is full.
// A callback that throws has dropped that batch (the failure goes to standard error) and gets the next.
using Callback = std::function<void(const Batch&)>;

// The writer behind the program log. Every write goes on to the current output unchanged; the text is also
// collected until a write ends with a newline (or is empty), and the collected batch is then handed to every
// subscriber. The journal lives for the whole process.
class Journal final : public base::Writer {
 public:
  // Batches that may wait for one subscriber, and their total size, before further ones are dropped.
  static constexpr std::size_t kQueueBatches = 1024;
  static constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;

  Journal();
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Hands the completed batch (if any) to the subscribers' queues, then writes the text to the output
  // outside the lock and returns that write's failure.
  base::Error Write(std::string_view p) override;

  // Replaces the output. Called once by the entry, before any other task runs.
  void SetOutput(std::shared_ptr<base::Writer> w);

  // The id is 0 for the first subscriber and grows by one; an id is never handed out twice. Never fails:
  // when no thread can be had for the delivery task, the batches wait in the queue and each later
  // completed batch tries to start it again.
  int64_t Subscribe(Callback cb);
  // Removes the subscriber; an unknown id changes nothing. A batch already queued or being delivered may
  // still reach the callback afterwards.
  void Unsubscribe(int64_t id);

  // True exactly when the output is the process's standard output writer itself.
  bool IsStdout() const { return is_stdout_.load(std::memory_order_acquire); }

  // The process's standard output writer, the output of a journal just made.
  static std::shared_ptr<base::Writer> Stdout();

 private:
  struct Subscriber;

  std::mutex mu_;
  std::shared_ptr<base::Writer> out_;
  std::atomic<bool> is_stdout_{true};
  int64_t callbackId_ = 0;
  std::map<int64_t, std::shared_ptr<Subscriber>> callbacks_;
  std::string buf_;
};

}  // namespace orvidel::journal
