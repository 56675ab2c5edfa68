// The connection: the connection task that dials, serves one connection at a time and waits between dials;
// each connection's reader and writer; the send queue the writer empties; and the heartbeat that keeps
// the connection alive or finds it dead.

#include "base/catch.h"
#include "base/spawn.h"
#include "net/url.h"
#include "phx/socket_core.h"

namespace orvidel::phx {

// ---- the connection task

// A step that fails with an exception counts as a failed dial: the connection it had made, if any, is
// dropped, and the next dial waits its back-off.
void Core::RunConnection() {
  net::WsOptions wsopts;
  wsopts.handshakeTimeout = RealMs(opts_.connect_timeout);
  while (Running()) {
    std::shared_ptr<Conn> served;
    base::Error err = base::Catch([&] {
      if (std::shared_ptr<Conn> conn = DialOnce(wsopts, served)) ServeConnection(conn);
    });
    // A failure to report the failed step leaves nothing to tell it to; the next dial comes all the same.
    if (err) (void)base::Catch([&] { StepFailed(err.message(), served); });
  }
  Finish();
}

void Core::StepFailed(const std::string& err, const std::shared_ptr<Conn>& conn) {
  Effects fx;
  std::unique_lock lk(mu_);
  if (conn && !conn->ending) {
    conn->ending = true;
    if (conn_ == conn) conn_.reset();
    pending_heartbeat_.reset();
    timers_.Cancel(heartbeat_timer_);
    queue_cv_.notify_all();
    lk.unlock();
    // The step's own failure is the one reported below; the connection is dropped however the close goes.
    (void)base::Catch([&] { conn->ws->Close(std::chrono::milliseconds(0)); });
    lk.lock();
  }
  if (phase_ != kRunning) return;
  Log(fx, kError, "socket", "Connection error: " + err);
  SocketErrorLocked(err, fx);
  BackOffLocked(lk, fx);
}

void Core::BackOffLocked(std::unique_lock<std::mutex>& lk, Effects& fx) {
  ++failed_dials_;
  RealTime until = opts_.clock->RealDeadline(opts_.reconnect_after(failed_dials_));
  lk.unlock();
  Flush(fx);
  lk.lock();
  cv_.wait_until(lk, until, [&] { return phase_ != kRunning; });
}

// One dial. Gives the connection, made current with its reader, writer and heartbeat running and its open
// reported. Gives nothing after a failed dial, which is reported and whose wait before the next dial is
// over (or cut short by the close), and nothing when the socket began to close during the dial: a dial
// cannot be called back, so a connection it still made is closed at once, never served.
std::shared_ptr<Conn> Core::DialOnce(const net::WsOptions& wsopts, std::shared_ptr<Conn>& made) {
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
  base::Spawn([self, conn] { self->RunPump(conn, &Core::ReadOnce, Conn::kReadError); });
  base::Spawn([self, conn] { self->RunPump(conn, &Core::WriteOnce, Conn::kWriteError); });
  Flush(fx);
  return conn;
}

// Waits until the connection ends (a read or write error, a missed heartbeat) or the socket is closed,
// then retires it: its reader and writer stop, our close frame goes out with close_wait for the server's
// answer, and the close is reported.
void Core::ServeConnection(const std::shared_ptr<Conn>& conn) {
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

// ---- the reader and the writer

void Core::RunPump(const std::shared_ptr<Conn>& conn, PumpStep step, Conn::End end) {
  bool more = true;
  while (more) {
    if (base::Error err = base::Catch([&] { more = (this->*step)(conn); })) {
      // A failure to report the error leaves nothing to tell it to; the pump ends all the same.
      (void)base::Catch([&] { PumpFailed(conn, end, err.message()); });
      return;
    }
  }
}

bool Core::ReadOnce(const std::shared_ptr<Conn>& conn) {
  auto r = conn->ws->Read();
  if (!r.ok() || r->binary) {
    PumpFailed(conn, Conn::kReadError,
               r.ok() ? "Got unsupported websocket message type2" : r.error().message());
    return false;
  }
  base::Result<Message> decoded = DecodeMessage(r->data);
  Effects fx;
  std::unique_lock lk(mu_);
  if (conn->ending || conn_ != conn) return false;
  if (Wants(kDebug)) Log(fx, kDebug, "socket", "received " + r->data);
  if (!decoded.ok())
    Log(fx, kError, "socket", "could not decode data to Message: " + decoded.error().message());
  else if (!HeartbeatAnsweredLocked(decoded.value()))
    RouteToChannelsLocked(decoded.value(), fx);
  lk.unlock();
  Flush(fx);
  return true;
}

void Core::PumpFailed(const std::shared_ptr<Conn>& conn, Conn::End end, const std::string& err) {
  Effects fx;
  {
    std::lock_guard lk(mu_);
    if (conn->ending || conn_ != conn) return;
    Log(fx, kError, "socket", (end == Conn::kReadError ? "Read error: " : "Write error: ") + err);
    SocketErrorLocked(err, fx);
    conn->end = end;
    cv_.notify_all();
  }
  Flush(fx);
}

// ---- the writer and the send queue

bool Core::WriteOnce(const std::shared_ptr<Conn>& conn) {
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
    PumpFailed(conn, Conn::kWriteError, err.message());
    return false;
  }
  return true;
}

base::Error Core::EnqueueLocked(const Message& m) {
  if (queue_.size() >= opts_.send_queue_limit) return base::Error("send queue is full");
  queue_.push_back(EncodeMessage(m));
  queue_cv_.notify_all();
  return {};
}

// ---- the heartbeat

void Core::ScheduleHeartbeatLocked(const std::shared_ptr<Conn>& conn) {
  timers_.Cancel(heartbeat_timer_);
  std::weak_ptr<Conn> wc = conn;
  heartbeat_timer_ = AddTimerLocked(opts_.heartbeat_interval, [wc](Core& core, Effects& fx) {
    core.heartbeat_timer_ = 0;
    if (auto c = wc.lock()) core.HeartbeatLocked(c, fx);
  });
}

void Core::HeartbeatLocked(const std::shared_ptr<Conn>& conn, Effects& fx) {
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

bool Core::HeartbeatAnsweredLocked(const Message& m) {
  if (m.topic != "phoenix" || !pending_heartbeat_ || m.ref != pending_heartbeat_) return false;
  pending_heartbeat_.reset();
  if (conn_) {
    conn_->lived = true;
    ScheduleHeartbeatLocked(conn_);
  }
  return true;
}

}  // namespace orvidel::phx
