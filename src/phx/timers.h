#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

// The timers of one channel-client socket: the heartbeat, push and join time-outs, and rejoins.
namespace orvidel::phx {

// Steps that fall due at deadlines of the real (steady) clock, run by one timer task.
//
// The queue has no lock of its own: it is part of its owner's state and guarded by the owner's mutex, the
// one given to the constructor. Add, Cancel, Empty and Wake are called with that mutex held, so a step is
// armed or cancelled in one piece with the state it belongs to. Run is the timer task and takes the mutex
// itself. It runs each step once, in the order of the deadlines (steps with the same deadline in the order
// they were added), with the mutex held: a step changes the owner's state and must neither block nor call
// out. What is to be done outside the lock (log lines, handler tasks) it collects in the Effects it is
// given, which Run hands to `after` once the mutex is released. A step that has been taken out to run can
// no longer be cancelled; it runs.
template <class Effects>
class TimerQueue {
 public:
  using Id = uint64_t;  // 0 stands for no timer
  using Step = std::function<void(Effects&)>;
  using Deadline = std::chrono::steady_clock::time_point;

  explicit TimerQueue(std::mutex& owner) : mu_(owner) {}
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a step; the id is for Cancel.
  Id Add(Deadline at, Step step) {
    Id id = ++next_;
    due_.emplace(std::make_pair(at, id), std::move(step));
    index_[id] = at;
    cv_.notify_all();
    return id;
  }

  // Disarms the timer, if it has not been taken out to run yet, and sets the id to 0.
  void Cancel(Id& id) {
    if (id == 0) return;
    if (auto it = index_.find(id); it != index_.end()) {
      due_.erase(std::make_pair(it->second, id));
      index_.erase(it);
    }
    id = 0;
  }

  bool Empty() const { return due_.empty(); }

  // Makes Run look at `finished` again.
  void Wake() { cv_.notify_all(); }

  // The timer task: runs the steps as they fall due, and returns once `finished` (asked with the mutex
  // held) holds and no timer is left, so that time-outs armed before the end still fire.
  void Run(const std::function<bool()>& finished, const std::function<void(Effects&)>& after) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        if (finished()) return;
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      Deadline at = first->first.first;  // the entry may go while we wait
      if (at > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, at);
        continue;
      }
      Step step = std::move(first->second);
      index_.erase(first->first.second);
      due_.erase(first);
      Effects fx;
      step(fx);
      lk.unlock();
      after(fx);
      lk.lock();
    }
  }

 private:
  std::mutex& mu_;
  std::condition_variable cv_;
  std::map<std::pair<Deadline, Id>, Step> due_;
  std::unordered_map<Id, Deadline> index_;
  Id next_ = 0;
};

}  // namespace orvidel::phx
