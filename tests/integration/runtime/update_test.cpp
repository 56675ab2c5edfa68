// A self-update ordered by the server, end to end: the built agent runs from <install>/bin/orvidel,
// joins the control channel of a test server that offers a newer version, and is sent the update event.
// It downloads the archive (the newer build packed by GNU tar) and its signature (made by the real
// minisign with the key the agent trusts), installs it, reports "Agent updated successfully, restarting",
// and replaces itself under the same process id by the new file, which joins again with the new version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "api_front.h"
#include "base/semver.h"
#include "rt.h"
#include "support/phx_server.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;
using t::PhxJson;
using ::testing::HasSubstr;
using ::testing::Not;

bool SameBytes(const std::string& a, const std::string& b) {
  return t::Run({"cmp", "-s", a, b}).status == 0;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The offered version is also printed on standard output, undated, when it is recorded.
std::string WithoutOfferLines(const std::string& out) {
  std::string log;
  for (const std::string& l : Lines(out)) {
    if (l == std::string("Setting update version ") + NEXT_VERSION) continue;
    log += l + "\n";
  }
  return log;
}

std::string Report(Process& p) {
  p.WaitForOutput("\n[nothing]", 500ms);
  return p.out() + p.err();
}

class ServerOrderedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::Exists(t::ProgramPath()) || !t::Exists(next)) GTEST_SKIP() << "the programs are not built";
    for (const char* tool : {"minisign", "tar", "cmp"})
      if (!t::HaveCommand(tool)) GTEST_SKIP() << "no " << tool;
    if (!t::ProgramTrustsSigningKey())
      GTEST_SKIP() << "the program does not check updates with the key of " << t::UpdateSigningKey();
    if (!base::SemVer::Parse(NEXT_VERSION)->GreaterThan(*base::SemVer::Parse(Version())))
      GTEST_SKIP() << "this build's version is not older than " << NEXT_VERSION;
    fs::create_directories(inst + "/bin");
    fs::create_directories(tmp / "stage/bin");
    fs::create_directories(tmp / "tmp");
    fs::copy_file(t::ProgramPath(), exe);
    ::chmod(exe.c_str(), 0755);
    script.join_response = {{"id", 7}, {"agent_version", NEXT_VERSION}};
    server.SetScript(script);
  }

  // The update as its maker would publish it: the staged bin/ packed by GNU tar, signed by minisign.
  void Publish() {
    const std::string archive = tmp / "orvidel.tar.gz";
    t::RunOptions slow;
    slow.timeout = 120s;
    auto packed = t::Run({"tar", "--format=gnu", "-czf", archive, "-C", tmp / "stage", "bin"}, slow);
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto signed_ =
        t::Run({"minisign", "-S", "-s", t::UpdateSigningKey(), "-m", archive, "-x", archive + ".minisig",
                "-t", std::string("timestamp:1700000000 version:") + NEXT_VERSION});
    ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
    front.ServeFile("/orvidel/linux/x86/tar", "orvidel.tar.gz", t::ReadFile(archive));
    front.ServeFile("/orvidel/linux/x86/tar/minisign", "orvidel.tar.gz.minisig",
                    t::ReadFile(archive + ".minisig"));
  }

  // The installed agent, running and joined to the channel, once the server knows that it can update. The
  // program starts its parts before its status becomes Running, so the join may come first: its can_update
  // is then false, and the status push "Running" that follows the status change tells the server the rest.
  // An update ordered before either would find the agent still starting.
  std::unique_ptr<Process> StartInstalled() {
    SpawnOptions o;
    o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + tmp / "tmp"};
    auto p = std::make_unique<Process>(
        exe,
        std::vector<std::string>{"--install-dir", inst, "--listen-port", std::to_string(FreeLoopbackPort()),
                                 "--server-url", front.Address(), "--sec-code", "123456"},
        o);
    EXPECT_TRUE(p->WaitForOutput("status change: Starting -> Running\n")) << Report(*p);
    first = server.WaitConnection(0, 30s);
    EXPECT_TRUE(first && first->WaitEvent("phx_join", 30s)) << Report(*p);
    auto canUpdate = first ? first->WaitEvent("can_update", 30s) : std::nullopt;
    EXPECT_TRUE(canUpdate) << Report(*p);
    if (!canUpdate) return p;
    joinedRunning = canUpdate->payload == true;
    if (!joinedRunning) {
      EXPECT_EQ(canUpdate->payload, false);
      auto running = first->WaitFrame(
          [](const t::PhxFrame& f) {
            return f.decoded && f.event == "update_status" && f.payload == "Running";
          },
          30s);
      EXPECT_TRUE(running) << "a join before Running, and no status push after it\n" << Report(*p);
    }
    return p;
  }

  // The agent's line for the join's can_update.
  std::string CanUpdateLine() const {
    return std::string("[agent] Can update: ") + (joinedRunning ? "true" : "false");
  }

  const std::string next = t::NextProgramPath();
  t::TempDir tmp;
  const std::string inst = tmp / "install";
  const std::string exe = inst + "/bin/orvidel";
  t::PhxServer server;
  t::PhxScript script;
  ApiFront front{server.port(), "aa.bb.cccccccccccccccccccccccccccccccccccccccc"};
  std::shared_ptr<t::PhxConnection> first;
  // Whether the program's status was Running when the first join's reply was taken.
  bool joinedRunning = false;
};

TEST_F(ServerOrderedUpdate, TheNewVersionIsInstalledAndRunsUnderTheSamePid) {
  fs::copy_file(next, tmp / "stage/bin/orvidel");
  ::chmod((tmp / "stage/bin/orvidel").c_str(), 0755);
  Publish();
  auto started = StartInstalled();
  ASSERT_TRUE(first);
  Process& p = *started;
  const std::string pid = std::to_string(p.pid());
  const std::string store = t::ReadFile(inst + "/data/orvidel.db");

  first->Push("agent:control", "update", PhxJson::object());
  auto note = first->WaitEvent("notification", 120s);
  ASSERT_TRUE(note) << Report(p);
  EXPECT_EQ(note->payload, (PhxJson{{"message", "Agent updated successfully, restarting"}}));

  // The new image starts from scratch and joins again, as the new version.
  std::shared_ptr<t::PhxConnection> again;
  orvidel::testing::Eventually([&] { return (again = server.WaitConnection(1, 200ms)) || !p.Alive(); }, 120s,
                               0ms);
  ASSERT_TRUE(again) << Report(p);
  auto join = again->WaitEvent("phx_join", 60s);
  ASSERT_TRUE(join) << Report(p);
  EXPECT_EQ(join->payload.value("version", ""), NEXT_VERSION);
  auto canUpdateAgain = again->WaitEvent("can_update", 30s);
  ASSERT_TRUE(canUpdateAgain) << Report(p);
  EXPECT_EQ(canUpdateAgain->payload, false);

  ASSERT_TRUE(p.Alive()) << "the process ended instead of replacing itself";
  EXPECT_TRUE(MapsFile(p.pid(), Inode(exe))) << "the new file is not the program image";
  EXPECT_FALSE(MapsFile(p.pid(), Inode(exe + ".update-backup"))) << "the old image is still there";
  // Under an emulator /proc/<pid>/exe names the emulator, not the program.
  if (!t::ProgramEmulated()) {
    char target[4096] = {};
    ASSERT_GT(::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, exe);
    EXPECT_EQ(Inode("/proc/" + pid + "/exe"), Inode(exe));
  }
  EXPECT_TRUE(SameBytes(exe, next));
  EXPECT_TRUE(SameBytes(exe + ".update-backup", t::ProgramPath()));
  EXPECT_TRUE(fs::is_empty(tmp / "tmp")) << "the temporary directory was left behind";

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.out() << p.err();
  const std::string old = Version();
  ExpectInOrder(ParseProgramLog(WithoutOfferLines(p.out())).lines,
                {
                    "[main] Kestrovan Agent " + old + " started",
                    CanUpdateLine(),
                    "[agent] Got update command",
                    "[main] Kestrovan Agent " + old + " updating to " + NEXT_VERSION,
                    "[main] Kestrovan Agent status change: Running -> Updating",
                    "[main] Downloading and installing update " + std::string(NEXT_VERSION),
                    "[main] Validated update files, file is version " + std::string(NEXT_VERSION),
                    "[main] Extracting 'bin/orvidel' to '" + exe + "'",
                    "[main] Renaming existing file " + exe + " to " + exe + ".update-backup",
                    "[main] Kestrovan Agent " + old + " updated",
                    "[agent] Updated agent successfully",
                    "[agent] Notification response: ok",
                    "[agent] Restarting",
                    "[main] Kestrovan Agent " + old + " restarting",
                    "[main] Kestrovan Agent status change: Updating -> Restarting",
                    "[main] Kestrovan Agent " + std::string(NEXT_VERSION) + " started",
                    "[main] Starting Service PID:" + pid + " OS:linux ARCH:" + t::ProgramArch() +
                        " PLATFORM:" + PlatformIn(p.out()) + " EUID:" + std::to_string(::geteuid()),
                    "[agent] Can update: false",
                    "[main] Kestrovan Agent " + std::string(NEXT_VERSION) + " stopped",
                });
  EXPECT_THAT(p.out(), Not(HasSubstr("Error updating agent")));
  // The registration is untouched: the new image verifies the token the old one fetched and stored.
  EXPECT_EQ(front.Requests(),
            (std::vector<std::string>{"POST /api/agent/token", "POST /api/agent/verify",
                                      "GET /orvidel/linux/x86/tar", "GET /orvidel/linux/x86/tar/minisign",
                                      "POST /api/agent/verify"}));
  EXPECT_TRUE(t::Exists(inst + "/data/orvidel.db"));
  EXPECT_FALSE(store.empty());
}

// The address space the process has in use (VmSize of /proc/<pid>/status), in bytes; -1 when it is gone.
int64_t AddressSpace(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
  return -1;
}

// An archive far larger than the address space the running agent has left: the update reads it through
// buffers of a fixed size, so it fails only because its signature names another version than the offered
// one, and it fails cleanly: the failure goes to the server, the status goes back to Running, and the
// temporary directory with the download is gone.
TEST_F(ServerOrderedUpdate, AnArchiveLargerThanTheFreeAddressSpaceFailsCleanly) {
  // An emulator's address space is its own, not the program's, and it runs the download many times slower.
  if (t::ProgramEmulated()) GTEST_SKIP() << "the program runs under an emulator";
  // The headroom leaves room for the threads and buffers of the update, not for the archive.
  constexpr int64_t kArchive = int64_t{160} << 20, kHeadroom = int64_t{80} << 20;
  const std::string archive = tmp / "large.tar.gz";
  t::WriteFile(archive, "");
  fs::resize_file(archive, static_cast<std::uintmax_t>(kArchive));
  t::RunOptions slow;
  slow.timeout = 120s;
  auto signed_ = t::Run({"minisign", "-S", "-s", t::UpdateSigningKey(), "-m", archive, "-x",
                         archive + ".minisig", "-t", "version:99.0.1"},
                        slow);
  ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
  ASSERT_NE(std::string(NEXT_VERSION), "99.0.1");
  front.ServeFileFrom("/orvidel/linux/x86/tar", "orvidel.tar.gz", archive);
  front.ServeFile("/orvidel/linux/x86/tar/minisign", "orvidel.tar.gz.minisig",
                  t::ReadFile(archive + ".minisig"));
  auto started = StartInstalled();
  ASSERT_TRUE(first);
  Process& p = *started;

  const int64_t inUse = AddressSpace(p.pid());
  ASSERT_GT(inUse, 0);
  rlimit limit{static_cast<rlim_t>(inUse + kHeadroom), static_cast<rlim_t>(inUse + kHeadroom)};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

  first->Push("agent:control", "update", PhxJson::object());
  auto note = first->WaitEvent("notification", 120s);
  ASSERT_TRUE(note) << Report(p);
  EXPECT_EQ(note->payload, (PhxJson{{"message", std::string("downloaded update version 99.0.1 does not match "
                                                            "expected version ") +
                                                    NEXT_VERSION}}))
      << Report(p);
  auto status = [](const char* name) {
    return
        [name](const t::PhxFrame& f) { return f.decoded && f.event == "update_status" && f.payload == name; };
  };
  auto updating = first->WaitFrame(status("Updating"), 30s);
  ASSERT_TRUE(updating) << Report(p);
  auto running = first->WaitFrame(
      [&](const t::PhxFrame& f) { return f.at >= updating->at && status("Running")(f); }, 30s);
  EXPECT_TRUE(running) << Report(p);
  EXPECT_TRUE(fs::is_empty(tmp / "tmp")) << "the temporary directory was left behind";
  EXPECT_TRUE(SameBytes(exe, t::ProgramPath()));
  ASSERT_TRUE(p.Alive()) << Report(p);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.out() << p.err();
  EXPECT_THAT(p.out(), HasSubstr("status change: Updating -> Running"));
}

// A validly signed build that cannot start (here one without execute bits): the update checks the program
// that the restart would run before it reports success, so the agent reports the failure instead, puts its
// own program back and goes on with its version; a restart never runs into the broken file.
TEST_F(ServerOrderedUpdate, ABuildThatCannotStartIsRolledBackAndTheAgentStaysOnItsVersion) {
  t::WriteFile(tmp / "stage/bin/orvidel", "#!/bin/sh\necho 'Kestrovan Agent " NEXT_VERSION "'\n", 0644);
  Publish();
  auto started = StartInstalled();
  ASSERT_TRUE(first);
  Process& p = *started;
  first->Push("agent:control", "update", PhxJson::object());
  auto note = first->WaitEvent("notification", 120s);
  ASSERT_TRUE(note) << Report(p);
  const std::string message = note->payload.value("message", "");
  // The C library reports the refused start itself; under an emulator the child's exit status says it.
  EXPECT_THAT(message, ::testing::AnyOf("error starting installed program: fork/exec " + exe +
                                            ": permission denied, installation rolled back",
                                        "error starting installed program: " + exe +
                                            " --version: exit status 127, installation rolled back"));
  auto running = first->WaitFrame(
      [](const t::PhxFrame& f) { return f.decoded && f.event == "update_status" && f.payload == "Running"; },
      30s);
  EXPECT_TRUE(running) << Report(p);
  EXPECT_TRUE(p.Alive());
  EXPECT_TRUE(SameBytes(exe, t::ProgramPath()));
  EXPECT_FALSE(t::Exists(exe + ".update-backup"));
  EXPECT_EQ(t::FileMode(exe), 0755);

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.out() << p.err();
  EXPECT_EQ(server.ConnectionCount(), 1) << "the agent restarted";
  ExpectInOrder(
      ParseProgramLog(WithoutOfferLines(p.out())).lines,
      {
          "[agent] Got update command",
          "[main] Kestrovan Agent status change: Running -> Updating",
          "[main] Renaming existing file " + exe + " to " + exe + ".update-backup",
          "[main] Error installing update: " + message.substr(0, message.rfind(", installation rolled back")),
          "[main] Rolling back installed files",
          "[main] Restoring backup file " + exe + ".update-backup to " + exe,
          "[main] Error updating agent: " + message,
          "[main] Kestrovan Agent status change: Updating -> Running",
          "[agent] Error updating agent: " + message,
          "[main] Kestrovan Agent " + Version() + " stopped",
      });
  EXPECT_THAT(p.out(), Not(HasSubstr("Agent updated successfully")));
}

}  // namespace
}  // namespace orvidel::rt
