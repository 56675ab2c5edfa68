/*
 * Checks Service construction and behaviour. Daemon builds a fake view: process 1 has a plain
 * cgroup file, the parent is process 1 and the search path is empty. Detection therefore gives
 * unix-systemv and a non-interactive service. Other tests cover name validation, the default
 * executable, error wrapping in Control, the choice between syslog and terminal logger, and Run
 * turning a throwing Start into an error.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

#include "support/support.h"

using orvidel::service::Description;
using orvidel::service::Options;
using orvidel::service::Service;
using orvidel::service::SystemView;

namespace {

const Description kAgent{"orvidel", "Kestrovan Agent", "Kestrovan Agent Service"};

// A view of an empty system whose parent is process 1 and that is no container: SysV, not interactive.
Options Daemon(const orvidel::testing::TempDir& root) {
  // The cgroup file is written at the root and renamed into proc/1 once those directories exist.
  orvidel::testing::WriteFile(root / "cgroup", "0::/\n");
  ::mkdir((root / "proc").c_str(), 0755);
  ::mkdir((root / "proc/1").c_str(), 0755);
  ::rename((root / "cgroup").c_str(), (root / "proc/1/cgroup").c_str());
  Options o;
  o.executable = "/usr/local/sbin/orvidel";
  // Parent pid 1 together with a cgroup file free of container markers makes the service
  // non-interactive.
  o.view = SystemView{root.path(), "", 1};
  // Nothing is bound at this socket path until LoggerFollowsTheInteractiveTest binds one.
  o.log_socket = root / "log";
  return o;
}

}  // namespace

// An empty short name is rejected before anything else. A platform name with no service system
// behind it gives the detection error.
TEST(Service, DescribeFailures) {
  auto noname = Service::New({"", "Kestrovan Agent", ""});
  ASSERT_FALSE(noname.ok());
  EXPECT_EQ(noname.error().message(), "Config.Name field is required.");
  Options o;
  o.platform = "windows-service";
  auto none = Service::New(kAgent, o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No service system detected.");
}

TEST(Service, DetectsOnceAndNamesItself) {
  orvidel::testing::TempDir root;
  auto s = Service::New(kAgent, Daemon(root));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Platform(), "unix-systemv");
  EXPECT_FALSE((*s)->Interactive());
  EXPECT_EQ((*s)->String(), "Kestrovan Agent");
  // With an empty display name, String falls back to the short name.
  auto plain = Service::New({"orvidel", "", ""}, Daemon(root));
  EXPECT_EQ((*plain)->String(), "orvidel");
}

TEST(Service, ExecutableIsTheRunningProgramByDefault) {
  auto s = Service::New(kAgent);
  ASSERT_TRUE(s.ok());
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // Without options, the executable is the target of /proc/self/exe.
  EXPECT_EQ((*s)->executable(), std::string(buf, static_cast<std::size_t>(n)));
}

TEST(Service, UnknownActionIsWrapped) {
  orvidel::testing::TempDir root;
  auto s = Service::New(kAgent, Daemon(root));
  EXPECT_EQ((*s)->Control("foo").message(), "Failed to foo Kestrovan Agent: Unknown action foo");
  // Action names are matched exactly, so "Start" is unknown.
  EXPECT_EQ((*s)->Control("Start").message(), "Failed to Start Kestrovan Agent: Unknown action Start");
}

TEST(Service, LoggerFollowsTheInteractiveTest) {
  orvidel::testing::TempDir root;
  auto daemon = Service::New(kAgent, Daemon(root));
  auto unreachable = (*daemon)->Logger();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message(), "connect " + (root / "log") + ": no such file or directory");

  int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  (root / "log").copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto syslog = (*daemon)->Logger();
  ASSERT_TRUE(syslog.ok());
  EXPECT_NE(dynamic_cast<orvidel::service::SyslogLogger*>(syslog->get()), nullptr);
  ::close(rx);

  Options o = Daemon(root);
  // No process has this id, so its stat cannot be read, which counts as interactive and selects
  // the terminal logger.
  o.view->parent_pid = 999999999;  // an ordinary parent: a terminal
  auto terminal = Service::New(kAgent, o);
  EXPECT_TRUE((*terminal)->Interactive());
  auto l = (*terminal)->Logger();
  ASSERT_TRUE(l.ok());
  EXPECT_NE(dynamic_cast<orvidel::service::TerminalLogger*>(l->get()), nullptr);
}

TEST(Service, AStartOrStopThatThrowsIsTheRunnersFailure) {
  struct Throwing : orvidel::service::Receiver {
    orvidel::base::Error Start(Service&) override { throw std::runtime_error("no thread for the console"); }
    orvidel::base::Error Stop(Service&) override { return {}; }
  } receiver;
  orvidel::testing::TempDir root;
  auto s = Service::New(kAgent, Daemon(root));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The exception thrown by Start is caught by Run and returned as an error carrying the
  // exception's message.
  EXPECT_EQ((*s)->Run(receiver).message(), "no thread for the console");
}
