#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/websocket.h"
#include "phx/endpoint.h"
#include "phx/message.h"

// The Phoenix Channels client of the control channel: one socket (a WebSocket connection that is dialled,
// kept alive by heartbeats and dialled again when lost) carrying channels (a topic joined with parameters,
// its events, and pushes answered by replies or time-outs).
//
// Every handler (channel events, push replies and time-outs, socket open, close and error) runs in a task
// of its own, never under one of the client's locks, so a handler may call back into the client or block for
// as long as it likes without stopping heartbeats, replies or the deliveries of other bindings. The
// handler of one event binding runs for one message at a time: while it runs, at most event_backlog later
// messages of that binding wait and a newer one pushes out the oldest (phx/mailbox.h), so that a server that
// floods the socket with events costs one task per binding, not one per event. No call of the client waits
// for a handler, and closing returns as soon as the connection task has been told.
//
// A failure that escapes as an exception from one of the client's tasks is an error of that step, never
// the end of the process: a dial that throws is a failed dial, a read or a write that throws is a read or
// write error, a handler that throws is logged and the next message delivered.
namespace orvidel::phx {

class Socket;
class Channel;
class Push;
class Core;
struct ChanState;
struct PushState;

// Levels of the client's log messages.
inline constexpr int kDebug = 0;
inline constexpr int kInfo = 1;
inline constexpr int kWarning = 2;
inline constexpr int kError = 3;

// Where the client reports what it does. Called from the client's tasks, possibly at the same time.
class ClientLog {
 public:
  virtual ~ClientLog() = default;
  // Whether a message of this level is wanted; the client builds no text for a level that is not. Asked
  // under the client's lock, so it must not call back into the client.
  virtual bool Enabled(int level) const = 0;
  // kind is "socket", "channel" or "heartbeat". A message may end with a line feed.
  virtual void Log(int level, std::string_view kind, const std::string& message) = 0;
};

// A channel event's payload, or a reply's response; null when there is none (a local phx_error, a
// time-out).
using EventHandler = std::function<void(const Json& payload)>;
using ReplyHandler = std::function<void(const Json& response)>;

// Makes one WebSocket connection; called anew for every connection attempt.
using DialFunc = std::function<base::Result<std::unique_ptr<net::WebSocket>>(const std::string& url,
                                                                             const net::WsOptions&)>;

// The endpoint's address (http, https, ws or wss, or no scheme), asked for at the start and again before
// every dial, so that a value that changed meanwhile (a refreshed token in the query) reaches the next
// connection.
using EndpointFunc = std::function<std::string()>;

// reconnect_after, rejoin_after and mask_token are plain functions of their argument: the client calls them
// under its lock, so they must not call back into it.
struct SocketOptions {
  // One limit for the whole dial: TCP, proxy, TLS and the opening handshake.
  std::chrono::milliseconds connect_timeout{10000};
  // A heartbeat goes out this long after the open and after each heartbeat sent or answered; one that is
  // still unanswered when the next falls due drops the connection.
  std::chrono::milliseconds heartbeat_interval{30000};
  // A push, a join included, that has no reply this long after it was made times out.
  std::chrono::milliseconds push_timeout{10000};
  // How long our close frame waits for the server's before the TCP connection is dropped.
  std::chrono::milliseconds close_wait{3000};
  // The wait after the n-th failed dial of the socket's life (n counts from 1 and is never set back). A
  // connection that ends before the server served it (answered a join on it "ok", or a heartbeat) counts
  // as a failed dial too, so a server that drops every connection as soon as it is up is dialled on this
  // schedule, not at once; the first dial after the loss of one that was served is immediate.
  std::function<std::chrono::milliseconds(int64_t)> reconnect_after = SocketReconnectAfter;
  // The delay of the n-th scheduled rejoin of an errored channel.
  std::function<std::chrono::milliseconds(int64_t)> rejoin_after = RejoinAfter;
  // Frames that wait for the connection; a pusher waits while the queue is full.
  std::size_t send_queue_limit = 1000;
  // Messages of one event binding that wait while its handler runs (at least 1); a newer one pushes out
  // the oldest.
  std::size_t event_backlog = 64;
  // Null: nothing is logged.
  std::shared_ptr<ClientLog> logger;
  // Masks token values in the channel messages that are logged; null masks every token as "*****".
  std::function<std::string(const std::string&)> mask_token;
  // Null: the system clock. Every span above runs on this clock.
  std::shared_ptr<base::Clock> clock;
  // Null: net::DialWebSocket.
  DialFunc dial;
};

enum class ChannelState { kClosed, kErrored, kJoined, kJoining, kLeaving };

// The pending or finished outcome of one push.
class Push {
 public:
  // Attaches a handler for the reply status "ok" or "error", or for "timeout". A handler attached after
  // the outcome is known runs at once when it matches; a push ends only once, so at most one kind of
  // handler ever runs.
  Push& Receive(const std::string& status, ReplyHandler handler);

  Push(std::shared_ptr<Core> core, std::shared_ptr<PushState> state);

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<PushState> st_;
};

class Channel {
 public:
  ChannelState State() const;
  // The join ref of the latest join or rejoin; 0 before the first.
  uint64_t JoinRef() const;

  // Binds a handler to an event of this channel ("phx_join" runs with the response of every successful
  // join and rejoin, "phx_error" and "phx_close" with the server's or none). The binding's messages are
  // handled one at a time, at most event_backlog of them waiting. Returns the binding's ref.
  uint64_t On(const std::string& event, EventHandler handler);
  void Off(const std::string& event, uint64_t ref);

  // Joins the topic with the channel's parameters; the outcome arrives as "phx_join" (or a rejoin later).
  base::Error Join();
  // Sends an event with a payload under the current join ref. Waits while the send queue is full.
  base::Result<std::shared_ptr<phx::Push>> Push(const std::string& event, Json payload);

  Channel(std::shared_ptr<Core> core, std::shared_ptr<ChanState> state);

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<ChanState> st_;
};

class Socket {
 public:
  // The socket does not dial until Connect. Closing it (Disconnect) is the way to end its tasks.
  static std::shared_ptr<Socket> Make(EndpointFunc endpoint, SocketOptions opts = {});
  static std::shared_ptr<Socket> Make(std::string address, SocketOptions opts = {});

  // Starts the connection task and returns at once; the dial happens in the background.
  base::Error Connect();
  // Asks the connection task to close: a connection that is up is closed with code 1000 and at most
  // close_wait for the server's answer, a dial or a wait between dials stops. Never reconnects afterwards.
  // Returns without waiting for any of it.
  base::Error Disconnect();

  bool IsConnected() const;
  // Connected, dialling, or waiting to dial again; not when closing or closed.
  bool IsConnectedOrConnecting() const;

  // Handlers run at every open, at every close of a connection, and at every socket error (failed dial,
  // read or write error) with its text. Each returns a ref for Off.
  uint64_t OnOpen(std::function<void()> handler);
  uint64_t OnClose(std::function<void()> handler);
  uint64_t OnError(std::function<void(const std::string& error)> handler);
  void Off(uint64_t ref);

  std::shared_ptr<phx::Channel> MakeChannel(std::string topic, Json params);

  explicit Socket(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvidel::phx
