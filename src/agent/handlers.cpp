/*
 * Handles the control channel's events. A join reply updates the computer's id, name, token and
 * the server's and offered agent versions, marks the agent connected, and then pushes the status
 * changes and update readiness that the join missed. Close and error both mark it disconnected. A
 * refreshed token goes to the store, where the next dial reads it. Reload, restart and update run
 * the program's actions; a finished update restarts only after the server has answered the
 * notification about it.
 */
#include <cmath>
#include <limits>

#include "agent/agent.h"
#include "base/catch.h"
#include "base/exit.h"
#include "base/text.h"
#include "phx/message.h"
#include "util/obfuscation.h"

// The server's events on the control channel: the join reply, the channel's close and error, a refreshed
// token, and the orders to reload, restart and update.
namespace orvidel::agent {

namespace {

// Our name for what a join reply must be: a map from text to any value.
constexpr const char* kReplyKind = "map[string]interface {}";

// The computer id as the server sent it, cut toward zero; values beyond the range saturate.
int64_t IntegerPart(const Json& n) {
  // Unsigned values above INT64_MAX, e.g. 2^63, clamp to INT64_MAX.
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (n.is_number_integer()) return n.get<int64_t>();
  // Truncation cuts toward zero: 3.9 gives 3, -3.9 gives -3.
  double d = std::trunc(n.get<double>());
  // The literal rounds to 2^63 as a double, so any double at or above 2^63 clamps; 1e19 gives
  // INT64_MAX.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

void Agent::onChannelJoin(const Json& response) {
  // Anything but an object drops the connection, and none of the fields below is read.
  if (!response.is_object()) {
    logger_.Print(std::string("[agent] Error casting response to ") + kReplyKind);
    if (auto s = socket()) {
      if (base::Error err = s->Disconnect())
        logger_.Print("[agent] Error disconnecting from server " + err.message());
    }
    return;
  }
  // Each field is optional: one that is missing or of the wrong type is skipped, and the join goes
  // on.
  if (auto it = response.find("id"); it != response.end() && it->is_number()) {
    logger_.Print("[agent] Setting Computer ID: " + phx::FormatNumber(it->get<double>()));
    state_->SetComputerId(IntegerPart(*it));
  }
  if (auto it = response.find("name"); it != response.end() && it->is_string()) {
    logger_.Print("[agent] Setting Computer Name: " + base::LogValue(it->get<std::string>()));
    state_->SetComputerName(it->get<std::string>());
  }
  if (auto it = response.find("token"); it != response.end() && it->is_string()) {
    // A failure to store the token is logged only; the join still completes.
    if (base::Error err = store_->SetAgentToken(it->get<std::string>()))
      logger_.Print("[agent] Could not store new AgentToken " + base::LogFailure(err));
  }
  if (auto it = response.find("server_version"); it != response.end() && it->is_string()) {
    auto v = base::SemVer::Parse(it->get<std::string>());
    if (!v.ok()) {
      logger_.Print("[agent] Error parsing server version: " + base::LogFailure(v.error()));
    } else {
      state_->SetServerVersion(*v);
    }
  }
  // The offered version is stored even when it is not newer; only the log line depends on the
  // comparison.
  if (auto it = response.find("agent_version"); it != response.end() && it->is_string()) {
    auto v = base::SemVer::Parse(it->get<std::string>());
    if (!v.ok()) {
      logger_.Print("[agent] Error parsing agent version: " + base::LogFailure(v.error()));
    } else {
      state_->SetUpdateVersion(*v);
      if (v->GreaterThan(settings_.SemVersion()))
        logger_.Print("[agent] Newer agent version available: " + base::LogValue(v->String()));
    }
  }
  // Set first, since the status and can-update pushes below return at once unless the agent counts
  // as connected.
  setStatus(StatusConnected);
  state_->SetAgentConnected(true);
  reportStatusSinceJoin();
  // true resets what the server was told, so the can-update answer is pushed afresh after every
  // join.
  reportCanUpdate(true);
  requestVpnConfig();
}

void Agent::onChannelClose(const Json&) {
  setStatus(StatusDisconnected);
  state_->SetAgentConnected(false);
}

// Handled exactly like a close.
void Agent::onChannelError(const Json&) {
  setStatus(StatusDisconnected);
  state_->SetAgentConnected(false);
}

void Agent::onAgentTokenRefresh(const Json& payload) {
  if (!payload.is_object()) {
    logger_.Print("[agent] Invalid AgentTokenRefresh payload");
    return;
  }
  auto it = payload.find("token");
  if (it == payload.end() || !it->is_string()) {
    logger_.Print("[agent] Invalid AgentTokenRefresh token");
    return;
  }
  std::string token = it->get<std::string>();
  // Once stored, the token is read by the socket's next dial; on failure the old token stays.
  if (base::Error err = store_->SetAgentToken(token)) {
    logger_.Print("[agent] Could not store new AgentToken " + base::LogFailure(err));
    return;
  }
  logger_.Print("[agent] Updated AgentToken: " + base::LogValue(util::ObfuscatePhoenixToken(token)));
}

void Agent::onReload(const Json&) {
  logger_.Print("[agent] Got reload command");
  if (base::Error err = base::Catch([&] { return prg_->Reload(); }))
    logger_.Print("[agent] Error reloading agent: " + base::LogFailure(err));
}

void Agent::onRestart(const Json&) {
  logger_.Print("[agent] Got restart command");
  if (base::Error err = base::Catch([&] { return prg_->Restart(); }))
    logger_.Print("[agent] Error restarting agent: " + base::LogFailure(err));
}

void Agent::onUpdate(const Json&) {
  logger_.Print("[agent] Got update command");
  // The server is told of the failure, which is only logged when the agent is not connected.
  if (base::Error err = base::Catch([&] { return prg_->Update(); })) {
    logger_.Print("[agent] Error updating agent: " + base::LogFailure(err));
    if (base::Error e = SendNotification(err.message()))
      logger_.Print("[agent] Error sending notification: " + base::LogFailure(e));
    return;
  }
  logger_.Print("[agent] Updated agent successfully");
  // The restart waits for the notification's outcome, ok, error or timeout alike; the callback
  // holds the agent alive until then.
  base::Error err =
      SendNotificationWithCallback("Agent updated successfully, restarting",
                                   [self = shared_from_this()](const std::string& outcome, const Json&) {
                                     self->logger_.Print("[agent] Notification response: " + outcome);
                                     self->logger_.Print("[agent] Restarting");
                                     self->restartAfterUpdate();
                                   });
  if (err) {
    logger_.Print("[agent] Error sending notification: " + base::LogFailure(err));
    // With the notification refused there is no outcome to wait for, so the restart happens at
    // once.
    restartAfterUpdate();
  }
}

void Agent::restartAfterUpdate() {
  // The new files are in place but the old program still runs, with everything stopped; only a fresh
  // start by the service manager brings the agent back.
  if (base::Error err = base::Catch([&] { return prg_->Restart(); })) {
    logger_.Print("[agent] Error restarting agent: " + base::LogFailure(err));
    base::ExitProcess(1);
  }
}

}  // namespace orvidel::agent
