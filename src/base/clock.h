#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvidel::base {

// The time seam of every schedule (back-offs, retries, heartbeats, time-outs). The system clock runs at
// real speed; a test clock runs faster by a factor and can be moved forward, so tests shrink schedules
// without changing the specified values.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The clock's own notion of now.
  virtual TimePoint Now() const = 0;
  // The real span that a span of this clock lasts.
  virtual Duration Real(Duration d) const = 0;

  void Sleep(Duration d) const;
  // Waits on cv for at most d of this clock's time until pred holds; returns pred().
  template <class Pred>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d, Pred pred) const {
    return cv.wait_for(lk, Real(d), std::move(pred));
  }
  // The real deadline of a span of this clock, starting now.
  std::chrono::steady_clock::time_point RealDeadline(Duration d) const {
    return std::chrono::steady_clock::now() + Real(d);
  }

  // The process's real clock.
  static std::shared_ptr<Clock> System();
};

// A clock for tests: its time runs `speed` times faster than real time, and Advance jumps it forward.
class TestClock : public Clock {
 public:
  explicit TestClock(double speed = 1.0);
  TimePoint Now() const override;
  Duration Real(Duration d) const override;
  void Advance(Duration d);

 private:
  double speed_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  Duration offset_{0};
};

// Now on the wall clock. Use it instead of std::chrono::system_clock::now(): on 32-bit x86 the C++ library
// is built with a 32-bit time_t, and its clock gives nonsense from 2038 on; this one reads the time with the
// program's own 64-bit time_t. Any thread.
std::chrono::system_clock::time_point WallNow();

}  // namespace orvidel::base
