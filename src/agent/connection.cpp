#include "agent/agent.h"
#include "agent/api.h"
#include "agent/socket_logger.h"
#include "base/catch.h"
#include "base/text.h"
#include "net/url.h"
#include "net/websocket.h"
#include "util/obfuscation.h"

// The socket's life: the main loop opens a socket in place of the current one, whose bindings are undone
// and which is closed; at every open of the current socket its channel is made, bound and joined.
namespace orvidel::agent {

namespace {

constexpr const char* kTopic = "agent:control";

}  // namespace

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
  auto address = apiSocketUrl(settings_.ServerUrl());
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
                 {"version", settings_.Version()},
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

}  // namespace orvidel::agent
