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

// Whether the program under test can be run short from outside: a build that links UBSan (the debug build)
// cannot, since nothing primes its suppressions before the shortage (see PrimeUbsan in the .cpp) and it
// would end on the first type check. The release builds can; the i386 run of these tests checks the
// deliverable itself.
bool ProgramCanRunShort();

// While taken, a process can open no descriptor at all, whatever it closes meanwhile: its soft limit comes
// down to 0, so every open, socket, pipe, accept or eventfd fails with "too many open files" (the
// descriptors it holds keep working). Restore, or the destructor, puts the limit back. Only the soft limit
// changes, which needs no privilege.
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
