#pragma once

// What the journal's tests watch it with: an output that keeps every piece, and a subscriber that collects
// its batches.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "journal/journal.h"

namespace journaltest {

using namespace std::chrono_literals;
using orvidel::base::Error;
using orvidel::journal::Batch;

// An output that keeps every piece written to it, and can be told to fail.
class Pieces : public orvidel::base::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    pieces_.emplace_back(data);
    return fail_;
  }
  std::vector<std::string> pieces() {
    std::lock_guard lk(mu_);
    return pieces_;
  }
  void Fail(Error e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pieces_;
  Error fail_;
};

// A subscriber that collects its batches. Its callback shares the collected state, so a delivery task that
// outlives the test's Collector still writes somewhere valid.
class Collector {
 public:
  orvidel::journal::Callback Callback() const {
    return [s = s_](const Batch& b) {
      std::lock_guard lk(s->mu);
      s->got.push_back(*b);
      s->cv.notify_all();
    };
  }
  // The batches once at least n arrived, or what came within the generous limit.
  std::vector<std::string> WaitFor(std::size_t n) const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, 20s, [&] { return s_->got.size() >= n; });
    return s_->got;
  }
  std::vector<std::string> Now() const {
    std::lock_guard lk(s_->mu);
    return s_->got;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace journaltest
