#include "support/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "support/support.h"

extern char** environ;

namespace orvidel::testing {

namespace {
constexpr const char* kInsideVar = "ORVIDEL_TEST_IN_NETNS";
}

bool InOwnNetworkNamespace(std::chrono::seconds timeout) {
  if (std::getenv(kInsideVar) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "InOwnNetworkNamespace outside a test";
    return false;
  }
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test executable";
    return false;
  }
  self[n] = '\0';
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env[kInsideVar] = "1";
  RunOptions opts;
  opts.env = env;
  opts.timeout = timeout;
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  RunResult r =
      Run({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self, filter}, opts);
  EXPECT_FALSE(r.timed_out) << "the test did not end within " << timeout.count() << " s";
  EXPECT_EQ(r.status, 0) << "inside its own network namespace:\n" << r.out << r.err;
  // A skip inside shows as a pass outside; say so.
  if (r.out.find("[  SKIPPED ]") != std::string::npos) {
    std::string why = r.out.substr(r.out.find("[  SKIPPED ]"));
    GTEST_LOG_(INFO) << why.substr(0, why.find('\n'));
  }
  return false;
}

}  // namespace orvidel::testing
