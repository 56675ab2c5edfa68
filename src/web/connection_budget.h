#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvidel::web {

// The cap on the descriptors that the console's connections hold. Every accepted connection holds one
// place from before its accept until its descriptor is closed, also after a handler has taken it over (a
// live-log viewer), so a flood of connections can never take the descriptors that the rest of the agent
// needs: its outgoing requests, the VPN's management connection, the store and the log.
//
// The process's budget is shared by every console of the process (a reload makes a new console while
// viewers of the old one still stream), since the descriptor limit is the process's too.
//
// Threads: any. mu_ guards the count; a place is given back from whichever task closes its descriptor.
class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  // One place, given back when the slot goes (or is reset). Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : budget_(std::move(o.budget_)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }
    void reset();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class ConnectionBudget;
    explicit Slot(std::shared_ptr<ConnectionBudget> b) : budget_(std::move(b)) {}
    std::shared_ptr<ConnectionBudget> budget_;
  };

  static std::shared_ptr<ConnectionBudget> Make(std::size_t cap);
  // The process's budget, made at its first use with the cap for the soft RLIMIT_NOFILE of that moment.
  static std::shared_ptr<ConnectionBudget> Process();
  // A quarter of the soft descriptor limit, at least 8 and at most 512: the agent's own descriptors (a
  // few dozen) always fit beside the console's, and the console's tasks, one per connection, stay few.
  static std::size_t CapFor(rlim_t softLimit);

  // A place when one is free now, else nothing.
  std::optional<Slot> TryAcquire();
  // Waits until a place is free or stop() holds (asked under the budget's lock at every wake-up, so a
  // caller that makes it true and then calls Wake is always seen); nothing once stop() holds.
  std::optional<Slot> Acquire(const std::function<bool()>& stop);
  // Wakes every Acquire, so that each asks its stop condition again.
  void Wake();

  std::size_t cap() const { return cap_; }
  std::size_t used() const;
  // Every place is taken.
  bool Exhausted() const { return used() >= cap_; }

 private:
  explicit ConnectionBudget(std::size_t cap) : cap_(cap) {}
  void release();

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
};

}  // namespace orvidel::web
