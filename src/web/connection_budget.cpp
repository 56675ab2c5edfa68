/*
 * Keeps a count of places taken against a fixed cap under one mutex. TryAcquire and Acquire hand
 * out a Slot that keeps the budget alive; release, reached only through a Slot's reset, gives the
 * place back and wakes every waiting Acquire.
 */
#include "web/connection_budget.h"

#include <algorithm>

namespace orvidel::web {

ConnectionBudget::Slot& ConnectionBudget::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // Gives back this slot's own place first; the self check keeps a self-move from releasing the
    // place it would keep.
    reset();
    budget_ = std::move(o.budget_);
  }
  return *this;
}

void ConnectionBudget::Slot::reset() {
  if (budget_) budget_->release();
  budget_.reset();
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::Make(std::size_t cap) {
  return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(std::max<std::size_t>(cap, 1)));
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::Process() {
  static const std::shared_ptr<ConnectionBudget> budget = [] {
    rlimit lim{};
    rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    return Make(CapFor(soft));
  }();
  return budget;
}

std::size_t ConnectionBudget::CapFor(rlim_t softLimit) {
  constexpr rlim_t kMin = 8, kMax = 512;
  if (softLimit == RLIM_INFINITY) return kMax;
  // For example a soft limit of 1024 gives 256, 20 gives 8, and 4096 or no limit gives 512.
  return static_cast<std::size_t>(std::clamp<rlim_t>(softLimit / 4, kMin, kMax));
}

std::optional<ConnectionBudget::Slot> ConnectionBudget::TryAcquire() {
  std::lock_guard lk(mu_);
  if (used_ >= cap_) return std::nullopt;
  ++used_;
  return Slot(shared_from_this());
}

std::optional<ConnectionBudget::Slot> ConnectionBudget::Acquire(const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return used_ < cap_ || stop(); });
  // A stop that holds wins even when a place is free, so nothing is taken after it.
  if (stop()) return std::nullopt;
  ++used_;
  return Slot(shared_from_this());
}

void ConnectionBudget::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

std::size_t ConnectionBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

void ConnectionBudget::release() {
  std::lock_guard lk(mu_);
  --used_;
  cv_.notify_all();
}

}  // namespace orvidel::web
