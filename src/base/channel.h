#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orvidel::base {

// An unbuffered hand-off: Send blocks until a receiver has taken the value and returns false once the
// channel is closed (also when it closes while the sender waits). Receive blocks until a value is handed
// over and returns nothing once the channel is closed. A loop closes its channels when it ends, so no sender
// ever waits for a partner that is gone. A loop that waits for several kinds of request takes them through
// one channel of a request type, so one mutex and condition variable cover them all.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T value) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    Slot slot{std::move(value), false};
    pending_.push_back(&slot);
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || slot.taken; });
    return slot.taken;
  }

  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    pending_.clear();  // the senders' slots stay untaken; they wake and return false
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  struct Slot {
    T value;
    bool taken;
  };

  std::optional<T> TakeLocked() {
    if (closed_ || pending_.empty()) return std::nullopt;
    Slot* s = pending_.front();
    pending_.pop_front();
    s->taken = true;
    std::optional<T> v(std::move(s->value));
    cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot*> pending_;
  bool closed_ = false;
};

}  // namespace orvidel::base
