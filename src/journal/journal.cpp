#include "journal/journal.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn.h"

namespace orvidel::journal {

// One subscriber's queue. Its delivery task holds it (and the callback) for as long as it runs, so the
// journal can forget a subscriber at once even while its callback is still busy.
struct Journal::Subscriber {
  explicit Subscriber(Callback c) : cb(std::move(c)) {}

  const Callback cb;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> queue;
  std::size_t bytes = 0;
  bool closed = false;
  bool delivering = false;  // the delivery task runs; until it could be started, batches wait in the queue

  // Never waits: a full queue drops the batch. An empty queue takes any batch, however large, so a
  // subscriber that keeps up never loses one. True when the delivery task is still to be started.
  bool Offer(const Batch& b) {
    std::lock_guard lk(mu);
    if (closed) return false;
    if (!queue.empty() && (queue.size() >= kQueueBatches || bytes + b->size() > kQueueBytes))
      return !delivering;
    queue.push_back(b);
    bytes += b->size();
    cv.notify_one();
    return !delivering;
  }

  // Starts the delivery task unless it runs. When no thread can be had now, the batches wait (bounded, as
  // ever) and the next completed batch tries again.
  static void EnsureDelivery(const std::shared_ptr<Subscriber>& s) {
    {
      std::lock_guard lk(s->mu);
      if (s->delivering || s->closed) return;
      s->delivering = true;
    }
    if (base::Error err = base::Spawn("journal delivery", [s] { Deliver(s); })) {
      std::lock_guard lk(s->mu);
      s->delivering = false;
      // Not into the program log: that would complete another batch for this very subscriber.
      base::StderrLog("[journal] " + err.message());
    }
  }

  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    queue.clear();
    bytes = 0;
    cv.notify_one();
  }

  static void Deliver(const std::shared_ptr<Subscriber>& s) {
    for (;;) {
      Batch b;
      {
        std::unique_lock lk(s->mu);
        s->cv.wait(lk, [&] { return s->closed || !s->queue.empty(); });
        if (s->closed) return;
        b = std::move(s->queue.front());
        s->queue.pop_front();
        s->bytes -= b->size();
      }
      // A subscriber that fails on a batch has dropped it; the next one comes as usual. Its failure goes
      // to standard error, since a line in the program log would be one more batch for it.
      try {
        s->cb(b);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        base::StderrLog(std::string("[journal] Error delivering log text: ") + e.what());
      }
    }
  }
};

std::shared_ptr<base::Writer> Journal::Stdout() {
  static const auto* out = new std::shared_ptr<base::Writer>(std::make_shared<base::FdWriter>(1));
  return *out;
}

Journal::Journal() : out_(Stdout()) {}

Journal::~Journal() {
  std::lock_guard lk(mu_);
  for (auto& [id, s] : callbacks_) s->Close();
}

base::Error Journal::Write(std::string_view p) {
  std::shared_ptr<base::Writer> out;
  std::vector<std::shared_ptr<Subscriber>> undelivered;  // whose delivery task could not start before
  {
    std::lock_guard lk(mu_);
    out = out_;
    buf_.append(p);
    if (p.empty() || p.back() == '\n') {
      if (callbacks_.empty()) {
        buf_.clear();
      } else {
        // The pending text moves into the one shared copy; nothing is copied twice.
        Batch batch = std::make_shared<const std::string>(std::exchange(buf_, std::string()));
        for (auto& [id, s] : callbacks_) {
          if (s->Offer(batch)) undelivered.push_back(s);
        }
      }
    }
  }
  for (const auto& s : undelivered) Subscriber::EnsureDelivery(s);
  return out->Write(p);
}

void Journal::SetOutput(std::shared_ptr<base::Writer> w) {
  std::lock_guard lk(mu_);
  is_stdout_.store(w == Stdout(), std::memory_order_release);
  out_ = std::move(w);
}

int64_t Journal::Subscribe(Callback cb) {
  auto s = std::make_shared<Subscriber>(std::move(cb));
  int64_t id;
  {
    std::lock_guard lk(mu_);
    id = callbackId_++;
    callbacks_.emplace(id, s);
  }
  Subscriber::EnsureDelivery(s);
  return id;
}

void Journal::Unsubscribe(int64_t id) {
  std::shared_ptr<Subscriber> s;
  {
    std::lock_guard lk(mu_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return;
    s = std::move(it->second);
    callbacks_.erase(it);
  }
  s->Close();
}

}  // namespace orvidel::journal
