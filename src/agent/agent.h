#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/reports_in_flight.h"
#include "agent/settings.h"
#include "agent/token_check.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/dialer_fwd.h"
#include "net/http_client.h"
#include "phx/socket.h"
#include "program_interface.h"
#include "state/state.h"
#include "store/store.h"
#include "vpn/vpnmanager.h"

namespace orvidel::agent {

using Json = nlohmann::json;

// The connection status. Pushes to the server are made only in StatusConnected.
enum Status : int { StatusDisconnected = 0, StatusConnecting = 1, StatusConnected = 2 };

// The timings and peers of one agent. The defaults are what the program runs with; tests shrink them.
struct Options {
  // The clock of the token check's waits; null: the system clock.
  std::shared_ptr<base::Clock> clock;
  // Time limits of the token request and of the verification.
  std::chrono::milliseconds tokenTimeout{30000};
  std::chrono::milliseconds verifyTimeout{5000};
  // An update download that receives no byte for this long fails with "timeout".
  std::chrono::milliseconds downloadIdleTimeout{60000};

  // The control channel: the dial (TCP, proxy, TLS and the opening handshake), the heartbeat, the push
  // time-out and the wait for the server's close frame, all on socketClock (null: the system clock), as is
  // the reconnect schedule.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds heartbeatInterval{30000};
  std::chrono::milliseconds pushTimeout{10000};
  std::chrono::milliseconds closeWait{3000};
  // How long Stop lets the status reports still on their way be answered before it closes the socket.
  std::chrono::milliseconds stopFlushWait{3000};
  std::shared_ptr<base::Clock> socketClock;

  // Empty: proxies from the environment, for the token API, the downloads and the control channel alike.
  net::ProxyFunc proxy;
};

// Keeps the computer attached to the server: obtains and verifies the agent token, holds the control
// channel, obeys the server's events and reports the program status.
//
// Tasks: the main loop (Run), which alone opens and closes sockets; a token check task while no verified
// token is known; and the channel client's tasks, which run every handler below in a task of its own. The
// handlers of one server event run one at a time, and of the events that arrive meanwhile only the newest
// waits (a refreshed token, a reload ordered twice), so that however fast the server sends, each event costs
// at most one task; the handlers of different events, replies and time-outs still run beside each other.
// Every public call may come from any task. No signal leaves its sender waiting for a partner that is gone:
// CheckConnection never blocks, Stop never waits for the token check or a handler, and a second Stop
// returns at once.
//
// What the server sends goes into the log escaped and cut (base::LogValue), so it can neither forge a line
// nor fill the disk. A failure that escapes as an exception from one step of the loop, the token check, a
// handler or a push is logged as a failure of that step, with what the step does when it fails.
//
// The work lies in one file per concern: agent.cpp the main loop and the lifecycle, token_check.cpp the
// token check, connection.cpp the socket's life, handlers.cpp the server's events, pushes.cpp the pushes
// and reports, vpn_config.cpp the VPN decision; api.cpp and update.cpp the token API and the update files.
//
// Locks, each held only for a few reads and writes of what it guards, and none taken while another is held:
//   mu_         the connection status, the current socket with its channel and bindings (conn_), the socket
//               generations (nextGen_), and what the server was last told of whether an update is possible
//               (canUpdate*);
//   check_      (TokenCheck) whether a token check runs, and its retry and end requests;
//   reports_    (ReportsInFlight) the count of status reports on their way, and whether Stop has begun for
//               them;
//   runMu_      whether Run has begun.
// No lock is held while the agent calls out: the logger, the store, the state, the settings, the program,
// the VPN manager and the channel client are all called with none held. The main loop's requests go through
// loop_, whose own lock is never held by anyone calling the agent.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(std::shared_ptr<ProgramInterface> prg, const base::Logger& logger,
        std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
        std::shared_ptr<vpn::VPNManager> vpn, Settings settings, Options opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The main loop: connects and disconnects the control channel's socket on request until Stop.
  void Run();
  // Closes the socket and ends the token check and the main loop. Returns once the loop has taken its end
  // request (or has ended, or never began) and the status reports pushed before it have their outcome (at
  // most stopFlushWait); the agent is not used again afterwards.
  void Stop();
  // Forces a retry of a running token check, else starts one. Never blocks.
  void CheckConnection();
  // Ask the main loop to open a socket (when disconnected) or to close it (when connected); each returns
  // once the loop has taken the request, or at once when the loop has ended.
  void Connect();
  void Disconnect();

  Status GetStatus() const;
  // ServerUrl is set and there is a stored token, a security code, or both a site token and a computer name.
  bool HasMinimumConnectionInformation() const;

  // ---- Pushes; each only queues its frame.
  // The program status name as update_status, only while connected; then can_update again when the answer
  // of UpdatePossible is no longer the one the server was last told.
  void SendStatus(const std::string& status);
  void SendCanUpdate(bool possible);
  // The callback gets the outcome ("ok", "error" or "timeout") and the response (null for a time-out).
  using NotificationCallback = std::function<void(const std::string& outcome, const Json& response)>;
  // Fails with "not connected" unless connected, or with the channel client's refusal.
  base::Error SendNotificationWithCallback(const std::string& message, NotificationCallback callback);
  base::Error SendNotification(const std::string& message);

  // ---- The token API with the configured credentials.
  // Fetches a token and stores it; the new token, or an empty text after a failure (the store is then
  // left as it was).
  std::string UpdateAgentToken();
  // Whether the server confirms the stored token.
  base::Result<bool> VerifyAgentToken();

  // ---- Update files.
  // The paths of the two downloaded files.
  struct UpdateFiles {
    std::string archive;
    std::string signature;
  };
  // Downloads the update archive, then its signature, into the directory (which must exist). A failure
  // leaves in the directory what was written of the files so far, for the caller to remove with it.
  base::Result<UpdateFiles> DownloadUpdateFiles(const std::string& dir);

 private:
  // Tests run a handler directly, as the channel client would, without a connection.
  friend struct AgentTestAccess;

  enum class Request { Connect, Disconnect, Done };

  // One socket and what the agent bound on it; gen tells a retired socket's late handlers apart.
  struct Conn {
    uint64_t gen = 0;
    std::shared_ptr<phx::Socket> socket;
    uint64_t openRef = 0;
    bool channelClaimed = false;
    std::shared_ptr<phx::Channel> channel;
    std::vector<std::pair<std::string, uint64_t>> bindings;
    // The program status the join carries; every rejoin of the channel sends it again.
    std::string joinStatus;
  };

  void setStatus(Status s);
  std::string getSecCode() const;

  // ---- The token check (token_check.cpp): passes until the stored token is confirmed, then Connect.
  void checkConnectionInformation();

  // ---- The socket's life (connection.cpp). The main loop's steps: a new socket in place of the current
  // one (which is retired), and the close of the current one.
  void openSocket();
  void closeCurrentSocket();
  void closeSocket(const std::shared_ptr<phx::Socket>& socket);
  void retire(Conn old);
  // At each open of socket `gen`: makes the channel, binds the handlers below, and joins.
  void onOpen(uint64_t gen);
  // The current socket's generation, channel and socket.
  bool isCurrent(uint64_t gen) const;
  std::shared_ptr<phx::Channel> channel() const;
  std::shared_ptr<phx::Socket> socket() const;

  // ---- Handlers of the control channel (handlers.cpp), each run by the channel client in a task of its
  // own, and only for the current socket.
  void onChannelJoin(const Json& response);
  void onChannelClose(const Json& payload);
  void onChannelError(const Json& payload);
  void onAgentTokenRefresh(const Json& payload);
  void onReload(const Json& payload);
  void onRestart(const Json& payload);
  void onUpdate(const Json& payload);
  // After a successful update: restart, and end the process if that fails.
  void restartAfterUpdate();

  // ---- Pushes and reports (pushes.cpp).
  // After a join reply: reports the program status when it is no longer the one the join carried.
  void reportStatusSinceJoin();
  // Pushes can_update when UpdatePossible's answer differs from what the server was last told, or after a
  // join (`joined`), whatever it was told before. One task pushes at a time; a request made meanwhile makes
  // it ask again once its push is out, so the last push always carries the latest answer.
  void reportCanUpdate(bool joined);
  // The log lines of one kind of push: its refusal, and its three outcomes, each of which is followed by
  // the response as shown (tokens masked). No line where an outcome has none.
  struct PushLines {
    const char* refused;
    const char* ok;
    const char* error;
    const char* timeout;
  };
  // Pushes an event on the current channel and logs its refusal or its outcome; `then`, if given, runs
  // after the outcome's line with the outcome ("ok", "error" or "timeout") and the response. An awaited
  // push is one of the status reports that Stop lets reach the server first. Fails with "not connected"
  // when there is no channel, or with the channel client's refusal.
  base::Error push(const std::string& event, Json payload, const PushLines& lines,
                   NotificationCallback then = {}, bool awaited = false);
  std::string shown(const Json& v) const;

  // ---- The VPN decision (vpn_config.cpp): after a join, the server's OpenVPN configuration is asked
  // for, written, and OpenVPN started or restarted as the answer requires.
  void requestVpnConfig();
  void onGetVpnConfig(const Json& response);

  std::shared_ptr<ProgramInterface> prg_;
  base::Logger logger_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<vpn::VPNManager> vpn_;
  Settings settings_;
  Options opts_;  // both clocks set

  mutable std::shared_mutex mu_;
  Status status_ = StatusDisconnected;
  Conn conn_;  // the current socket, if any
  uint64_t nextGen_ = 0;

  // What the server was last told of whether an update is possible (none since the last join), and the
  // reporter's state: a task pushes, and a request came after it last asked.
  std::optional<bool> canUpdateTold_;
  bool canUpdateReporting_ = false;
  bool canUpdateAsked_ = false;

  TokenCheck check_;
  ReportsInFlight reports_;

  // Connect, disconnect and done requests to the main loop; closed when the loop ends.
  base::Channel<Request> loop_;
  std::atomic<bool> stopped_{false};
  // Whether Run has begun, so that a Stop before it (or without it) has nobody to wait for.
  std::mutex runMu_;
  bool runStarted_ = false;
};

// Makes an agent that reads the given settings, with the options the program runs with unless others are
// given.
std::shared_ptr<Agent> NewAgent(std::shared_ptr<ProgramInterface> prg, const base::Logger& logger,
                                std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
                                std::shared_ptr<vpn::VPNManager> vpn, Settings settings, Options opts = {});

}  // namespace orvidel::agent
