#include "phx/mailbox.h"

#include <utility>

#include "base/catch.h"
#include "base/spawn.h"

namespace orvidel::phx {

Mailbox::Mailbox(Handler handler, std::size_t backlog, std::function<void(const std::string&)> failed)
    : handler_(std::move(handler)), backlog_(backlog == 0 ? 1 : backlog), failed_(std::move(failed)) {}

void Mailbox::Post(Json payload) {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      waiting_.push_back(std::move(payload));
      if (waiting_.size() > backlog_) waiting_.pop_front();
      return;
    }
    running_ = true;
  }
  base::Spawn([self = shared_from_this(), p = std::move(payload)]() mutable { self->Deliver(std::move(p)); });
}

void Mailbox::Deliver(Json payload) {
  for (;;) {
    if (base::Error err = base::Catch([&] { handler_(payload); }); err && failed_)
      // A report that fails in turn has nowhere left to go; the next payload is delivered all the same.
      (void)base::Catch([&] { failed_(err.message()); });
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      running_ = false;
      return;
    }
    payload = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

}  // namespace orvidel::phx
