#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace orvidel::agent {

// The status reports pushed before Stop whose outcome has not arrived yet. The program reports Reloading or
// Restarting just before it stops the agent, and a restart replaces the process right after; closing the
// socket drops the frames that still wait to be written, so Stop gives the reports on their way a short
// time to be answered first.
//
// The agent owns one. Begin and End come from the tasks that push and that receive the outcomes, Close and
// Wait from Stop. One lock guards the count and the closed flag, held for a few reads and writes and never
// while calling out; Wait holds it only while it sleeps on the condition variable.
class ReportsInFlight {
 public:
  ReportsInFlight() = default;
  ReportsInFlight(const ReportsInFlight&) = delete;
  ReportsInFlight& operator=(const ReportsInFlight&) = delete;

  // Counts a report whose push has been made, unless Stop has begun: true when it was counted, and End is
  // then due once its outcome arrives.
  bool Begin();
  // The outcome of a counted report has arrived.
  void End();
  // Stop has begun: no report made from now on is counted or waited for.
  void Close();
  // Until no counted report is on its way, for at most `limit` of the clock.
  void Wait(const base::Clock& clock, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // wakes Wait
  int64_t inFlight_ = 0;
  bool closed_ = false;
};

}  // namespace orvidel::agent
