#pragma once

// Thread-safe records of what the channel client logged and what its handler tasks saw, for tests. Both are
// handed to tasks that may outlive a test, so they are held by shared pointers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "phx/message.h"
#include "phx/socket.h"

namespace orvidel::phx::fake {

using namespace std::chrono_literals;

// Collects the client's log lines.
class LogSink : public ClientLog {
 public:
  bool Enabled(int level) const override { return level >= kInfo; }
  void Log(int level, std::string_view kind, const std::string& message) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::to_string(level) + " " + std::string(kind) + " " + message);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits until a line containing text has been logged.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// What handler tasks reported. A copyable handle, so handlers that outlive a test keep it alive.
class Events {
 public:
  void Add(std::string e) const {
    std::lock_guard lk(st_->mu);
    st_->list.push_back(std::move(e));
    st_->cv.notify_all();
  }
  std::function<void(const Json&)> Recorder(std::string name) const {
    return [self = *this, name](const Json& v) { self.Add(name + " " + FormatValue(v)); };
  }
  bool WaitCount(const std::string& e, int n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return CountLocked(e) >= n; });
  }
  int Count(const std::string& e) const {
    std::lock_guard lk(st_->mu);
    return CountLocked(e);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> list;
  };
  int CountLocked(const std::string& e) const {
    int n = 0;
    for (const auto& x : st_->list)
      if (x == e) ++n;
    return n;
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace orvidel::phx::fake
