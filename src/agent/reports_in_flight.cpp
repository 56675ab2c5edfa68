/*
 * Counts status reports in flight: Begin counts one unless Close has run, End decrements and wakes
 * Wait, and Wait sleeps until the count reaches zero or the limit passes.
 */
#include "agent/reports_in_flight.h"

namespace orvidel::agent {

bool ReportsInFlight::Begin() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++inFlight_;
  return true;
}

void ReportsInFlight::End() {
  {
    std::lock_guard lk(mu_);
    --inFlight_;
  }
  cv_.notify_all();
}

void ReportsInFlight::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void ReportsInFlight::Wait(const base::Clock& clock, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  clock.WaitFor(cv_, lk, limit, [&] { return inFlight_ == 0; });
}

}  // namespace orvidel::agent
