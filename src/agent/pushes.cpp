#include "agent/agent.h"
#include "base/catch.h"
#include "base/text.h"
#include "phx/message.h"
#include "util/obfuscation.h"

// The pushes to the server: the status reports, whether an update is possible, and notifications, each with
// its outcome logged; the status reports are the ones that Stop lets be answered first.
namespace orvidel::agent {

std::string Agent::shown(const Json& v) const {
  return base::LogValue(phx::FormatValue(
      phx::MaskTokens(v, [](const std::string& t) { return util::ObfuscatePhoenixToken(t); })));
}

base::Error Agent::push(const std::string& event, Json payload, const PushLines& lines,
                        NotificationCallback then, bool awaited) {
  auto ch = channel();
  if (!ch) return base::Error("not connected");
  // A push that fails with an exception is refused.
  base::Result<std::shared_ptr<phx::Push>> pushed = base::Error("not connected");
  if (base::Error thrown = base::Catch([&] { pushed = ch->Push(event, std::move(payload)); }))
    pushed = thrown;
  if (!pushed.ok()) {
    logger_.Print(lines.refused + base::LogFailure(pushed.error()));
    return pushed.error();
  }
  // A report made once Stop has begun is not waited for.
  if (awaited) awaited = reports_.Begin();
  auto self = shared_from_this();
  // A push ends once, so exactly one of these runs (none for a reply without a response).
  auto outcome = [&](const char* word, const char* line) {
    return [self, then, awaited, word, line, event](const Json& r) {
      base::Error err = base::Catch([&] {
        if (line) self->logger_.Print(line + self->shown(r));
        if (then) then(word, r);
      });
      if (err)
        self->logger_.Print("[agent] Error handling the reply to " + event + ": " + base::LogFailure(err));
      if (awaited) self->reports_.End();
    };
  };
  (*pushed)
      ->Receive("ok", outcome("ok", lines.ok))
      .Receive("error", outcome("error", lines.error))
      .Receive("timeout", outcome("timeout", lines.timeout));
  return {};
}

void Agent::SendStatus(const std::string& status) {
  if (GetStatus() != StatusConnected) return;
  // A refusal is logged by push, and the next status report or join tells the server again.
  (void)push("update_status", Json(status),
             {"[agent] Could not push status: ", "[agent] Sent status successfully: ",
              "[agent] Error sending status: ", "[agent] Timeout sending status: "},
             {}, true);
  // Whether an update is possible follows the status: a join that came before the program was Running
  // told the server no.
  reportCanUpdate(false);
}

void Agent::reportCanUpdate(bool joined) {
  {
    std::unique_lock lk(mu_);
    if (joined) canUpdateTold_.reset();
    canUpdateAsked_ = true;
    if (canUpdateReporting_) return;
    canUpdateReporting_ = true;
  }
  base::Error err = base::Catch([&] {
    for (;;) {
      {
        // Seeing no request and ending the report are one step, so that no request goes unanswered.
        std::unique_lock lk(mu_);
        if (!canUpdateAsked_) {
          canUpdateReporting_ = false;
          return;
        }
        canUpdateAsked_ = false;
      }
      const bool possible = prg_->UpdatePossible().first;
      {
        std::unique_lock lk(mu_);
        if (status_ != StatusConnected || canUpdateTold_ == possible) continue;
        canUpdateTold_ = possible;
      }
      logger_.Print(base::Str("[agent] Can update: ", possible));
      SendCanUpdate(possible);
    }
  });
  if (!err) return;
  {
    // The next request asks again, whatever the server was told.
    std::unique_lock lk(mu_);
    canUpdateReporting_ = false;
    canUpdateTold_.reset();
  }
  logger_.Print("[agent] Could not push can_update: " + base::LogFailure(err));
}

void Agent::reportStatusSinceJoin() {
  // A change made while the join waited for its reply, or while the connection was lost, was not pushed for
  // want of a connection, and the join told the server the status of an earlier moment. A change made from
  // now on pushes itself, since the agent counts as connected; one that comes between the reading and the
  // push could reach the server before this report, so the status is read again after each push.
  std::string told;
  {
    std::shared_lock lk(mu_);
    told = conn_.joinStatus;
  }
  for (std::string now; (now = state::ToString(state_->GetProgramStatus())) != told; told = now)
    SendStatus(now);
}

void Agent::SendCanUpdate(bool possible) {
  if (GetStatus() != StatusConnected) return;
  // A refusal is logged by push; the next change of the answer, or the next join, pushes again.
  (void)push("can_update", Json(possible),
             {"[agent] Could not push can_update: ", "[agent] Sent can_update successfully: ",
              "[agent] Error sending can_update: ", "[agent] Timeout sending can_update: "});
}

base::Error Agent::SendNotificationWithCallback(const std::string& message, NotificationCallback callback) {
  if (GetStatus() != StatusConnected) return base::Error("not connected");
  return push("notification", Json{{"message", message}},
              {"[agent] Could not push notification: ", "[agent] Sent notification successfully: ",
               "[agent] Error sending notification: ", "[agent] Timeout sending notification: "},
              std::move(callback));
}

base::Error Agent::SendNotification(const std::string& message) {
  return SendNotificationWithCallback(message, {});
}

}  // namespace orvidel::agent
