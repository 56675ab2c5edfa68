#pragma once

// A descriptor shortage, as a flood of connections or a busy machine makes one, for this process or another
// one (the program under test).

#include <sys/resource.h>
#include <sys/types.h>

#include <string>

namespace orvidel::testing {

// A shortage starves the sanitizers as well: UBSan checks a dynamic type by writing memory into a pipe
// that it opens for the purpose, and with no descriptor to be had it reports an "invalid vptr" that is not
// there. A test that takes a shortage in its own process therefore runs again in a child whose UBSan
// leaves those reports out: true in that child, false here once it has ended (the caller returns at once).
bool InChildForShortage();

// The environment entry that does the same for another program under test ("UBSAN_OPTIONS=...").
std::string ShortageSanitizerOptions();

// The lowest descriptor number that a process does not use now (from /proc/<pid>/fd; 0 is this process).
int LowestFreeDescriptor(pid_t pid = 0);

// While taken, a process can open no descriptor at all: its soft limit comes down to its lowest free
// descriptor, so every open, socket, pipe, accept or eventfd fails with "too many open files" (the
// descriptors it holds keep working, and one it closes below the limit can be had again). Restore, or the
// destructor, puts the limit back. Only the soft limit changes, which needs no privilege.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(pid_t pid = 0) : pid_(pid) {}
  ~DescriptorShortage() { Restore(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Fails the current test when the limit cannot be changed.
  void Take();
  void Restore();

 private:
  pid_t pid_;
  bool taken_ = false;
  rlimit old_{};
};

}  // namespace orvidel::testing
