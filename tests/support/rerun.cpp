/*
 * Reruns the current gtest in a child copy of the running test executable, filtered to this one
 * test, through Run from support. The child gets this process's environment plus the overrides and
 * a marker variable. Its timeout, exit status and any skip line become expectations and a log line
 * here.
 */
#include "support/rerun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/support.h"

extern char** environ;

namespace orvidel::testing {

bool InChildRun(const std::string& marker, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& wrapper, std::chrono::seconds timeout) {
  if (std::getenv(marker.c_str()) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "InChildRun outside a test";
    return false;
  }
  char self[PATH_MAX];
  // readlink does not add a terminating '\0', so one byte is held back for the one written below;
  // a result of 0 or -1 fails the test.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test executable";
    return false;
  }
  self[n] = '\0';
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  // Set after the overrides so that env cannot replace the marker; without it the child would
  // spawn another child instead of running the test body.
  all[marker] = "1";
  RunOptions opts;
  opts.env = all;
  opts.timeout = timeout;
  std::vector<std::string> argv = wrapper;
  argv.push_back(self);
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  RunResult r = Run(argv, opts);
  EXPECT_FALSE(r.timed_out) << "the test did not end within " << timeout.count() << " s";
  EXPECT_EQ(r.status, 0) << "in its child process:\n" << r.out << r.err;
  // A skip inside shows as a pass outside; say so.
  if (r.out.find("[  SKIPPED ]") != std::string::npos) {
    std::string why = r.out.substr(r.out.find("[  SKIPPED ]"));
    GTEST_LOG_(INFO) << why.substr(0, why.find('\n'));
  }
  return false;
}

}  // namespace orvidel::testing
