// The socket's life (start, close and end), its own handlers, the effects of a step, and the timer task.

#include "phx/socket_core.h"

#include "base/catch.h"
#include "base/spawn.h"
#include "net/url.h"

namespace orvidel::phx {

Core::Core(EndpointFunc endpoint, SocketOptions opts)
    : endpoint_(std::move(endpoint)), opts_(std::move(opts)), timers_(mu_) {
  if (!opts_.clock) opts_.clock = base::Clock::System();
  if (!opts_.dial) opts_.dial = net::DialWebSocket;
  if (!opts_.mask_token) opts_.mask_token = [](const std::string& s) { return s.empty() ? s : "*****"; };
  if (!opts_.reconnect_after) opts_.reconnect_after = SocketReconnectAfter;
  if (!opts_.rejoin_after) opts_.rejoin_after = RejoinAfter;
  if (opts_.send_queue_limit == 0) opts_.send_queue_limit = 1;
}

// ---- socket operations

base::Error Core::Connect() {
  return LoggedRefusal(Start());
}

base::Error Core::Disconnect() {
  return LoggedRefusal(RequestClose());
}

base::Error Core::LoggedRefusal(base::Error err) const {
  if (err) {
    Effects fx;
    Log(fx, kError, "socket", err.message());
    Flush(fx);
  }
  return err;
}

bool Core::IsConnected() const {
  std::lock_guard lk(mu_);
  return phase_ == kRunning && conn_ != nullptr;
}

bool Core::IsConnectedOrConnecting() const {
  std::lock_guard lk(mu_);
  return phase_ == kRunning;
}

uint64_t Core::OnOpen(std::function<void()> h) {
  return AddHandler(open_, std::move(h));
}
uint64_t Core::OnClose(std::function<void()> h) {
  return AddHandler(close_, std::move(h));
}
uint64_t Core::OnError(std::function<void(const std::string&)> h) {
  return AddHandler(error_, std::move(h));
}

void Core::RemoveSocketHandler(uint64_t ref) {
  std::lock_guard lk(mu_);
  open_.Remove(ref);
  close_.Remove(ref);
  error_.Remove(ref);
}

std::shared_ptr<ChanState> Core::AddChannel(std::string topic, Json params) {
  auto ch = std::make_shared<ChanState>();
  ch->topic = std::move(topic);
  ch->params = std::move(params);
  std::lock_guard lk(mu_);
  channels_.push_back(ch);
  return ch;
}

// ---- the socket's life

base::Error Core::Start() {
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

base::Error Core::RequestClose() {
  std::lock_guard lk(mu_);
  if (phase_ == kNotStarted) return base::Error("not connected");
  if (phase_ == kRunning) {
    phase_ = kClosing;
    cv_.notify_all();
    queue_cv_.notify_all();
  }
  return {};
}

bool Core::Running() const {
  std::lock_guard lk(mu_);
  return phase_ == kRunning;
}

void Core::Finish() {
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

template <class List, class Handler>
uint64_t Core::AddHandler(List& list, Handler h) {
  std::lock_guard lk(mu_);
  uint64_t ref = NextRef();
  list.Add(ref, std::move(h));
  return ref;
}

// ---- effects

bool Core::Wants(int level) const {
  return opts_.logger && opts_.logger->Enabled(level);
}

void Core::SpawnHandler(std::function<void()> handler) const {
  base::Spawn([handler = std::move(handler), logger = opts_.logger] {
    base::Error err = base::Catch(handler);
    if (err && logger && logger->Enabled(kError))
      // A handler's failure that cannot even be logged has nowhere left to go.
      (void)base::Catch([&] { logger->Log(kError, "socket", "Error in a handler: " + err.message()); });
  });
}

void Core::Log(Effects& fx, int level, const char* kind, std::string text) const {
  if (Wants(level)) fx.lines.push_back({level, kind, std::move(text)});
}

void Core::Flush(Effects& fx) const {
  for (auto& l : fx.lines) opts_.logger->Log(l.level, l.kind, l.text);
  for (auto& t : fx.tasks) SpawnHandler(std::move(t));
  for (auto& d : fx.deliveries) d.box->Post(std::move(d.payload));
  fx.lines.clear();
  fx.tasks.clear();
  fx.deliveries.clear();
}

std::string Core::Masked(const Json& v) const {
  return FormatValue(MaskTokens(v, opts_.mask_token));
}

// ---- timers

Core::Timers::Id Core::AddTimerLocked(std::chrono::milliseconds d, Step step) {
  return AddTimerAtLocked(opts_.clock->RealDeadline(d), std::move(step));
}

Core::Timers::Id Core::AddTimerAtLocked(RealTime at, Step step) {
  return timers_.Add(at, [weak = weak_from_this(), step = std::move(step)](Effects& fx) {
    // Never empty: the timer task that runs this holds the Core.
    std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    if (base::Error err = base::Catch([&] { step(*core, fx); }))
      core->Log(fx, kError, "socket", err.message());
  });
}

std::chrono::milliseconds Core::RealMs(std::chrono::milliseconds d) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(opts_.clock->Real(d));
}

// Its steps catch their own failures; one that escapes from what runs after a step (a log line that cannot
// be written) leaves the timers as they are, and the task goes on.
void Core::RunTimers() {
  for (;;) {
    base::Error err =
        base::Catch([&] { timers_.Run([&] { return phase_ == kClosed; }, [&](Effects& fx) { Flush(fx); }); });
    if (!err) return;
    // A log line that cannot be written has nowhere to be reported; the timers go on.
    (void)base::Catch([&] {
      if (Wants(kError)) opts_.logger->Log(kError, "socket", err.message());
    });
  }
}

}  // namespace orvidel::phx
