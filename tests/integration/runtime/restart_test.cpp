// The replacement of a running process by a fresh run of its executable, as after an update: the file
// at the path taken at start runs, even after the running file was moved aside, under the same process id
// and argument list, with none of the old image's descriptors. When nothing can run at that path the
// failure comes back and the process goes on as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "rt.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using ::testing::HasSubstr;

struct Image {
  int n = -1;
  pid_t pid = -1;
  ino_t ino = 0;
  std::string argv, fds;
};

// The report line of image n in the probe's output.
std::optional<Image> FindImage(const std::string& out, int n) {
  std::smatch m;
  std::regex re("(^|\n)image " + std::to_string(n) +
                " pid=([0-9]+) ino=([0-9]+) argv=([^\n]*) fds=([0-9,]*)\n");
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return Image{n, static_cast<pid_t>(std::stol(m[2])), static_cast<ino_t>(std::stoull(m[3])), m[4], m[5]};
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(RESTART_PROBE, exe);
    ::chmod(exe.c_str(), 0755);
  }

  // Starts the probe from its copy, with an argv[0] of its own and an argument with a blank.
  std::unique_ptr<Process> Start() {
    SpawnOptions o;
    o.env = {"PATH=/usr/bin:/bin"};
    o.argv0 = "kestrovan-agent";
    auto p = std::make_unique<Process>(exe, std::vector<std::string>{tmp / "held.lock", "two words"}, o);
    EXPECT_TRUE(p->WaitForOutput("holding fds=")) << p->out() << p->err();
    return p;
  }

  orvidel::testing::TempDir tmp;
  const std::string exe = tmp / "orvidel";
};

TEST_F(Restart, TheFileNowAtThePathRunsUnderTheSamePidWithTheSameArguments) {
  auto p = Start();
  auto first = FindImage(p->out(), 0);
  ASSERT_TRUE(first) << p->out();
  EXPECT_EQ(first->pid, p->pid());
  EXPECT_EQ(first->argv, "kestrovan-agent|" + tmp / "held.lock" + "|two words");
  EXPECT_THAT(p->out(), ::testing::ContainsRegex("holding fds=0,1,2,[0-9]+,[0-9]+,[0-9]+,[0-9]+\n"));

  // What an update does: the running file moved aside, the new one put in its place.
  ASSERT_EQ(::rename(exe.c_str(), (exe + ".update-backup").c_str()), 0);
  std::filesystem::copy_file(RESTART_PROBE, exe);
  ::chmod(exe.c_str(), 0755);
  ASSERT_NE(Inode(exe), first->ino);
  ASSERT_EQ(Inode(exe + ".update-backup"), first->ino);

  p->Send("restart\n");
  ASSERT_TRUE(p->WaitForOutput("lock ")) << p->out() << p->err();
  auto second = FindImage(p->out(), 1);
  ASSERT_TRUE(second) << p->out();
  EXPECT_EQ(second->pid, p->pid());
  EXPECT_EQ(second->ino, Inode(exe));
  EXPECT_EQ(second->argv, first->argv);
  // Nothing of the old image is left, its file lock included.
  EXPECT_EQ(second->fds, "0,1,2");
  EXPECT_THAT(p->out(), HasSubstr("\nlock free\n"));
  EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("restart failed")));

  // The new image can replace itself again, from the same path.
  p->Send("restart\n");
  ASSERT_TRUE(p->WaitForOutput("image 2 ")) << p->out() << p->err();
  p->Send("exit\n");
  EXPECT_EQ(p->Wait(), 0) << p->out() << p->err();
}

TEST_F(Restart, WhenNothingCanRunAtThePathTheFailureComesBackAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& path) { ::unlink(path.c_str()); }, "no such file or directory"},
      {"not a program",
       [](const std::string& path) {
         ::unlink(path.c_str());
         orvidel::testing::WriteFile(path, "this is no program\n", 0755);
       },
       "exec format error"},
      {"not executable", [](const std::string& path) { ::chmod(path.c_str(), 0644); }, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!orvidel::testing::Exists(exe)) {
      std::filesystem::copy_file(RESTART_PROBE, exe);
      ::chmod(exe.c_str(), 0755);
    }
    auto p = Start();
    c.spoil(exe);
    p->Send("restart\n");
    ASSERT_TRUE(p->WaitForOutput("held descriptors ")) << p->out() << p->err();
    EXPECT_THAT(p->out(), HasSubstr("\nrestart failed: " + c.error + "\nheld descriptors work\n"));
    EXPECT_FALSE(FindImage(p->out(), 1)) << p->out();
    EXPECT_TRUE(p->Alive());
    p->Send("exit\n");
    EXPECT_EQ(p->Wait(), 0) << p->out() << p->err();
    ::unlink(exe.c_str());
  }
}

}  // namespace
}  // namespace orvidel::rt
