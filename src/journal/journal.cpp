#include "journal/journal.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "base/spawn.h"

namespace orvidel::journal {

// One subscriber's queue. Its delivery task holds it (and the callback) for as long as it runs, so the
// journal can forget a subscriber at once even while its callback is still busy.
struct Journal::Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> queue;
  std::size_t bytes = 0;
  bool closed = false;

  // Never waits: a full queue drops the batch. An empty queue takes any batch, however large, so a
  // subscriber that keeps up never loses one.
  void Offer(const Batch& b) {
    std::lock_guard lk(mu);
    if (closed) return;
    if (!queue.empty() && (queue.size() >= kQueueBatches || bytes + b->size() > kQueueBytes)) return;
    queue.push_back(b);
    bytes += b->size();
    cv.notify_one();
  }

  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    queue.clear();
    bytes = 0;
    cv.notify_one();
  }

  static void Deliver(const std::shared_ptr<Subscriber>& s, const Callback& cb) {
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
      cb(b);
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
        for (auto& [id, s] : callbacks_) s->Offer(batch);
      }
    }
  }
  return out->Write(p);
}

void Journal::SetOutput(std::shared_ptr<base::Writer> w) {
  std::lock_guard lk(mu_);
  is_stdout_.store(w == Stdout(), std::memory_order_release);
  out_ = std::move(w);
}

int64_t Journal::Subscribe(Callback cb) {
  auto s = std::make_shared<Subscriber>();
  int64_t id;
  {
    std::lock_guard lk(mu_);
    id = callbackId_++;
    callbacks_.emplace(id, s);
  }
  base::Spawn([s, cb = std::move(cb)] { Subscriber::Deliver(s, cb); });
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
