#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace orvidel::agent {

// The token check's wait after `retries` timed waits: 1 s ten times, 5 s twenty times, a minute sixty times,
// then an hour. (The socket's reconnect schedule is the channel client's own, phx::SocketReconnectAfter.)
std::chrono::nanoseconds calculateRetryTime(int64_t retries);

// Whether the agent's token check runs, and what is asked of the running one: a retry at once, or the end.
// The passes of the check are the agent's (token_check.cpp); this is only their signals.
//
// The agent owns one. Request, End and Ended may come from any task; Wait and Finished only from the
// check's own task, which alone waits here. One lock guards all of it, held for a few reads and writes and
// never while calling out; Wait holds it only while it sleeps on the condition variable. Nothing here
// blocks its caller but Wait, and Wait ends at the latest with End.
class TokenCheck {
 public:
  // The clock of the waits between passes.
  explicit TokenCheck(std::shared_ptr<base::Clock> clock);
  TokenCheck(const TokenCheck&) = delete;
  TokenCheck& operator=(const TokenCheck&) = delete;

  // A request for a check. True when none runs: the caller is then to start one, which runs from this
  // moment, and its first pass comes at once (a retry request left over from an earlier check has lapsed).
  // Otherwise the running check is asked to retry at once. Deciding and recording are one step, so that a
  // request that a second caller makes while the first starts a check is never cleared by the first.
  bool Request();
  // The running check has ended; the next Request starts a new one.
  void Finished();

  // What ended a wait.
  enum class Wake { Timer, Retry, End };
  // Waits out the delay on the clock, unless a retry or the end is asked for first; a retry request is
  // taken by the wait that it ends. The end wins over a retry asked for at the same time.
  Wake Wait(std::chrono::nanoseconds delay);

  // Ends the running check at its next wait, and every later one at its first; for good.
  void End();
  bool Ended() const;

 private:
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes Wait
  bool running_ = false;
  bool retryPending_ = false;
  bool endRequested_ = false;
};

}  // namespace orvidel::agent
