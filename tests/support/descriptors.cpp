#include "support/descriptors.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/rerun.h"

namespace orvidel::testing {

namespace {

constexpr const char* kShortageChild = "ORVIDEL_TEST_SHORTAGE";

// UBSan reads its suppressions only when it first has something to report; in a shortage it could not
// open the file any more. So it is given something to report, of the kind the suppressions leave out,
// while it still can: a downcast to a type the object does not have, never used. Only the sanitized build
// (AddressSanitizer comes with UBSan here) has a UBSan to prime, and only the child of
// InChildForShortage the suppressions.
void PrimeUbsan() {
#if defined(__SANITIZE_ADDRESS__)
  if (std::getenv(kShortageChild) == nullptr) return;
  struct Base {
    virtual ~Base() = default;
  };
  struct One : Base {};
  struct Other : Base {};
  Other other;
  Base* base = &other;
  One* volatile wrong = static_cast<One*>(base);
  (void)wrong;
#endif
}

std::string UbsanOptions() {
  const char* old = std::getenv("UBSAN_OPTIONS");
  std::string options = old && *old ? std::string(old) + ":" : "";
  return options + "suppressions=" + ORVIDEL_SOURCE_DIR "/tests/support/shortage.supp";
}

}  // namespace

bool InChildForShortage() {
  return InChildRun("ORVIDEL_TEST_SHORTAGE", {{"UBSAN_OPTIONS", UbsanOptions()}}, {},
                    std::chrono::seconds(180));
}

std::string ShortageSanitizerOptions() {
  return "UBSAN_OPTIONS=" + UbsanOptions();
}

int LowestFreeDescriptor(pid_t pid) {
  std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
  std::set<int> used;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ADD_FAILURE() << "opendir " << dir << ": " << std::strerror(errno);
    return 0;
  }
  int own = pid == 0 ? ::dirfd(d) : -1;  // the listing's own descriptor is free again once it is closed
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd != own) used.insert(static_cast<int>(fd));
  }
  ::closedir(d);
  int free = 0;
  while (used.count(free)) ++free;
  return free;
}

void DescriptorShortage::Take() {
  if (taken_) return;
  if (pid_ == 0) PrimeUbsan();
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_) != 0) {
    ADD_FAILURE() << "prlimit: " << std::strerror(errno);
    return;
  }
  rlimit low = old_;
  low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor(pid_));
  if (::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr) != 0) {
    ADD_FAILURE() << "prlimit: " << std::strerror(errno);
    return;
  }
  taken_ = true;
}

void DescriptorShortage::Restore() {
  if (!taken_) return;
  taken_ = false;
  // A process that has gone meanwhile needs nothing put back.
  if (::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr) != 0 && errno != ESRCH) {
    ADD_FAILURE() << "prlimit: " << std::strerror(errno);
  }
}

}  // namespace orvidel::testing
