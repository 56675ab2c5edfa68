/*
 * Builds the Go peer once per KvPeer with go build and runs the binary later with the same fixed
 * Go environment, so building and running share one GOPATH and one build cache.
 */
#include "support/kv_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace orvidel::testing {

namespace {

// Only PATH comes from the caller's environment, falling back to "/usr/bin:/bin" when unset;
// GO111MODULE=off selects GOPATH mode, and HOME points at the same directory as GOCACHE.
std::map<std::string, std::string> GoEnv() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  env["GOPATH"] = "/usr/share/gocode";
  env["GO111MODULE"] = "off";
  env["GOFLAGS"] = "";
  env["GOCACHE"] = std::string(ORVIDEL_BINARY_DIR) + "/kvpeer-gocache";
  env["HOME"] = std::string(ORVIDEL_BINARY_DIR) + "/kvpeer-gocache";
  return env;
}

}  // namespace

KvPeer::KvPeer(const std::string& dir) : exe_(dir + "/kvpeer") {
  RunOptions o;
  o.env = GoEnv();
  o.cwd = SourceDir() + "/tests/integration/store";
  o.timeout = std::chrono::seconds(300);
  RunResult r = orvidel::testing::Run({"go", "build", "-o", exe_, "kvpeer.go"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ok_ = r.status == 0;
}

RunResult KvPeer::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {exe_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = GoEnv();
  o.timeout = std::chrono::seconds(120);
  return orvidel::testing::Run(argv, o);
}

}  // namespace orvidel::testing
