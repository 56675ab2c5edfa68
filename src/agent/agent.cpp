#include "agent/agent.h"

#include <cmath>
#include <limits>

#include "agent/api.h"
#include "agent/socket_logger.h"
#include "base/catch.h"
#include "base/exit.h"
#include "base/spawn.h"
#include "base/text.h"
#include "config/config.h"
#include "net/url.h"
#include "net/websocket.h"
#include "phx/message.h"
#include "util/obfuscation.h"

namespace orvidel::agent {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "agent:control";
// Our name for what a join reply must be: a map from text to any value.
constexpr const char* kReplyKind = "map[string]interface {}";

// The computer id as the server sent it, cut toward zero; values beyond the range saturate.
int64_t IntegerPart(const Json& n) {
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (n.is_number_integer()) return n.get<int64_t>();
  double d = std::trunc(n.get<double>());
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

std::chrono::nanoseconds calculateRetryTime(int64_t retries) {
  if (retries < 10) return 1s;
  if (retries < 30) return 5s;
  if (retries < 90) return 60s;
  return 1h;
}

Agent::Agent(std::shared_ptr<ProgramInterface> prg, const base::Logger& logger,
             std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
             std::shared_ptr<vpn::VPNManager> vpn, Options opts)
    : prg_(std::move(prg)),
      logger_(logger),
      state_(std::move(state)),
      store_(std::move(store)),
      vpn_(std::move(vpn)),
      opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = base::Clock::System();
  if (!opts_.socketClock) opts_.socketClock = base::Clock::System();
}

Agent::~Agent() {
  // A socket outlives its owner unless told to close; closing only hands the request to its task. One whose
  // start was refused has nothing to close, and that is the only refusal (which the socket logs itself).
  if (conn_.socket && conn_.socket->IsConnectedOrConnecting()) (void)conn_.socket->Disconnect();
}

std::shared_ptr<Agent> NewAgent(std::shared_ptr<ProgramInterface> prg, const base::Logger& logger,
                                std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
                                std::shared_ptr<vpn::VPNManager> vpn, Options opts) {
  return std::make_shared<Agent>(std::move(prg), logger, std::move(state), std::move(store), std::move(vpn),
                                 std::move(opts));
}

// ---- Status and flags
// ----------------------------------------------------------------------------------------

Status Agent::GetStatus() const {
  std::shared_lock lk(mu_);
  return status_;
}

void Agent::setStatus(Status s) {
  std::unique_lock lk(mu_);
  status_ = s;
}

void Agent::setCheckRunning(bool b) {
  std::unique_lock lk(mu_);
  checkRunning_ = b;
}

std::string Agent::getSecCode() const {
  std::string code = state_->SecCode();
  return code.empty() ? config::SecCode() : code;
}

bool Agent::HasMinimumConnectionInformation() const {
  if (config::ServerUrl().empty()) return false;
  if (!store_->GetAgentToken().empty()) return true;
  if (!getSecCode().empty()) return true;
  return !config::SiteToken().empty() && !config::ComputerName().empty();
}

// ---- Main loop
// -------------------------------------------------------------------------------------------------

void Agent::Run() {
  bool stopped;
  {
    std::lock_guard lk(runMu_);
    stopped = stopped_;
    if (!stopped) runStarted_ = true;
  }
  if (stopped) {
    loop_.Close();
    return;
  }
  CheckConnection();
  for (;;) {
    auto r = loop_.Receive();
    if (!r || *r == Request::Done) break;
    if (*r == Request::Connect) {
      if (base::Error err = base::Catch([&] { openSocket(); })) {
        logger_.Print("[agent] Error connecting to server: " + base::LogFailure(err));
        setStatus(StatusDisconnected);
      }
    } else if (base::Error err = base::Catch([&] { closeCurrentSocket(); })) {
      logger_.Print("[agent] Error disconnecting from server " + base::LogFailure(err));
    }
  }
  // Whoever still asks for a connection now is told at once that nobody listens.
  loop_.Close();
}

void Agent::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lk(checkMu_);
    endRequested_ = true;
  }
  checkCv_.notify_all();
  bool started;
  {
    std::lock_guard lk(runMu_);
    started = runStarted_;
  }
  if (started) {
    loop_.Send(Request::Done);
  } else {
    loop_.Close();
  }
  // The program reports Reloading or Restarting just before it stops the agent, and a restart replaces the
  // process right after. Closing the socket drops the frames that still wait to be written, so the reports
  // on their way get a short time to be answered first.
  {
    std::unique_lock lk(reportsMu_);
    opts_.socketClock->WaitFor(reportsCv_, lk, opts_.stopFlushWait, [&] { return reportsInFlight_ == 0; });
  }
  closeCurrentSocket();
}

void Agent::Connect() {
  if (GetStatus() == StatusDisconnected) loop_.Send(Request::Connect);
}

void Agent::Disconnect() {
  if (GetStatus() == StatusConnected) loop_.Send(Request::Disconnect);
}

// ---- Token check
// -----------------------------------------------------------------------------------------------

void Agent::CheckConnection() {
  if (stopped_) return;
  bool start = false;
  {
    // Deciding and recording the request in one step, so that a request made by a second caller while the
    // first starts a check is never cleared by the first.
    std::lock_guard ck(checkMu_);
    {
      std::unique_lock lk(mu_);
      start = !checkRunning_;
      checkRunning_ = true;
    }
    // A new check starts with a pass at once; a request left over from an earlier check has lapsed.
    retryPending_ = !start;
  }
  checkCv_.notify_all();
  if (start) base::Spawn([self = shared_from_this()] { self->checkConnectionInformation(); });
}

bool Agent::endRequested() const {
  std::lock_guard lk(checkMu_);
  return endRequested_;
}

Agent::Wake Agent::waitForRetry(std::chrono::nanoseconds delay) {
  std::unique_lock lk(checkMu_);
  opts_.clock->WaitFor(checkCv_, lk, delay, [&] { return retryPending_ || endRequested_; });
  if (endRequested_) return Wake::End;
  if (retryPending_) {
    retryPending_ = false;
    return Wake::Retry;
  }
  return Wake::Timer;
}

void Agent::checkConnectionInformation() {
  struct Running {
    Agent* a;
    ~Running() { a->setCheckRunning(false); }
  } running{this};

  checkRetries_ = 0;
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
            if (base::Error err = store_->SetAgentToken(""))
              logger_.Print("[agent] Could not forget AgentToken " + base::LogFailure(err));
            UpdateAgentToken();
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
    if (!seen.empty() && confirmed) break;

    auto delay = calculateRetryTime(checkRetries_);
    logger_.Print(std::string(seen.empty() ? "[agent] AgentToken is not set, trying again in "
                                           : "[agent] AgentToken is not valid, trying again in ") +
                  base::FormatDuration(delay));
    switch (waitForRetry(delay)) {
      case Wake::Timer:
        ++checkRetries_;
        logger_.Print(base::Str("[agent] Retrying AgentToken verification count: ", checkRetries_, " "));
        break;
      case Wake::Retry:
        checkRetries_ = 0;
        logger_.Print("[agent] Forcing retry of AgentToken verification");
        break;
      case Wake::End:
        return;
    }
  }
  logger_.Print("[agent] AgentToken is set and valid: " + util::ObfuscatePhoenixToken(seen));
  if (endRequested()) return;
  Connect();
}

// ---- The socket
// ------------------------------------------------------------------------------------------------

std::shared_ptr<phx::Socket> Agent::socket() const {
  std::shared_lock lk(mu_);
  return conn_.socket;
}

std::shared_ptr<phx::Channel> Agent::channel() const {
  std::shared_lock lk(mu_);
  return conn_.channel;
}

bool Agent::isCurrent(uint64_t gen) const {
  std::shared_lock lk(mu_);
  return conn_.gen == gen;
}

void Agent::closeSocket(const std::shared_ptr<phx::Socket>& socket) {
  if (!socket || !socket->IsConnectedOrConnecting()) return;
  logger_.Print("[agent] Disconnecting from Agent Socket");
  if (base::Error err = socket->Disconnect())
    logger_.Print("[agent] Error disconnecting from server " + err.message());
}

void Agent::closeCurrentSocket() {
  closeSocket(socket());
}

void Agent::retire(Conn old) {
  if (old.channel) {
    for (const auto& [event, ref] : old.bindings) old.channel->Off(event, ref);
  }
  if (old.openRef) old.socket->Off(old.openRef);
  closeSocket(old.socket);
}

void Agent::openSocket() {
  auto address = apiSocketUrl(config::ServerUrl());
  if (!address.ok()) {
    logger_.Print(address.error().message());
    return;
  }
  std::string token = store_->GetAgentToken();
  if (token.empty()) {
    logger_.Print("[agent] Agent token not found");
    return;
  }
  setStatus(StatusConnecting);
  logger_.Print("[agent] Connecting to Agent Socket at " + net::RedactURL(address->buffer()) +
                " with AgentToken " + util::ObfuscatePhoenixToken(token));

  Conn old;
  {
    std::unique_lock lk(mu_);
    old = std::move(conn_);
    conn_ = Conn{};
  }
  if (old.socket) retire(std::move(old));

  // Every dial reads the token stored at that moment, so a token that the server handed out later (join
  // reply, refresh) or that setup stored reaches the next connection. The server address's own query is
  // not sent.
  phx::EndpointFunc endpoint = [base = *address, store = store_] {
    boost::urls::url u = base;
    u.set_encoded_query("token=" + QueryEscape(store->GetAgentToken()));
    return std::string(u.buffer());
  };
  phx::SocketOptions so;
  so.connect_timeout = opts_.connectTimeout;
  so.heartbeat_interval = opts_.heartbeatInterval;
  so.push_timeout = opts_.pushTimeout;
  so.close_wait = opts_.closeWait;
  so.reconnect_after = phx::SocketReconnectAfter;
  so.logger = std::make_shared<SocketLogger>(logger_);
  so.mask_token = [](const std::string& t) { return util::ObfuscatePhoenixToken(t); };
  so.clock = opts_.socketClock;
  // Only the newest of the events that arrive while their handler runs matters to the agent.
  so.event_backlog = 1;
  if (opts_.proxy) {
    so.dial = [proxy = opts_.proxy](const std::string& url, const net::WsOptions& wo) {
      net::WsOptions o = wo;
      o.proxy = proxy;
      return net::DialWebSocket(url, o);
    };
  }
  auto sock = phx::Socket::Make(std::move(endpoint), std::move(so));
  uint64_t gen;
  {
    std::unique_lock lk(mu_);
    gen = ++nextGen_;
    conn_.gen = gen;
    conn_.socket = sock;
  }
  // Registered before the start, so that the first open cannot be missed.
  uint64_t ref = sock->OnOpen([w = weak_from_this(), gen] {
    auto a = w.lock();
    if (!a) return;
    // A channel that could not be made or joined is tried again at the socket's next open.
    if (base::Error err = base::Catch([&] { a->onOpen(gen); })) {
      a->logger_.Print("[agent] Error joining channel: " + base::LogFailure(err));
      std::unique_lock lk(a->mu_);
      if (a->conn_.gen == gen && !a->conn_.channel) a->conn_.channelClaimed = false;
    }
  });
  {
    std::unique_lock lk(mu_);
    if (conn_.gen == gen) conn_.openRef = ref;
  }
  if (base::Error err = sock->Connect()) {
    logger_.Print("[agent] Error connecting to server: " + err.message());
    setStatus(StatusDisconnected);
  }
}

void Agent::onOpen(uint64_t gen) {
  std::shared_ptr<phx::Socket> sock;
  {
    // Claimed in one step: a second channel on the socket would see every message as stale.
    std::unique_lock lk(mu_);
    if (conn_.gen != gen || conn_.channelClaimed) return;
    conn_.channelClaimed = true;
    sock = conn_.socket;
  }
  const std::string status = state::ToString(state_->GetProgramStatus());
  Json params = {{"agent", "Kestrovan Agent"},
                 {"has_remote_reload", "true"},
                 {"has_remote_restart", "true"},
                 {"version", config::Version()},
                 {"status", status}};
  auto ch = sock->MakeChannel(kTopic, std::move(params));
  std::vector<std::pair<std::string, uint64_t>> bindings;
  auto bind = [&](const char* event, void (Agent::*handler)(const Json&)) {
    // A retired socket's handler tasks that are already on their way change nothing.
    uint64_t r = ch->On(event, [w = weak_from_this(), gen, handler, event](const Json& payload) {
      auto a = w.lock();
      if (!a || !a->isCurrent(gen)) return;
      if (base::Error err = base::Catch([&] { ((*a).*handler)(payload); }))
        a->logger_.Print(std::string("[agent] Error handling ") + event + ": " + base::LogFailure(err));
    });
    bindings.emplace_back(event, r);
  };
  bind("phx_join", &Agent::onChannelJoin);
  bind("phx_close", &Agent::onChannelClose);
  bind("phx_error", &Agent::onChannelError);
  bind("agent_token_refresh", &Agent::onAgentTokenRefresh);
  bind("reload", &Agent::onReload);
  bind("restart", &Agent::onRestart);
  bind("update", &Agent::onUpdate);
  {
    std::unique_lock lk(mu_);
    if (conn_.gen != gen) return;  // retired meanwhile
    conn_.channel = ch;
    conn_.bindings = std::move(bindings);
    conn_.joinStatus = status;
  }
  if (base::Error err = ch->Join()) logger_.Print("[agent] Error joining channel: " + err.message());
}

// ---- Channel events
// ----------------------------------------------------------------------------------------------

void Agent::onChannelJoin(const Json& response) {
  if (!response.is_object()) {
    logger_.Print(std::string("[agent] Error casting response to ") + kReplyKind);
    if (auto s = socket()) {
      if (base::Error err = s->Disconnect())
        logger_.Print("[agent] Error disconnecting from server " + err.message());
    }
    return;
  }
  if (auto it = response.find("id"); it != response.end() && it->is_number()) {
    logger_.Print("[agent] Setting Computer ID: " + phx::FormatNumber(it->get<double>()));
    state_->SetComputerId(IntegerPart(*it));
  }
  if (auto it = response.find("name"); it != response.end() && it->is_string()) {
    logger_.Print("[agent] Setting Computer Name: " + base::LogValue(it->get<std::string>()));
    state_->SetComputerName(it->get<std::string>());
  }
  if (auto it = response.find("token"); it != response.end() && it->is_string()) {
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
  if (auto it = response.find("agent_version"); it != response.end() && it->is_string()) {
    auto v = base::SemVer::Parse(it->get<std::string>());
    if (!v.ok()) {
      logger_.Print("[agent] Error parsing agent version: " + base::LogFailure(v.error()));
    } else {
      state_->SetUpdateVersion(*v);
      if (v->GreaterThan(config::SemVersion()))
        logger_.Print("[agent] Newer agent version available: " + base::LogValue(v->String()));
    }
  }
  setStatus(StatusConnected);
  state_->SetAgentConnected(true);
  reportStatusSinceJoin();
  reportCanUpdate(true);
  requestVpnConfig();
}

void Agent::onChannelClose(const Json&) {
  setStatus(StatusDisconnected);
  state_->SetAgentConnected(false);
}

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
  if (base::Error err = base::Catch([&] { return prg_->Update(); })) {
    logger_.Print("[agent] Error updating agent: " + base::LogFailure(err));
    if (base::Error e = SendNotification(err.message()))
      logger_.Print("[agent] Error sending notification: " + base::LogFailure(e));
    return;
  }
  logger_.Print("[agent] Updated agent successfully");
  base::Error err =
      SendNotificationWithCallback("Agent updated successfully, restarting",
                                   [self = shared_from_this()](const std::string& outcome, const Json&) {
                                     self->logger_.Print("[agent] Notification response: " + outcome);
                                     self->logger_.Print("[agent] Restarting");
                                     self->restartAfterUpdate();
                                   });
  if (err) {
    logger_.Print("[agent] Error sending notification: " + base::LogFailure(err));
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

// ---- Pushes
// --------------------------------------------------------------------------------------------------------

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
  if (awaited) {
    // A report made once Stop has begun is not waited for.
    std::lock_guard lk(reportsMu_);
    awaited = !stopped_;
    if (awaited) ++reportsInFlight_;
  }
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
      if (awaited) self->reportEnded();
    };
  };
  (*pushed)
      ->Receive("ok", outcome("ok", lines.ok))
      .Receive("error", outcome("error", lines.error))
      .Receive("timeout", outcome("timeout", lines.timeout));
  return {};
}

void Agent::reportEnded() {
  {
    std::lock_guard lk(reportsMu_);
    --reportsInFlight_;
  }
  reportsCv_.notify_all();
}

void Agent::SendStatus(const std::string& status) {
  if (GetStatus() != StatusConnected) return;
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

void Agent::requestVpnConfig() {
  logger_.Print("[agent] Requesting current OpenVPN config");
  // The outcome handlers hold the agent, so `this` outlives the reply.
  (void)push(
      "get_vpn_config", Json{{"client_type", "linux"}},
      {"[agent] Could not push get_vpn_config: ", nullptr,
       "[agent] Error getting current OpenVPN config: ", "[agent] Timeout getting current OpenVPN config: "},
      [this](const std::string& outcome, const Json& r) {
        if (outcome == "ok") onGetVpnConfig(r);
      });
}

void Agent::onGetVpnConfig(const Json& response) {
  if (!response.is_string()) {
    logger_.Print("[agent] Invalid get_vpn_config payload");
    return;
  }
  if (!vpn_) return;
  base::Result<bool> written = vpn_->UpdateConfig(response.get<std::string>());
  if (!written.ok()) logger_.Print("[agent] Error updating VPN config: " + written.error().message());
  bool changed = written.value_or(false);
  bool started = vpn_->IsStarted();
  logger_.Print(changed ? "[agent] Updated VPN config" : "[agent] VPN config unchanged");
  // Both wait only until the VPN manager's loop takes them (or has ended).
  if (changed && started) {
    vpn_->Restart();
  } else if (!started) {
    vpn_->Start();
  }
}

}  // namespace orvidel::agent
