// The channels: their event bindings, joins and rejoins, pushes and the replies and time-outs that end
// them, the messages routed to them, and what the socket's open, close and errors do to them.

#include "phx/socket_core.h"

namespace orvidel::phx {

namespace {

// Error texts shared by Join and PushEvent, so both report the closing phase and the not-running
// phases in the same words.
constexpr std::string_view kClosingText = "cannot Send when closing connection";
constexpr std::string_view kNotConnectedText = "cannot Send when not connected or connecting";

// Renders an optional ref for log lines: a present ref as its decimal digits, an absent one as
// nothing.
std::string RefText(const std::optional<uint64_t>& r) {
  return r ? std::to_string(*r) : "";
}

}  // namespace

// ---- channel operations

ChannelState Core::StateOf(const ChanState& ch) const {
  std::lock_guard lk(mu_);
  return ch.state;
}

uint64_t Core::JoinRefOf(const ChanState& ch) const {
  std::lock_guard lk(mu_);
  // Reads 0 while join_ref is empty, that is, before the first SendJoinLocked sets it.
  return ch.join_ref.value_or(0);
}

// Each binding gets its own Mailbox, built before the lock is taken, so one binding's backlog
// never holds up another's. The ref comes from NextRef, the same source as push and join refs.
uint64_t Core::Bind(ChanState& ch, const std::string& event, EventHandler h) {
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

void Core::Unbind(ChanState& ch, const std::string& event, uint64_t ref) {
  std::lock_guard lk(mu_);
  // Removes only a binding whose event and ref both match. An unknown pair, or the right ref under
  // another event, changes nothing.
  std::erase_if(ch.bindings, [&](const ChanState::Binding& b) { return b.event == event && b.ref == ref; });
}

// Checks run in order, so a joined channel reports "already joined" even while the socket closes.
// Errored, closed and leaving channels may join again. Effects gathered under mu_, such as log
// lines, are flushed only after the lock is released.
base::Error Core::Join(const std::shared_ptr<ChanState>& ch) {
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

base::Result<std::shared_ptr<PushState>> Core::PushEvent(const std::shared_ptr<ChanState>& ch,
                                                         const std::string& event, Json payload) {
  // The time-out counts from the call, also when the frame has to wait for room in the queue.
  RealTime deadline = opts_.clock->RealDeadline(opts_.push_timeout);
  // The loop tests every condition again after each wake-up, because waiting on queue_cv_ releases
  // mu_ and the socket may have started closing meanwhile.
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
  // The push carries the channel's current join_ref. After a rejoin, a reply echoing the old ref
  // is dropped as stale in RouteToChannelsLocked, and the push ends by its timer.
  Message m{ch->join_ref, ps->ref, ch->topic, event, std::move(payload)};
  queue_.push_back(EncodeMessage(m));
  queue_cv_.notify_all();
  // The push is registered in pending and its timer is armed under the same lock, so neither the
  // reply path nor the timer ever sees it half set up.
  ch->pending[ps->ref] = ps;
  std::weak_ptr<ChanState> wch = ch;
  // The timer holds the channel only weakly, so a pending push does not keep the channel's state
  // alive. If the channel is gone when the timer fires, nothing happens.
  ps->timer = AddTimerAtLocked(deadline, [wch, ps](Core& core, Effects& fx) {
    if (auto c = wch.lock()) core.PushTimeoutLocked(c, ps, fx);
  });
  return ps;
}

// Before the outcome is known, the handler is stored for FinishPushLocked. Afterwards it runs at
// once only if handlers were enabled and the status matches. Example: after an "ok" reply,
// Receive("timeout", h) never runs h.
void Core::Receive(const std::shared_ptr<PushState>& ps, const std::string& status, ReplyHandler h) {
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

// ---- joins and rejoins

void Core::ResetRejoinLocked(ChanState& ch) {
  // Clears the backoff count, so the next ScheduleRejoinLocked asks rejoin_after for try 1, and
  // cancels any armed rejoin.
  ch.rejoin_tries = 0;
  timers_.Cancel(ch.rejoin_timer);
}

// Each call replaces an armed rejoin and advances the count. A first failure waits
// rejoin_after(1), and a second failure without a reset in between waits rejoin_after(2).
void Core::ScheduleRejoinLocked(const std::shared_ptr<ChanState>& ch) {
  timers_.Cancel(ch->rejoin_timer);
  ++ch->rejoin_tries;
  std::weak_ptr<ChanState> wch = ch;
  ch->rejoin_timer = AddTimerLocked(opts_.rejoin_after(ch->rejoin_tries), [wch](Core& core, Effects& fx) {
    if (auto c = wch.lock()) {
      // Clears the id of the timer that has just fired, so a later Cancel does not target it.
      c->rejoin_timer = 0;
      core.RejoinLocked(c, fx);
    }
  });
}

// Ends a pending join push without setting a status. Its timer is cancelled and its ref leaves
// pending, so a late reply with that ref finds nothing in ReplyLocked.
void Core::DropJoinPushLocked(ChanState& ch) {
  if (ch.join_push && ch.join_push->outcome == PushState::kPending) {
    timers_.Cancel(ch.join_push->timer);
    ch.pending.erase(ch.join_push->ref);
    ch.join_push->outcome = PushState::kDone;
  }
}

// Refuses before changing anything when the queue is full, so a failed rejoin leaves the state and
// the old join_ref as they were. The new push's ref doubles as the join_ref.
base::Error Core::SendJoinLocked(const std::shared_ptr<ChanState>& ch, Effects& fx) {
  if (queue_.size() >= opts_.send_queue_limit) return base::Error("send queue is full");
  DropJoinPushLocked(*ch);
  auto jp = std::make_shared<PushState>();
  jp->ref = NextRef();
  jp->is_join = true;
  ch->join_push = jp;
  ch->join_ref = jp->ref;
  ch->state = ChannelState::kJoining;
  ch->pending[jp->ref] = jp;
  // Cannot fail: the queue had room a moment ago, under the same lock.
  (void)EnqueueLocked(Message{jp->ref, jp->ref, ch->topic, "phx_join", ch->params});
  std::weak_ptr<ChanState> wch = ch;
  // Counts push_timeout from now, unlike PushEvent's deadline, which is taken before any wait; a
  // join never waits for room.
  jp->timer = AddTimerLocked(opts_.push_timeout, [wch, jp](Core& core, Effects& fx2) {
    if (auto c = wch.lock()) core.PushTimeoutLocked(c, jp, fx2);
  });
  if (Wants(kDebug)) Log(fx, kDebug, "channel", "join " + ch->topic + " joinRef:" + std::to_string(jp->ref));
  return {};
}

void Core::RejoinLocked(const std::shared_ptr<ChanState>& ch, Effects& fx) {
  if (!ch->join_push) {
    Log(fx, kWarning, "channel", "rejoin called before joinPush created!");
    return;
  }
  // Nothing happens without a running connection. SocketOpenLocked rejoins errored channels when
  // the next connection opens.
  if (phase_ != kRunning || !conn_) return;
  if (ch->state == ChannelState::kJoined || ch->state == ChannelState::kJoining ||
      ch->state == ChannelState::kLeaving)
    return;
  Log(fx, kInfo, "channel", "attempting to rejoin channel");
  if (auto err = SendJoinLocked(ch, fx)) Log(fx, kError, "channel", "error on rejoin push " + err.message());
}

void Core::ChannelErrorLocked(const std::shared_ptr<ChanState>& ch, const Json& payload, Effects& fx) {
  // The pending join is dropped first, so its timer cannot also report a timeout. Then the channel
  // is errored, a rejoin is armed, and phx_error bindings get the payload (null on socket errors).
  DropJoinPushLocked(*ch);
  ch->state = ChannelState::kErrored;
  Log(fx, kError, "channel", "Channel '" + ch->topic + "' error: " + Masked(payload));
  ScheduleRejoinLocked(ch);
  DeliverBindingsLocked(*ch, "phx_error", payload, fx);
}

void Core::DeliverBindingsLocked(const ChanState& ch, const std::string& event, const Json& payload,
                                 Effects& fx) {
  for (const auto& b : ch.bindings) {
    // Only queues deliveries; the mailboxes run the handlers after Flush, outside the lock.
    if (b.event == event) fx.deliveries.push_back({b.box, payload});
  }
}

void Core::JoinOutcomeLocked(const std::shared_ptr<ChanState>& ch, const std::string& status,
                             const Json& response, Effects& fx) {
  if (status == "ok") {
    Log(fx, kInfo, "channel", "joined channel '" + ch->topic + "' joinRef:" + RefText(ch->join_ref));
    ch->state = ChannelState::kJoined;
    // Marks the connection as served, so per the reconnect schedule the dial after its loss is
    // immediate.
    if (conn_) conn_->lived = true;
    ResetRejoinLocked(*ch);
    DeliverBindingsLocked(*ch, "phx_join", response, fx);
    return;
  }
  if (status == "timeout") {
    Log(fx, kError, "channel", "timeout joining channel '" + ch->topic + "'");
    // A leave that finds the queue full is not sent; the join has failed all the same, and the rejoin
    // armed below tries again.
    (void)EnqueueLocked(Message{std::nullopt, NextRef(), ch->topic, "phx_leave", ch->params});
  } else {
    // Any reply but "ok" (also one without a status or a response) fails the join: a channel left
    // joining would never be tried again.
    Log(fx, kError, "channel", "error joining channel '" + ch->topic + "': " + Masked(response));
  }
  // rejoin_tries grows with each failed join until an "ok" resets it.
  ch->state = ChannelState::kErrored;
  ScheduleRejoinLocked(ch);
}

// ---- pushes and replies

void Core::PushTimeoutLocked(const std::shared_ptr<ChanState>& ch, const std::shared_ptr<PushState>& ps,
                             Effects& fx) {
  // A push already ended by its reply, or dropped by DropJoinPushLocked, ignores a timer that
  // fires late.
  if (ps->outcome != PushState::kPending) return;
  ps->timer = 0;
  ps->outcome = PushState::kDone;
  ps->status = "timeout";
  ps->run_handlers = true;
  ch->pending.erase(ps->ref);
  // A timed-out join goes to JoinOutcomeLocked, which queues phx_leave and arms a rejoin.
  // FinishPushLocked is not called for it.
  if (ps->is_join) {
    JoinOutcomeLocked(ch, "timeout", Json(), fx);
    return;
  }
  FinishPushLocked(*ps, fx);
}

void Core::FinishPushLocked(PushState& ps, Effects& fx) {
  if (ps.run_handlers) {
    // Handlers whose status matches become tasks; all handlers are then discarded.
    for (auto& [status, h] : ps.handlers)
      if (status == ps.status) fx.tasks.push_back([h = std::move(h), r = ps.response] { h(r); });
  }
  ps.handlers.clear();
}

void Core::ReplyLocked(const std::shared_ptr<ChanState>& ch, const Message& m, Effects& fx) {
  // A reply with no ref, or one matching no pending push, is ignored here, but it still reaches
  // the phx_reply bindings in RouteToChannelsLocked.
  if (!m.ref) return;
  auto it = ch->pending.find(*m.ref);
  if (it == ch->pending.end()) return;
  auto ps = it->second;
  ch->pending.erase(it);
  timers_.Cancel(ps->timer);
  ps->outcome = PushState::kDone;
  const Json& p = m.payload;
  // Any other shape ends the push with no handlers run. A join given such a reply sees the status
  // "" and fails.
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

// ---- incoming messages

void Core::RouteToChannelsLocked(const Message& m, Effects& fx) {
  for (const auto& ch : channels_) {
    if (ch->topic != m.topic) continue;
    // Example: a channel rejoined under join ref 7 drops a message carrying join_ref 5. A message
    // without a join_ref reaches every channel of its topic.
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
      // The channel stays closed with no rejoin; the phx_close bindings still run below.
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

// ---- the socket's events

void Core::SocketErrorLocked(const std::string& err, Effects& fx) {
  error_.Queue(fx.tasks, err);
  // Every channel is errored whatever its state, its backoff first reset so the wait starts at
  // rejoin_after(1).
  for (const auto& ch : channels_) {
    ResetRejoinLocked(*ch);
    ChannelErrorLocked(ch, Json(), fx);
  }
}

void Core::SocketCloseLocked(Effects& fx) {
  for (const auto& ch : channels_) {
    ResetRejoinLocked(*ch);
    // Only joined or joining channels are errored. The others keep their state, but any armed
    // rejoin is cancelled.
    if (ch->state == ChannelState::kJoined || ch->state == ChannelState::kJoining)
      ChannelErrorLocked(ch, Json(), fx);
  }
  close_.Queue(fx.tasks);
}

void Core::SocketOpenLocked(Effects& fx) {
  for (const auto& ch : channels_) {
    ResetRejoinLocked(*ch);
    // Errored channels rejoin at once on open instead of waiting out their backoff.
    if (ch->state == ChannelState::kErrored) RejoinLocked(ch, fx);
  }
  open_.Queue(fx.tasks);
}

}  // namespace orvidel::phx
