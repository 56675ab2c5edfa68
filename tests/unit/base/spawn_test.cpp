#include "base/spawn.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "base/panic.h"
#include "support/support.h"

namespace {

using namespace orvidel::base;
using ::testing::HasSubstr;

class Capture : public Writer {
 public:
  Error Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    text_ += d;
    return {};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Makes the process unable to get another thread, as a machine out of process ids does: RLIMIT_NPROC of
// one for a user that has a process already. Root is not held to the limit, so root gives its process to
// the unprivileged user first. Only for a child that ends after the test (a death test's).
bool NoMoreThreads() {
  if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
  rlimit one{1, 1};
  return ::setrlimit(RLIMIT_NPROC, &one) == 0;
}

TEST(Spawn, ATaskThatThrowsEndsAloneWithItsLineInTheTaskLog) {
  static auto& out = *new Capture();  // the task log outlives the test
  SetTaskLog(Logger(out));
  struct Case {
    std::function<void()> fn;
    bool named;
    std::string line;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, true, "[task] probe failed: boom\n"},
      {[] { throw std::bad_alloc(); }, true, "[task] probe failed: std::bad_alloc\n"},
      {[] { throw 7; }, true, "[task] probe failed: unknown exception\n"},
      {[] { throw std::runtime_error("boom"); }, false, "[task] task failed: boom\n"},
  };
  for (const auto& c : cases) {
    if (c.named) {
      ASSERT_FALSE(Spawn("probe", c.fn));
    } else {
      Spawn(c.fn);
    }
    EXPECT_TRUE(orvidel::testing::Eventually([&] { return out.Text().find(c.line) != std::string::npos; }))
        << c.line << out.Text();
  }
  // The process, and every other task, goes on.
  std::promise<void> ran;
  ASSERT_FALSE(Spawn("after", [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(Spawn, AnAbortStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)Spawn("probe", [] { AbortQuiet("Unknown config key: Nope"); });
        ::pause();
      },
      ::testing::ExitedWithCode(1), "panic: Unknown config key: Nope");
}

TEST(Spawn, ATaskThatGetsNoThreadIsAFailureOfItsStartAndNeverRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!NoMoreThreads()) ::_exit(2);
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> held = token;
        bool ran = false;
        Error err = Spawn("probe", [token = std::move(token), &ran] { ran = true; });
        bool ok = err.message() == "cannot start task probe: resource temporarily unavailable" && !ran &&
                  held.expired();  // the task's function went with the failed start
        ::_exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Spawn, TheFormWithoutANameStillEndsTheProcessWhenItGetsNoThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!NoMoreThreads()) ::_exit(2);
        Spawn([] {});
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), "cannot start task: resource temporarily unavailable");
}

}  // namespace
