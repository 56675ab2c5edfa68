#include "support/descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/rerun.h"
#include "support/support.h"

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

bool ProgramCanRunShort() {
  // The name of the shared UBSan runtime stands among the needed libraries, in the dynamic string table
  // near the start of the executable.
  std::ifstream in(ProgramPath(), std::ios::binary);
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("libubsan.so") == std::string::npos;
}

void DescriptorShortage::Take() {
  if (taken_) return;
  if (pid_ == 0) PrimeUbsan();
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_) != 0) {
    ADD_FAILURE() << "prlimit: " << std::strerror(errno);
    return;
  }
  rlimit low = old_;
  low.rlim_cur = 0;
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
