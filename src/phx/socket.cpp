#include "phx/socket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/catch.h"
#include "base/spawn.h"
#include "net/url.h"
#include "phx/mailbox.h"
#include "phx/timers.h"

namespace orvidel::phx {

namespace {

using RealTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kClosingText = "cannot Send when closing connection";
constexpr std::string_view kNotConnectedText = "cannot Send when not connected or connecting";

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

using Timers = TimerQueue<Effects>;

std::string RefText(const std::optional<uint64_t>& r) {
  return r ? std::to_string(*r) : "";
}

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

}  // namespace

struct PushState {
  enum Outcome { kPending, kDone };
  uint64_t ref = 0;
  Outcome outcome = kPending;
  bool run_handlers = false;  // the outcome carries a status and a response
  std::string status;         // the reply's status, or "timeout"
  Json response;
  std::vector<std::pair<std::string, ReplyHandler>> handlers;
  uint64_t timer = 0;
  bool is_join = false;
};

struct ChanState {
  struct Binding {
    std::string event;
    uint64_t ref;
    std::shared_ptr<Mailbox> box;  // runs the handler
  };
  std::string topic;
  Json params;
  ChannelState state = ChannelState::kClosed;
  std::optional<uint64_t> join_ref;
  std::shared_ptr<PushState> join_push;  // none until the first join
  std::map<uint64_t, std::shared_ptr<PushState>> pending;
  std::vector<Binding> bindings;
  int64_t rejoin_tries = 0;
  uint64_t rejoin_timer = 0;
};

struct Conn {
  enum End { kNone, kReadError, kWriteError, kHeartbeat, kClose };
  uint64_t gen = 0;
  std::shared_ptr<net::WebSocket> ws;
  std::string url;  // as the log shows it
  End end = kNone;
  bool ending = false;  // from here on its errors are our own closing's
  bool lived = false;   // the server served it: a join on it was answered "ok", or a heartbeat
};

// The state of one socket and its tasks: the connection task (dials, serves one connection at a time), a
// reader and a writer per connection, and the timer task (heartbeats, push and join time-outs, rejoins).
// One lock, mu_, guards all of it, the timer queue included; every step decides under the lock and leaves
// what calls out (log lines, handler tasks) in its Effects, which run after the lock is released.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(EndpointFunc endpoint, SocketOptions opts)
      : endpoint_(std::move(endpoint)), opts_(std::move(opts)), timers_(mu_) {
    if (!opts_.clock) opts_.clock = base::Clock::System();
    if (!opts_.dial) opts_.dial = net::DialWebSocket;
    if (!opts_.mask_token) opts_.mask_token = [](const std::string& s) { return s.empty() ? s : "*****"; };
    if (!opts_.reconnect_after) opts_.reconnect_after = SocketReconnectAfter;
    if (!opts_.rejoin_after) opts_.rejoin_after = RejoinAfter;
    if (opts_.send_queue_limit == 0) opts_.send_queue_limit = 1;
  }

  uint64_t NextRef() { return ++ref_; }

  // ---- socket operations

  base::Error Connect() {
    base::Error err = Start();
    if (err) {
      Effects fx;
      Log(fx, kError, "socket", err.message());
      Flush(fx);
    }
    return err;
  }

  base::Error Disconnect() {
    base::Error err = RequestClose();
    if (err) {
      Effects fx;
      Log(fx, kError, "socket", err.message());
      Flush(fx);
    }
    return err;
  }

  base::Error Start() {
    std::lock_guard start(start_mu_);
    {
      std::lock_guard lk(mu_);
      if (phase_ != kNotStarted) return base::Error("connect was already called");
    }
    auto url = WebSocketURL(endpoint_());
    if (!url.ok()) return url.error();
    {
      std::lock_guard lk(mu_);
      phase_ = kRunning;
    }
    Effects fx;
    Log(fx, kInfo, "socket", "connecting to " + net::RedactURL(*url) + "\n");
    Flush(fx);
    auto self = shared_from_this();
    base::Spawn([self] { self->RunTimers(); });
    base::Spawn([self] { self->RunConnection(); });
    return {};
  }

  base::Error RequestClose() {
    std::lock_guard lk(mu_);
    if (phase_ == kNotStarted) return base::Error("not connected");
    if (phase_ == kRunning) {
      phase_ = kClosing;
      cv_.notify_all();
      queue_cv_.notify_all();
    }
    return {};
  }

  bool IsConnected() const {
    std::lock_guard lk(mu_);
    return phase_ == kRunning && conn_ != nullptr;
  }
  bool IsConnectedOrConnecting() const {
    std::lock_guard lk(mu_);
    return phase_ == kRunning;
  }

  uint64_t OnOpen(std::function<void()> h) { return AddHandler(open_, std::move(h)); }
  uint64_t OnClose(std::function<void()> h) { return AddHandler(close_, std::move(h)); }
  uint64_t OnError(std::function<void(const std::string&)> h) { return AddHandler(error_, std::move(h)); }

  void RemoveSocketHandler(uint64_t ref) {
    std::lock_guard lk(mu_);
    open_.Remove(ref);
    close_.Remove(ref);
    error_.Remove(ref);
  }

  std::shared_ptr<ChanState> AddChannel(std::string topic, Json params) {
    auto ch = std::make_shared<ChanState>();
    ch->topic = std::move(topic);
    ch->params = std::move(params);
    std::lock_guard lk(mu_);
    channels_.push_back(ch);
    return ch;
  }

  // ---- channel operations

  ChannelState StateOf(const ChanState& ch) const {
    std::lock_guard lk(mu_);
    return ch.state;
  }
  uint64_t JoinRefOf(const ChanState& ch) const {
    std::lock_guard lk(mu_);
    return ch.join_ref.value_or(0);
  }

  uint64_t Bind(ChanState& ch, const std::string& event, EventHandler h) {
    // The mailbox holds the logger, not the socket: bindings live inside the socket's state.
    auto failed = [logger = opts_.logger, event](const std::string& failure) {
      if (logger && logger->Enabled(kError))
        logger->Log(kError, "channel", "Error in the handler of '" + event + "': " + failure);
    };
    auto box = std::make_shared<Mailbox>(std::move(h), opts_.event_backlog, std::move(failed));
    std::lock_guard lk(mu_);
    uint64_t ref = NextRef();
    ch.bindings.push_back({event, ref, std::move(box)});
    return ref;
  }

  void Unbind(ChanState& ch, const std::string& event, uint64_t ref) {
    std::lock_guard lk(mu_);
    std::erase_if(ch.bindings, [&](const ChanState::Binding& b) { return b.event == event && b.ref == ref; });
  }

  base::Error Join(const std::shared_ptr<ChanState>& ch) {
    Effects fx;
    base::Error err;
    {
      std::lock_guard lk(mu_);
      if (ch->state == ChannelState::kJoined) return base::Error("already joined");
      if (ch->state == ChannelState::kJoining) return base::Error("join already in progress");
      if (phase_ == kNotStarted) return base::Error("cannot join before connecting the socket");
      if (phase_ == kClosing) return base::Error(std::string(kClosingText));
      if (phase_ == kClosed) return base::Error(std::string(kNotConnectedText));
      err = SendJoinLocked(ch, fx);
    }
    Flush(fx);
    return err;
  }

  base::Result<std::shared_ptr<PushState>> PushEvent(const std::shared_ptr<ChanState>& ch,
                                                     const std::string& event, Json payload) {
    // The time-out counts from the call, also when the frame has to wait for room in the queue.
    RealTime deadline = opts_.clock->RealDeadline(opts_.push_timeout);
    std::unique_lock lk(mu_);
    for (;;) {
      if (!ch->join_push) return base::Error("cannot push before calling Join");
      if (phase_ == kClosing) return base::Error(std::string(kClosingText));
      if (phase_ != kRunning) return base::Error(std::string(kNotConnectedText));
      if (queue_.size() < opts_.send_queue_limit) break;
      queue_cv_.wait(lk);
    }
    auto ps = std::make_shared<PushState>();
    ps->ref = NextRef();
    Message m{ch->join_ref, ps->ref, ch->topic, event, std::move(payload)};
    queue_.push_back(EncodeMessage(m));
    queue_cv_.notify_all();
    ch->pending[ps->ref] = ps;
    std::weak_ptr<ChanState> wch = ch;
    ps->timer = AddTimerAtLocked(deadline, [this, wch, ps](Effects& fx) {
      if (auto c = wch.lock()) PushTimeoutLocked(c, ps, fx);
    });
    return ps;
  }

  void Receive(const std::shared_ptr<PushState>& ps, const std::string& status, ReplyHandler h) {
    std::unique_lock lk(mu_);
    if (ps->outcome == PushState::kPending) {
      ps->handlers.emplace_back(status, std::move(h));
      return;
    }
    bool run = ps->run_handlers && ps->status == status;
    Json response = ps->response;
    lk.unlock();
    if (run) SpawnHandler([h = std::move(h), response] { h(response); });
  }

 private:
  enum Phase { kNotStarted, kRunning, kClosing, kClosed };

  template <class List, class Handler>
  uint64_t AddHandler(List& list, Handler h) {
    std::lock_guard lk(mu_);
    uint64_t ref = NextRef();
    list.Add(ref, std::move(h));
    return ref;
  }

  // ---- effects

  bool Wants(int level) const { return opts_.logger && opts_.logger->Enabled(level); }

  // A handler's own task; a failure that escapes the handler is logged.
  void SpawnHandler(std::function<void()> handler) const {
    base::Spawn([handler = std::move(handler), logger = opts_.logger] {
      base::Error err = base::Catch(handler);
      if (err && logger && logger->Enabled(kError))
        (void)base::Catch([&] { logger->Log(kError, "socket", "Error in a handler: " + err.message()); });
    });
  }

  void Log(Effects& fx, int level, const char* kind, std::string text) const {
    if (Wants(level)) fx.lines.push_back({level, kind, std::move(text)});
  }

  void Flush(Effects& fx) const {
    for (auto& l : fx.lines) opts_.logger->Log(l.level, l.kind, l.text);
    for (auto& t : fx.tasks) SpawnHandler(std::move(t));
    for (auto& d : fx.deliveries) d.box->Post(std::move(d.payload));
    fx.lines.clear();
    fx.tasks.clear();
    fx.deliveries.clear();
  }

  std::string Masked(const Json& v) const { return FormatValue(MaskTokens(v, opts_.mask_token)); }

  // ---- timers (under the lock)

  // A timer that falls due after the span of the socket's clock.
  Timers::Id AddTimerLocked(std::chrono::milliseconds d, Timers::Step step) {
    return AddTimerAtLocked(opts_.clock->RealDeadline(d), std::move(step));
  }
  // A step that fails is logged and changes nothing more; the timer task goes on with the next.
  Timers::Id AddTimerAtLocked(RealTime at, Timers::Step step) {
    return timers_.Add(at, [this, step = std::move(step)](Effects& fx) {
      if (base::Error err = base::Catch([&] { step(fx); })) Log(fx, kError, "socket", err.message());
    });
  }

  // ---- the send queue

  base::Error EnqueueLocked(const Message& m) {
    if (queue_.size() >= opts_.send_queue_limit) return base::Error("send queue is full");
    queue_.push_back(EncodeMessage(m));
    queue_cv_.notify_all();
    return {};
  }

  // ---- channels (under the lock)

  void ResetRejoinLocked(ChanState& ch) {
    ch.rejoin_tries = 0;
    timers_.Cancel(ch.rejoin_timer);
  }

  void ScheduleRejoinLocked(const std::shared_ptr<ChanState>& ch) {
    timers_.Cancel(ch->rejoin_timer);
    ++ch->rejoin_tries;
    std::weak_ptr<ChanState> wch = ch;
    ch->rejoin_timer = AddTimerLocked(opts_.rejoin_after(ch->rejoin_tries), [this, wch](Effects& fx) {
      if (auto c = wch.lock()) {
        c->rejoin_timer = 0;
        RejoinLocked(c, fx);
      }
    });
  }

  // Forgets a join that is still waiting for its reply, so neither its reply nor its time-out acts.
  void DropJoinPushLocked(ChanState& ch) {
    if (ch.join_push && ch.join_push->outcome == PushState::kPending) {
      timers_.Cancel(ch.join_push->timer);
      ch.pending.erase(ch.join_push->ref);
      ch.join_push->outcome = PushState::kDone;
    }
  }

  base::Error SendJoinLocked(const std::shared_ptr<ChanState>& ch, Effects& fx) {
    if (queue_.size() >= opts_.send_queue_limit) return base::Error("send queue is full");
    DropJoinPushLocked(*ch);
    auto jp = std::make_shared<PushState>();
    jp->ref = NextRef();
    jp->is_join = true;
    ch->join_push = jp;
    ch->join_ref = jp->ref;
    ch->state = ChannelState::kJoining;
    ch->pending[jp->ref] = jp;
    // The queue's room was checked above, under the same lock.
    (void)EnqueueLocked(Message{jp->ref, jp->ref, ch->topic, "phx_join", ch->params});
    std::weak_ptr<ChanState> wch = ch;
    jp->timer = AddTimerLocked(opts_.push_timeout, [this, wch, jp](Effects& fx2) {
      if (auto c = wch.lock()) PushTimeoutLocked(c, jp, fx2);
    });
    if (Wants(kDebug))
      Log(fx, kDebug, "channel", "join " + ch->topic + " joinRef:" + std::to_string(jp->ref));
    return {};
  }

  void RejoinLocked(const std::shared_ptr<ChanState>& ch, Effects& fx) {
    if (!ch->join_push) {
      Log(fx, kWarning, "channel", "rejoin called before joinPush created!");
      return;
    }
    if (phase_ != kRunning || !conn_) return;
    if (ch->state == ChannelState::kJoined || ch->state == ChannelState::kJoining ||
        ch->state == ChannelState::kLeaving)
      return;
    Log(fx, kInfo, "channel", "attempting to rejoin channel");
    if (auto err = SendJoinLocked(ch, fx))
      Log(fx, kError, "channel", "error on rejoin push " + err.message());
  }

  // A channel error, raised locally (payload null) or sent by the server.
  void ChannelErrorLocked(const std::shared_ptr<ChanState>& ch, const Json& payload, Effects& fx) {
    DropJoinPushLocked(*ch);
    ch->state = ChannelState::kErrored;
    Log(fx, kError, "channel", "Channel '" + ch->topic + "' error: " + Masked(payload));
    ScheduleRejoinLocked(ch);
    DeliverBindingsLocked(*ch, "phx_error", payload, fx);
  }

  void DeliverBindingsLocked(const ChanState& ch, const std::string& event, const Json& payload,
                             Effects& fx) {
    for (const auto& b : ch.bindings) {
      if (b.event == event) fx.deliveries.push_back({b.box, payload});
    }
  }

  void JoinOutcomeLocked(const std::shared_ptr<ChanState>& ch, const std::string& status,
                         const Json& response, Effects& fx) {
    if (status == "ok") {
      Log(fx, kInfo, "channel", "joined channel '" + ch->topic + "' joinRef:" + RefText(ch->join_ref));
      ch->state = ChannelState::kJoined;
      if (conn_) conn_->lived = true;
      ResetRejoinLocked(*ch);
      DeliverBindingsLocked(*ch, "phx_join", response, fx);
      return;
    }
    if (status == "timeout") {
      Log(fx, kError, "channel", "timeout joining channel '" + ch->topic + "'");
      if (base::Error err =
              EnqueueLocked(Message{std::nullopt, NextRef(), ch->topic, "phx_leave", ch->params}))
        Log(fx, kError, "channel", "error on leave push " + err.message());
    } else {
      // Any reply but "ok" (also one without a status or a response) fails the join: a channel left
      // joining would never be tried again.
      Log(fx, kError, "channel", "error joining channel '" + ch->topic + "': " + Masked(response));
    }
    ch->state = ChannelState::kErrored;
    ScheduleRejoinLocked(ch);
  }

  void PushTimeoutLocked(const std::shared_ptr<ChanState>& ch, const std::shared_ptr<PushState>& ps,
                         Effects& fx) {
    if (ps->outcome != PushState::kPending) return;
    ps->timer = 0;
    ps->outcome = PushState::kDone;
    ps->status = "timeout";
    ps->run_handlers = true;
    ch->pending.erase(ps->ref);
    if (ps->is_join) {
      JoinOutcomeLocked(ch, "timeout", Json(), fx);
      return;
    }
    FinishPushLocked(*ps, fx);
  }

  void FinishPushLocked(PushState& ps, Effects& fx) {
    if (ps.run_handlers) {
      for (auto& [status, h] : ps.handlers)
        if (status == ps.status) fx.tasks.push_back([h = std::move(h), r = ps.response] { h(r); });
    }
    ps.handlers.clear();
  }

  void ReplyLocked(const std::shared_ptr<ChanState>& ch, const Message& m, Effects& fx) {
    if (!m.ref) return;
    auto it = ch->pending.find(*m.ref);
    if (it == ch->pending.end()) return;
    auto ps = it->second;
    ch->pending.erase(it);
    timers_.Cancel(ps->timer);
    ps->outcome = PushState::kDone;
    const Json& p = m.payload;
    if (p.is_object() && p.contains("status") && p["status"].is_string() && p.contains("response")) {
      ps->status = p["status"].get<std::string>();
      ps->response = p["response"];
      ps->run_handlers = true;
    }
    if (ps->is_join) {
      JoinOutcomeLocked(ch, ps->run_handlers ? ps->status : "", ps->response, fx);
      return;
    }
    FinishPushLocked(*ps, fx);
  }

  void HandleMessageLocked(const Message& m, Effects& fx) {
    if (m.topic == "phoenix" && pending_heartbeat_ && m.ref == pending_heartbeat_) {
      pending_heartbeat_.reset();
      if (conn_) {
        conn_->lived = true;
        ScheduleHeartbeatLocked(conn_);
      }
      return;
    }
    for (const auto& ch : channels_) {
      if (ch->topic != m.topic) continue;
      if (m.join_ref && m.join_ref != ch->join_ref) {
        Message shown = m;
        shown.payload = MaskTokens(m.payload, opts_.mask_token);
        Log(fx, kWarning, "channel", "dropping stale message " + EncodeMessage(shown));
        continue;
      }
      if (m.event == "phx_reply") {
        ReplyLocked(ch, m, fx);
      } else if (m.event == "phx_close") {
        Log(fx, kInfo, "channel", "Channel '" + ch->topic + "' closed. joinRef: " + RefText(ch->join_ref));
        DropJoinPushLocked(*ch);
        ch->state = ChannelState::kClosed;
        ResetRejoinLocked(*ch);
      } else if (m.event == "phx_error") {
        ChannelErrorLocked(ch, m.payload, fx);
        continue;  // its bindings ran there
      }
      DeliverBindingsLocked(*ch, m.event, m.payload, fx);
    }
  }

  // ---- socket events (under the lock)

  void SocketErrorLocked(const std::string& err, Effects& fx) {
    error_.Queue(fx.tasks, err);
    for (const auto& ch : channels_) {
      ResetRejoinLocked(*ch);
      ChannelErrorLocked(ch, Json(), fx);
    }
  }

  void SocketCloseLocked(Effects& fx) {
    for (const auto& ch : channels_) {
      ResetRejoinLocked(*ch);
      if (ch->state == ChannelState::kJoined || ch->state == ChannelState::kJoining)
        ChannelErrorLocked(ch, Json(), fx);
    }
    close_.Queue(fx.tasks);
  }

  void SocketOpenLocked(Effects& fx) {
    for (const auto& ch : channels_) {
      ResetRejoinLocked(*ch);
      if (ch->state == ChannelState::kErrored) RejoinLocked(ch, fx);
    }
    open_.Queue(fx.tasks);
  }

  // ---- heartbeat (under the lock)

  void ScheduleHeartbeatLocked(const std::shared_ptr<Conn>& conn) {
    timers_.Cancel(heartbeat_timer_);
    std::weak_ptr<Conn> wc = conn;
    heartbeat_timer_ = AddTimerLocked(opts_.heartbeat_interval, [this, wc](Effects& fx) {
      heartbeat_timer_ = 0;
      if (auto c = wc.lock()) HeartbeatLocked(c, fx);
    });
  }

  void HeartbeatLocked(const std::shared_ptr<Conn>& conn, Effects& fx) {
    if (conn_ != conn || conn->ending) return;
    if (pending_heartbeat_) {
      Log(fx, kDebug, "heartbeat", "heartbeat timeout, closing the connection");
      if (conn->end == Conn::kNone) conn->end = Conn::kHeartbeat;
      cv_.notify_all();
      return;
    }
    uint64_t ref = NextRef();
    base::Error err;
    if (base::Error thrown = base::Catch([&] {
          err = EnqueueLocked(Message{std::nullopt, ref, "phoenix", "heartbeat", Json()});
        }))
      err = thrown;
    if (err) {
      Log(fx, kError, "heartbeat", "Error when sending heartbeat " + err.message());
    } else {
      pending_heartbeat_ = ref;
    }
    ScheduleHeartbeatLocked(conn);
  }

  // ---- tasks

  std::chrono::milliseconds RealMs(std::chrono::milliseconds d) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(opts_.clock->Real(d));
  }

  // The timer task. Its steps catch their own failures; one that escapes from what runs after a step
  // (a log line that cannot be written) leaves the timers as they are, and the task goes on.
  void RunTimers() {
    for (;;) {
      base::Error err = base::Catch(
          [&] { timers_.Run([&] { return phase_ == kClosed; }, [&](Effects& fx) { Flush(fx); }); });
      if (!err) return;
      (void)base::Catch([&] {
        if (Wants(kError)) opts_.logger->Log(kError, "socket", err.message());
      });
    }
  }

  // The connection task: dials until a connection is up, serves it until it ends, and over again until the
  // socket is closed. A step that fails with an exception counts as a failed dial: the connection it had
  // made, if any, is dropped, and the next dial waits its back-off.
  void RunConnection() {
    net::WsOptions wsopts;
    wsopts.handshakeTimeout = RealMs(opts_.connect_timeout);
    while (Running()) {
      std::shared_ptr<Conn> served;
      base::Error err = base::Catch([&] {
        if (std::shared_ptr<Conn> conn = DialOnce(wsopts, served)) ServeConnection(conn);
      });
      if (err) (void)base::Catch([&] { StepFailed(err.message(), served); });
    }
    Finish();
  }

  void StepFailed(const std::string& err, const std::shared_ptr<Conn>& conn) {
    Effects fx;
    std::unique_lock lk(mu_);
    if (conn && !conn->ending) {
      conn->ending = true;
      if (conn_ == conn) conn_.reset();
      pending_heartbeat_.reset();
      timers_.Cancel(heartbeat_timer_);
      queue_cv_.notify_all();
      lk.unlock();
      (void)base::Catch([&] { conn->ws->Close(std::chrono::milliseconds(0)); });
      lk.lock();
    }
    if (phase_ != kRunning) return;
    Log(fx, kError, "socket", "Connection error: " + err);
    SocketErrorLocked(err, fx);
    BackOffLocked(lk, fx);
  }

  // Counts a failed dial and waits its back-off (cut short by the close); the effects go out first.
  void BackOffLocked(std::unique_lock<std::mutex>& lk, Effects& fx) {
    ++failed_dials_;
    RealTime until = opts_.clock->RealDeadline(opts_.reconnect_after(failed_dials_));
    lk.unlock();
    Flush(fx);
    lk.lock();
    cv_.wait_until(lk, until, [&] { return phase_ != kRunning; });
  }

  bool Running() const {
    std::lock_guard lk(mu_);
    return phase_ == kRunning;
  }

  // One dial. Gives the connection, made current with its reader, writer and heartbeat running and its open
  // reported. Gives nothing after a failed dial, which is reported and whose wait before the next dial is
  // over (or cut short by the close), and nothing when the socket began to close during the dial: a dial
  // cannot be called back, so a connection it still made is closed at once, never served.
  std::shared_ptr<Conn> DialOnce(const net::WsOptions& wsopts, std::shared_ptr<Conn>& made) {
    std::string url;
    base::Result<std::unique_ptr<net::WebSocket>> dialled = base::Error("no connection");
    if (base::Error thrown = base::Catch([&] {
          auto u = WebSocketURL(endpoint_());
          if (!u.ok()) {
            dialled = u.error();
            return;
          }
          url = *u;
          dialled = opts_.dial(url, wsopts);
        }))
      dialled = thrown;
    Effects fx;
    std::unique_lock lk(mu_);
    if (phase_ != kRunning) {
      lk.unlock();
      if (dialled.ok() && *dialled) (*dialled)->Close(std::chrono::milliseconds(0));
      return nullptr;
    }
    if (!dialled.ok() || !*dialled) {
      std::string err = dialled.ok() ? "no connection" : dialled.error().message();
      Log(fx, kError, "socket", "Connection error: " + err);
      SocketErrorLocked(err, fx);
      BackOffLocked(lk, fx);
      return nullptr;
    }

    auto conn = std::make_shared<Conn>();
    conn->gen = ++gen_;
    conn->ws = std::shared_ptr<net::WebSocket>(std::move(*dialled));
    made = conn;
    conn->url = net::RedactURL(url);
    conn_ = conn;
    pending_heartbeat_.reset();
    Log(fx, kInfo, "socket", "Connected to " + conn->url);
    ScheduleHeartbeatLocked(conn);
    SocketOpenLocked(fx);
    lk.unlock();
    auto self = shared_from_this();
    base::Spawn([self, conn] { self->RunReader(conn); });
    base::Spawn([self, conn] { self->RunWriter(conn); });
    Flush(fx);
    return conn;
  }

  // Waits until the connection ends (a read or write error, a missed heartbeat) or the socket is closed,
  // then retires it: its reader and writer stop, our close frame goes out with close_wait for the server's
  // answer, and the close is reported.
  void ServeConnection(const std::shared_ptr<Conn>& conn) {
    Effects fx;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return conn->end != Conn::kNone || phase_ != kRunning; });
    if (conn->end == Conn::kNone) conn->end = Conn::kClose;
    conn->ending = true;
    conn_.reset();
    pending_heartbeat_.reset();
    timers_.Cancel(heartbeat_timer_);
    queue_cv_.notify_all();
    lk.unlock();

    base::Error closeErr = base::Catch([&] { conn->ws->Close(RealMs(opts_.close_wait)); });

    lk.lock();
    if (closeErr) {
      Log(fx, kError, "socket", "Connection error: " + closeErr.message());
      SocketErrorLocked(closeErr.message(), fx);
    }
    Log(fx, kInfo, "socket", "Disconnected from " + conn->url);
    SocketCloseLocked(fx);
    // A server that drops every connection before it serves it would otherwise be dialled again at once,
    // over and over.
    if (!conn->lived && phase_ == kRunning) {
      BackOffLocked(lk, fx);
      return;
    }
    lk.unlock();
    Flush(fx);
  }

  void Finish() {
    Effects fx;
    {
      std::lock_guard lk(mu_);
      phase_ = kClosed;
      for (const auto& ch : channels_) {
        ResetRejoinLocked(*ch);
        ch->bindings.clear();  // no event comes any more; this also lets go of what the handlers hold
      }
      timers_.Cancel(heartbeat_timer_);
      queue_.clear();
      open_.Clear();
      close_.Clear();
      error_.Clear();
      queue_cv_.notify_all();
      timers_.Wake();
      Log(fx, kDebug, "socket", "closed");
    }
    Flush(fx);
  }

  // The reader task of one connection. A read, or the handling of what was read, that fails with an
  // exception is a read error.
  void RunReader(const std::shared_ptr<Conn>& conn) {
    bool more = true;
    while (more) {
      if (base::Error err = base::Catch([&] { more = ReadOnce(conn); })) {
        (void)base::Catch([&] { ReadFailed(conn, err.message()); });
        return;
      }
    }
  }

  // Reads and handles one message; false once the connection's reading is over.
  bool ReadOnce(const std::shared_ptr<Conn>& conn) {
    auto r = conn->ws->Read();
    if (!r.ok() || r->binary) {
      ReadFailed(conn, r.ok() ? "Got unsupported websocket message type2" : r.error().message());
      return false;
    }
    base::Result<Message> decoded = DecodeMessage(r->data);
    Effects fx;
    std::unique_lock lk(mu_);
    if (conn->ending || conn_ != conn) return false;
    if (Wants(kDebug)) Log(fx, kDebug, "socket", "received " + r->data);
    if (!decoded.ok())
      Log(fx, kError, "socket", "could not decode data to Message: " + decoded.error().message());
    else
      HandleMessageLocked(decoded.value(), fx);
    lk.unlock();
    Flush(fx);
    return true;
  }

  void ReadFailed(const std::shared_ptr<Conn>& conn, const std::string& err) {
    Effects fx;
    std::unique_lock lk(mu_);
    if (conn->ending || conn_ != conn) return;
    Log(fx, kError, "socket", "Read error: " + err);
    SocketErrorLocked(err, fx);
    conn->end = Conn::kReadError;
    cv_.notify_all();
    lk.unlock();
    Flush(fx);
  }

  // The writer task of one connection. A write that fails with an exception is a write error.
  void RunWriter(const std::shared_ptr<Conn>& conn) {
    bool more = true;
    while (more) {
      if (base::Error err = base::Catch([&] { more = WriteOnce(conn); })) {
        (void)base::Catch([&] { WriteFailed(conn, err.message()); });
        return;
      }
    }
  }

  // Writes the next frame of the queue; false once the connection's writing is over.
  bool WriteOnce(const std::shared_ptr<Conn>& conn) {
    std::string frame;
    {
      std::unique_lock lk(mu_);
      queue_cv_.wait(lk, [&] { return conn->ending || conn_ != conn || !queue_.empty(); });
      if (conn->ending || conn_ != conn) return false;
      frame = std::move(queue_.front());
      queue_.pop_front();
      queue_cv_.notify_all();
    }
    if (Wants(kDebug)) {
      Effects fx;
      Log(fx, kDebug, "socket", "sending " + frame);
      Flush(fx);
    }
    if (base::Error err = conn->ws->WriteText(frame)) {
      WriteFailed(conn, err.message());
      return false;
    }
    return true;
  }

  // The frame is dropped and the connection re-established.
  void WriteFailed(const std::shared_ptr<Conn>& conn, const std::string& err) {
    Effects fx;
    {
      std::lock_guard lk(mu_);
      if (conn->ending || conn_ != conn) return;
      Log(fx, kError, "socket", "Write error: " + err);
      SocketErrorLocked(err, fx);
      conn->end = Conn::kWriteError;
      cv_.notify_all();
    }
    Flush(fx);
  }

  EndpointFunc endpoint_;
  SocketOptions opts_;
  std::atomic<uint64_t> ref_{0};
  std::mutex start_mu_;  // one Connect at a time

  mutable std::mutex mu_;
  std::condition_variable cv_;        // the connection task: connection ended, close requested
  std::condition_variable queue_cv_;  // the writer and pushers waiting for room
  Phase phase_ = kNotStarted;
  int64_t failed_dials_ = 0;  // over the socket's whole life
  uint64_t gen_ = 0;
  std::shared_ptr<Conn> conn_;  // the connection that is up, if any
  std::deque<std::string> queue_;
  std::optional<uint64_t> pending_heartbeat_;
  uint64_t heartbeat_timer_ = 0;
  std::vector<std::shared_ptr<ChanState>> channels_;
  HandlerList<> open_, close_;
  HandlerList<const std::string&> error_;
  Timers timers_;
};

// ---- Push

Push::Push(std::shared_ptr<Core> core, std::shared_ptr<PushState> state)
    : core_(std::move(core)), st_(std::move(state)) {}

Push& Push::Receive(const std::string& status, ReplyHandler handler) {
  core_->Receive(st_, status, std::move(handler));
  return *this;
}

// ---- Channel

Channel::Channel(std::shared_ptr<Core> core, std::shared_ptr<ChanState> state)
    : core_(std::move(core)), st_(std::move(state)) {}

ChannelState Channel::State() const {
  return core_->StateOf(*st_);
}
uint64_t Channel::JoinRef() const {
  return core_->JoinRefOf(*st_);
}

uint64_t Channel::On(const std::string& event, EventHandler handler) {
  return core_->Bind(*st_, event, std::move(handler));
}

void Channel::Off(const std::string& event, uint64_t ref) {
  core_->Unbind(*st_, event, ref);
}

base::Error Channel::Join() {
  return core_->Join(st_);
}

base::Result<std::shared_ptr<phx::Push>> Channel::Push(const std::string& event, Json payload) {
  auto ps = core_->PushEvent(st_, event, std::move(payload));
  if (!ps.ok()) return ps.error();
  return std::make_shared<phx::Push>(core_, *ps);
}

// ---- Socket

Socket::Socket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<Socket> Socket::Make(EndpointFunc endpoint, SocketOptions opts) {
  return std::make_shared<Socket>(std::make_shared<Core>(std::move(endpoint), std::move(opts)));
}

std::shared_ptr<Socket> Socket::Make(std::string address, SocketOptions opts) {
  return Make([address = std::move(address)] { return address; }, std::move(opts));
}

base::Error Socket::Connect() {
  return core_->Connect();
}
base::Error Socket::Disconnect() {
  return core_->Disconnect();
}
bool Socket::IsConnected() const {
  return core_->IsConnected();
}
bool Socket::IsConnectedOrConnecting() const {
  return core_->IsConnectedOrConnecting();
}

uint64_t Socket::OnOpen(std::function<void()> handler) {
  return core_->OnOpen(std::move(handler));
}
uint64_t Socket::OnClose(std::function<void()> handler) {
  return core_->OnClose(std::move(handler));
}
uint64_t Socket::OnError(std::function<void(const std::string&)> handler) {
  return core_->OnError(std::move(handler));
}
void Socket::Off(uint64_t ref) {
  core_->RemoveSocketHandler(ref);
}

std::shared_ptr<phx::Channel> Socket::MakeChannel(std::string topic, Json params) {
  return std::make_shared<phx::Channel>(core_, core_->AddChannel(std::move(topic), std::move(params)));
}

}  // namespace orvidel::phx
