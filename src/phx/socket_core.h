#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/websocket.h"
#include "phx/mailbox.h"
#include "phx/message.h"
#include "phx/socket.h"
#include "phx/timers.h"

// The inside of the channel client: the state behind one Socket, its Channels and their Pushes, and the
// tasks that run it. Only the client's own files include this header:
// - socket.cpp: the handles of socket.h, which hold the Core and call it.
// - socket_core.cpp: the socket's life (start, close, end), its handlers, the effects of a step and the
//   timer task.
// - socket_connection.cpp: the connection task (dial, serve, back-off), a connection's reader and writer,
//   the send queue and the heartbeat.
// - socket_channel.cpp: the channels (bindings, join and rejoin, pushes and their replies, the messages
//   routed to them) and what a socket's open, close and error do to them.
namespace orvidel::phx {

using RealTime = std::chrono::steady_clock::time_point;

// What a step decided under the lock and does after it: log lines, then handler tasks and deliveries to
// event bindings. Nothing that calls out runs while the lock is held.
struct Effects {
  struct Line {
    int level;
    const char* kind;
    std::string text;
  };
  struct Delivery {
    std::shared_ptr<Mailbox> box;
    Json payload;
  };
  std::vector<Line> lines;
  std::vector<std::function<void()>> tasks;
  std::vector<Delivery> deliveries;
};

// The socket's handlers of one kind (open, close or error) with the refs they were bound under; a ref is
// never handed out twice on one socket. Guarded by the socket's lock.
template <class... Args>
class HandlerList {
 public:
  using Handler = std::function<void(Args...)>;
  void Add(uint64_t ref, Handler h) { list_.emplace_back(ref, std::move(h)); }
  void Remove(uint64_t ref) {
    std::erase_if(list_, [&](const auto& entry) { return entry.first == ref; });
  }
  void Clear() { list_.clear(); }
  // One task per handler, each calling it with the arguments, for the effects of a step.
  void Queue(std::vector<std::function<void()>>& tasks, const std::decay_t<Args>&... args) const {
    for (const auto& entry : list_) tasks.push_back([h = entry.second, args...] { h(args...); });
  }

 private:
  std::vector<std::pair<uint64_t, Handler>> list_;
};

// One push, a join included. Held by its channel while it is pending (a join also while it is the
// channel's latest), by its time-out, and by the Push handle. ref and is_join are set before it is shared and
// never change; the rest is guarded by Core::mu_.
struct PushState {
  // Pending until its reply or its time-out, whichever comes first; a join that is dropped (by a newer
  // join, a channel error or the server's phx_close) is done too, with no outcome. A push ends only once.
  enum Outcome { kPending, kDone };
  uint64_t ref = 0;
  Outcome outcome = kPending;
  bool run_handlers = false;  // the outcome carries a status and a response
  std::string status;         // the reply's status, or "timeout"
  Json response;
  std::vector<std::pair<std::string, ReplyHandler>> handlers;  // waiting for the outcome
  uint64_t timer = 0;                                          // its time-out, while pending
  bool is_join = false;
};

// One channel. Held by the Core's channel list, by the Channel handle, and weakly by its timers. topic and
// params are set before it is shared and never change; the rest is guarded by Core::mu_.
struct ChanState {
  struct Binding {
    std::string event;
    uint64_t ref;
    std::shared_ptr<Mailbox> box;  // runs the handler
  };
  std::string topic;
  Json params;
  // kClosed until the first join and after the server's phx_close; kJoining from a join until its
  // outcome; kJoined after an "ok"; kErrored after any other outcome or a channel or socket error, until a
  // rejoin. kLeaving is never entered: the client sends no leave of its own accord.
  ChannelState state = ChannelState::kClosed;
  std::optional<uint64_t> join_ref;
  std::shared_ptr<PushState> join_push;  // none until the first join
  std::map<uint64_t, std::shared_ptr<PushState>> pending;
  std::vector<Binding> bindings;
  // Rejoins scheduled since the count was last set back: by a join's "ok", the server's phx_close, and the
  // socket's every open, close and error.
  int64_t rejoin_tries = 0;
  uint64_t rejoin_timer = 0;
};

// One connection that is up. Held by the connection task while it serves it, by its reader and writer,
// and by conn_ while it is current; its heartbeat holds it weakly. ws and url are set by the
// connection task before conn_ names it and never change; end, ending and lived are guarded by
// Core::mu_. The WebSocket is shared as net/websocket.h allows: the reader reads it, the writer writes it,
// and the connection task closes it.
struct Conn {
  // Why it ended; kNone while it is served.
  enum End { kNone, kReadError, kWriteError, kHeartbeat, kClose };
  std::shared_ptr<net::WebSocket> ws;
  std::string url;  // as the log shows it
  End end = kNone;
  bool ending = false;  // from here on its errors are our own closing's
  bool lived = false;   // the server served it: a join on it was answered "ok", or a heartbeat
};

// The state of one socket and its tasks. The Socket, every Channel and Push made from it, and each of its
// tasks hold it by shared pointer, so it lives until the last of them lets go. The tasks: the connection
// task (dials, serves one connection at a time, waits between dials), a reader and a writer per
// connection, and the timer task (heartbeats, push and join time-outs, rejoins). Its public functions are
// the handles' and may be called from any thread.
//
// Who may touch what:
// - endpoint_ and opts_ are set by the constructor and never change; any task reads them without a lock.
//   Of the functions in opts_, reconnect_after, rejoin_after, mask_token, the clock and the logger's
//   Enabled may be called with mu_ held; endpoint_, dial and the logger's Log never are.
// - ref_ is atomic.
// - start_mu_ lets one Connect through at a time and is held around its call of endpoint_. mu_ is taken
//   inside it, never the other way round.
// - mu_ guards all the rest: phase_, conn_, queue_, pending_heartbeat_, heartbeat_timer_, channels_ and
//   each ChanState and PushState in it, the end, ending and lived of each Conn, the handler lists, and
//   timers_ (a TimerQueue has no lock of its own; the timer task takes mu_ to run its steps). It is never
//   held around a call out: the network, a dial, a handler, a log line, a mailbox's Post. A step decides
//   under it and leaves what calls out in its Effects, which Flush runs after the lock is let go.
//   cv_ wakes the connection task (its connection ended, the close was asked for); queue_cv_ wakes the
//   writer (a frame waits, its connection ended) and the pushers that wait for room in the queue.
// - failed_dials_ is the connection task's: no other task reads or writes it. It changes inside a step
//   that holds mu_, but needs it for nothing.
//
// One lock, not one per part, because the parts' states interlock: a socket error errors every channel
// and arms their rejoins in one step, a join's reply changes the push, the channel and the connection
// (lived), and a heartbeat, a push's room in the queue and a rejoin all depend on the phase and the
// connection. Locks of their own would be taken inside one another in nearly every step, and their order
// would be one more thing to get wrong; the control channel carries a few messages a second, so one lock
// costs nothing worth that.
//
// The timers' steps live in timers_, inside the Core, so they hold it only weakly (AddTimerLocked hands
// each the Core it runs for) and keep nothing alive. They run on the timer task, which holds the Core
// while it runs, so a step always finds it.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(EndpointFunc endpoint, SocketOptions opts);

  // ---- socket operations (socket_core.cpp)

  // Each refusal is also logged as a socket error.
  base::Error Connect();
  base::Error Disconnect();
  bool IsConnected() const;
  bool IsConnectedOrConnecting() const;
  uint64_t OnOpen(std::function<void()> h);
  uint64_t OnClose(std::function<void()> h);
  uint64_t OnError(std::function<void(const std::string&)> h);
  void RemoveSocketHandler(uint64_t ref);
  std::shared_ptr<ChanState> AddChannel(std::string topic, Json params);

  // ---- channel operations (socket_channel.cpp)

  ChannelState StateOf(const ChanState& ch) const;
  uint64_t JoinRefOf(const ChanState& ch) const;
  uint64_t Bind(ChanState& ch, const std::string& event, EventHandler h);
  void Unbind(ChanState& ch, const std::string& event, uint64_t ref);
  base::Error Join(const std::shared_ptr<ChanState>& ch);
  base::Result<std::shared_ptr<PushState>> PushEvent(const std::shared_ptr<ChanState>& ch,
                                                     const std::string& event, Json payload);
  void Receive(const std::shared_ptr<PushState>& ps, const std::string& status, ReplyHandler h);

 private:
  // kNotStarted until Connect; kRunning while the connection task dials and serves; kClosing from
  // Disconnect until the connection task has ended; kClosed from then on, for ever.
  enum Phase { kNotStarted, kRunning, kClosing, kClosed };

  // A step of a timer: runs on the timer task with mu_ held, for the Core given to it.
  using Timers = TimerQueue<Effects>;
  using Step = std::function<void(Core& core, Effects& fx)>;

  uint64_t NextRef() { return ++ref_; }

  // ---- the socket's life (socket_core.cpp)

  base::Error Start();
  base::Error RequestClose();
  bool Running() const;
  // The end of the connection task: the socket is closed, and lets go of its handlers and bindings.
  void Finish();
  template <class List, class Handler>
  uint64_t AddHandler(List& list, Handler h);

  // ---- effects (socket_core.cpp)

  bool Wants(int level) const;
  // A handler's own task; a failure that escapes the handler is logged.
  void SpawnHandler(std::function<void()> handler) const;
  void Log(Effects& fx, int level, const char* kind, std::string text) const;
  // A socket operation's refusal, logged as a socket error on its way back to the caller.
  base::Error LoggedRefusal(base::Error err) const;
  // Runs the effects; called without mu_.
  void Flush(Effects& fx) const;
  std::string Masked(const Json& v) const;

  // ---- timers (socket_core.cpp; the Locked ones with mu_ held)

  // A timer that falls due after the span of the socket's clock.
  Timers::Id AddTimerLocked(std::chrono::milliseconds d, Step step);
  // A step that fails is logged and changes nothing more; the timer task goes on with the next.
  Timers::Id AddTimerAtLocked(RealTime at, Step step);
  std::chrono::milliseconds RealMs(std::chrono::milliseconds d) const;
  // The timer task.
  void RunTimers();

  // ---- the connection (socket_connection.cpp)

  // The connection task: dials until a connection is up, serves it until it ends, and over again until the
  // socket is closed.
  void RunConnection();
  // A step of the connection task failed with an exception: the connection it made, if any, is dropped,
  // and the failure counts as a failed dial.
  void StepFailed(const std::string& err, const std::shared_ptr<Conn>& conn);
  // Counts a failed dial and waits its back-off (cut short by the close); the effects go out first.
  void BackOffLocked(std::unique_lock<std::mutex>& lk, Effects& fx);
  std::shared_ptr<Conn> DialOnce(const net::WsOptions& wsopts, std::shared_ptr<Conn>& made);
  void ServeConnection(const std::shared_ptr<Conn>& conn);
  // The reader or the writer task of one connection: runs its step until the step returns false. A step
  // that fails with an exception is a read or a write error (`end`, kReadError or kWriteError).
  using PumpStep = bool (Core::*)(const std::shared_ptr<Conn>&);
  void RunPump(const std::shared_ptr<Conn>& conn, PumpStep step, Conn::End end);
  // Reads and handles one message; false once the connection's reading is over.
  bool ReadOnce(const std::shared_ptr<Conn>& conn);
  // Writes the next frame of the queue; false once the connection's writing is over.
  bool WriteOnce(const std::shared_ptr<Conn>& conn);
  // A read or a write error of the current connection: logged, told to the channels as a socket error,
  // and handed to the connection task, which ends the connection (a frame being written is dropped).
  void PumpFailed(const std::shared_ptr<Conn>& conn, Conn::End end, const std::string& err);
  // Queues a frame for the writer; fails when the queue is full.
  base::Error EnqueueLocked(const Message& m);
  void ScheduleHeartbeatLocked(const std::shared_ptr<Conn>& conn);
  void HeartbeatLocked(const std::shared_ptr<Conn>& conn, Effects& fx);
  // Whether m answers the heartbeat that waits for its answer; then the connection counts as served and
  // the next heartbeat is armed.
  bool HeartbeatAnsweredLocked(const Message& m);

  // ---- the channels (socket_channel.cpp, all with mu_ held)

  void ResetRejoinLocked(ChanState& ch);
  void ScheduleRejoinLocked(const std::shared_ptr<ChanState>& ch);
  // Forgets a join that is still waiting for its reply, so neither its reply nor its time-out acts.
  void DropJoinPushLocked(ChanState& ch);
  base::Error SendJoinLocked(const std::shared_ptr<ChanState>& ch, Effects& fx);
  void RejoinLocked(const std::shared_ptr<ChanState>& ch, Effects& fx);
  // A channel error, raised locally (payload null) or sent by the server.
  void ChannelErrorLocked(const std::shared_ptr<ChanState>& ch, const Json& payload, Effects& fx);
  void DeliverBindingsLocked(const ChanState& ch, const std::string& event, const Json& payload, Effects& fx);
  void JoinOutcomeLocked(const std::shared_ptr<ChanState>& ch, const std::string& status,
                         const Json& response, Effects& fx);
  void PushTimeoutLocked(const std::shared_ptr<ChanState>& ch, const std::shared_ptr<PushState>& ps,
                         Effects& fx);
  void FinishPushLocked(PushState& ps, Effects& fx);
  void ReplyLocked(const std::shared_ptr<ChanState>& ch, const Message& m, Effects& fx);
  // A message that came in on the current connection, to every channel of its topic.
  void RouteToChannelsLocked(const Message& m, Effects& fx);
  // What the socket's events do to the channels, and the socket's own handlers.
  void SocketErrorLocked(const std::string& err, Effects& fx);
  void SocketCloseLocked(Effects& fx);
  void SocketOpenLocked(Effects& fx);

  const EndpointFunc endpoint_;
  SocketOptions opts_;  // completed by the constructor, then never changed
  std::atomic<uint64_t> ref_{0};
  std::mutex start_mu_;  // one Connect at a time

  mutable std::mutex mu_;
  std::condition_variable cv_;        // the connection task: connection ended, close requested
  std::condition_variable queue_cv_;  // the writer and pushers waiting for room
  Phase phase_ = kNotStarted;
  std::shared_ptr<Conn> conn_;  // the connection that is up, if any
  std::deque<std::string> queue_;
  std::optional<uint64_t> pending_heartbeat_;  // the ref of the heartbeat that waits for its answer
  uint64_t heartbeat_timer_ = 0;
  std::vector<std::shared_ptr<ChanState>> channels_;
  HandlerList<> open_, close_;
  HandlerList<const std::string&> error_;
  Timers timers_;

  int64_t failed_dials_ = 0;  // the connection task's; over the socket's whole life
};

}  // namespace orvidel::phx
