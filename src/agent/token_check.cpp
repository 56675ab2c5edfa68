/*
 * Request decides under the lock whether a check task must be spawned. That task,
 * checkConnectionInformation, runs passes that fetch a token when none is stored and then verify
 * it. Between failed passes it sleeps in Wait for the delay that calculateRetryTime gives. A retry
 * request cuts that sleep short and resets the count, and End makes the task return at its next
 * wait. The task clears running_ through Finished on each return, so a later Request spawns a new
 * task.
 */
#include "agent/token_check.h"

#include "agent/agent.h"
#include "base/catch.h"
#include "base/spawn.h"
#include "base/text.h"
#include "util/obfuscation.h"

// The token check: its schedule and signals, and the agent's passes, which run in a task of their own until
// the stored token is confirmed and then ask the main loop to connect.
namespace orvidel::agent {

using namespace std::chrono_literals;

// retries counts timed waits only: retries 0 to 9 give 1 s, 10 to 29 give 5 s, 30 to 89 give a
// minute, and from 90 on each wait is an hour.
std::chrono::nanoseconds calculateRetryTime(int64_t retries) {
  if (retries < 10) return 1s;
  if (retries < 30) return 5s;
  if (retries < 90) return 60s;
  return 1h;
}

// ---- The signals ------------------------------------------------------------------------------------------

TokenCheck::TokenCheck(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

bool TokenCheck::Request() {
  bool start;
  {
    std::lock_guard lk(mu_);
    start = !running_;
    running_ = true;
    // A retry is recorded only for a check that already runs. A new check clears any leftover, so
    // its first Wait is not cut short by a request made before it started.
    retryPending_ = !start;
  }
  cv_.notify_all();
  return start;
}

void TokenCheck::Finished() {
  std::lock_guard lk(mu_);
  running_ = false;
}

TokenCheck::Wake TokenCheck::Wait(std::chrono::nanoseconds delay) {
  std::unique_lock lk(mu_);
  clock_->WaitFor(cv_, lk, delay, [&] { return retryPending_ || endRequested_; });
  // End is tested first, so it wins. A retryPending_ left set then is cleared by the next Request
  // that starts a check.
  if (endRequested_) return Wake::End;
  if (retryPending_) {
    retryPending_ = false;
    return Wake::Retry;
  }
  return Wake::Timer;
}

void TokenCheck::End() {
  {
    std::lock_guard lk(mu_);
    endRequested_ = true;
  }
  cv_.notify_all();
}

bool TokenCheck::Ended() const {
  std::lock_guard lk(mu_);
  return endRequested_;
}

// ---- The agent's passes -----------------------------------------------------------------------------------

void Agent::CheckConnection() {
  if (stopped_) return;
  // Only the caller that Request tells to start spawns the task. The lambda holds a shared pointer
  // to the agent for as long as the task runs.
  if (check_.Request()) base::Spawn([self = shared_from_this()] { self->checkConnectionInformation(); });
}

void Agent::checkConnectionInformation() {
  // Running calls Finished on every return from this function, the End return included, so
  // running_ is never left set after the task stops.
  struct Running {
    TokenCheck& check;
    ~Running() { check.Finished(); }
  } running{check_};

  int64_t retries = 0;
  // The token that was stored at the end of the last pass that got that far. A pass that finds too
  // little information, or that throws first, leaves it and confirmed as they were.
  std::string seen;
  bool confirmed = false;
  for (;;) {
    // A pass that fails with an exception counts as a failed verification: the token stays, and the check
    // waits and tries again.
    base::Error failed = base::Catch([&] {
      if (HasMinimumConnectionInformation()) {
        if (store_->GetAgentToken().empty()) {
          logger_.Print("[agent] No agent token found, attempting to get one from the server");
          UpdateAgentToken();
        }
        if (!store_->GetAgentToken().empty()) {
          base::Result<bool> valid = VerifyAgentToken();
          if (!valid.ok()) {
            logger_.Print("[agent] Error verifying agent token: " + base::LogFailure(valid.error()));
            confirmed = false;
          } else if (*valid) {
            confirmed = true;
          } else {
            logger_.Print(
                "[agent] Agent token is invalid, forgetting and attempting to get a new one from the server");
            // A token that cannot be forgotten stays until the new one replaces it; the request goes ahead.
            if (base::Error err = store_->SetAgentToken(""))
              logger_.Print("[agent] Could not forget AgentToken " + base::LogFailure(err));
            UpdateAgentToken();
            // An error from this second verification is not logged; it only counts as unconfirmed.
            confirmed = VerifyAgentToken().value_or(false);
          }
        }
        seen = store_->GetAgentToken();
      } else {
        logger_.Print(
            "[agent] Not enough information to connect. Need valid sec code or site token and computer name");
      }
    });
    if (failed) {
      logger_.Print("[agent] Error verifying agent token: " + base::LogFailure(failed));
      confirmed = false;
    }
    // An empty seen means no token was stored when the pass ended, so the wait below logs "not
    // set" rather than "not valid".
    if (!seen.empty() && confirmed) break;

    auto delay = calculateRetryTime(retries);
    logger_.Print(std::string(seen.empty() ? "[agent] AgentToken is not set, trying again in "
                                           : "[agent] AgentToken is not valid, trying again in ") +
                  base::FormatDuration(delay));
    // A timed wake raises retries, moving along calculateRetryTime's schedule. A forced retry sets
    // it back to 0, so waits start again at 1 s.
    switch (check_.Wait(delay)) {
      case TokenCheck::Wake::Timer:
        ++retries;
        logger_.Print(base::Str("[agent] Retrying AgentToken verification count: ", retries, " "));
        break;
      case TokenCheck::Wake::Retry:
        retries = 0;
        logger_.Print("[agent] Forcing retry of AgentToken verification");
        break;
      case TokenCheck::Wake::End:
        return;
    }
  }
  logger_.Print("[agent] AgentToken is set and valid: " + util::ObfuscatePhoenixToken(seen));
  // An End that came after the last wait is honoured here, before any connection is made.
  if (check_.Ended()) return;
  Connect();
}

}  // namespace orvidel::agent
