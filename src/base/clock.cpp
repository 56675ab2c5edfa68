/*
 * Supplies the clocks that schedules read. The system clock passes spans through unchanged.
 * TestClock scales the real time elapsed since its construction by its speed and adds what Advance
 * has accumulated. Sleep, shared by both, turns a clock span into a real one through Real before
 * sleeping.
 */
#include "base/clock.h"

#include <time.h>

#include <thread>

namespace orvidel::base {

namespace {
class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Duration Real(Duration d) const override { return d; }
};
}  // namespace

std::chrono::system_clock::time_point WallNow() {
  static_assert(sizeof(time_t) == 8, "the program is built with a 64-bit time_t (_TIME_BITS=64)");
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

void Clock::Sleep(Duration d) const {
  Duration r = Real(d);
  // A zero or negative real span returns at once without sleeping.
  if (r.count() > 0) std::this_thread::sleep_for(r);
}

std::shared_ptr<Clock> Clock::System() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

TestClock::TestClock(double speed) : speed_(speed), start_(std::chrono::steady_clock::now()) {}

Clock::TimePoint TestClock::Now() const {
  auto real = std::chrono::steady_clock::now() - start_;
  // With speed 10, two real seconds since construction read as twenty seconds of clock time.
  auto scaled = std::chrono::duration_cast<Duration>(real * speed_);
  std::lock_guard g(mu_);
  return start_ + scaled + offset_;
}

Clock::Duration TestClock::Real(Duration d) const {
  // Speed 4 turns one clock second into 250 real milliseconds.
  return std::chrono::duration_cast<Duration>(d / speed_);
}

void TestClock::Advance(Duration d) {
  std::lock_guard g(mu_);
  offset_ += d;
}

}  // namespace orvidel::base
