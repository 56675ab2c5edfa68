/*
 * Builds a scratch system tree under a temporary root and runs DetectPlatform and
 * DetectInteractive against it through a SystemView. The view holds three values: the root, a
 * search path and a parent process id. Platform cases show systemd signs winning over Upstart, and
 * a system with no recognized sign falling back to unix-systemv. Interactive cases depend on
 * process 1's cgroup file, container markers in it, and the parent's stat entry.
 */
#include "service/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/support.h"

using orvidel::service::DetectInteractive;
using orvidel::service::DetectPlatform;
using orvidel::service::SystemView;
using orvidel::testing::TempDir;

namespace {

// A scratch system: files by their path below the root (a trailing slash makes a directory), with a mode.
struct File {
  std::string content;
  // The mode applies only to files; 0644 leaves a file not executable.
  int mode = 0644;
};
using Tree = std::map<std::string, File>;

// Builds a tree where a path ending in a slash becomes a directory. Any other path has its parent
// directories created, is written, and then gets its mode set with chmod.
void Build(const TempDir& root, const Tree& tree) {
  for (const auto& [path, f] : tree) {
    std::filesystem::path p = root.path() + "/" + path;
    // A slash-ended entry such as "proc/1/comm/" puts a directory where a file is read, which is
    // how the unreadable cases are made.
    if (path.back() == '/') {
      std::filesystem::create_directories(p);
      continue;
    }
    std::filesystem::create_directories(p.parent_path());
    orvidel::testing::WriteFile(p, f.content, f.mode);
    ::chmod(p.c_str(), static_cast<mode_t>(f.mode));
  }
}

const File kUpstartInitctl{"#!/bin/sh\necho 'initctl (upstart 1.12.1)'\n", 0755};

}  // namespace

// Each case builds its own tree and search path and expects one platform name.
TEST(Detect, PlatformInOrderOfPrecedence) {
  struct Case {
    const char* name;
    Tree tree;
    bool openrc_on_path;
    const char* want;
  } cases[] = {
      {"systemd run directory wins over upstart",
       {{"run/systemd/system/", {}}, {"sbin/upstart-udev-bridge", {"", 0755}}},
       false,
       "linux-systemd"},
      {"process 1 named systemd", {{"proc/1/comm", {" systemd\r\n"}}}, false, "linux-systemd"},
      {"process 1 named otherwise", {{"proc/1/comm", {"init\n"}}}, false, "unix-systemv"},
      {"process 1 name unreadable", {{"proc/1/comm/", {}}}, false, "unix-systemv"},
      {"upstart bridge", {{"sbin/upstart-udev-bridge", {"", 0755}}}, false, "linux-upstart"},
      {"initctl says upstart", {{"sbin/initctl", kUpstartInitctl}}, false, "linux-upstart"},
      {"initctl of something else",
       {{"sbin/initctl", {"#!/bin/sh\necho 'initctl 2.0'\n", 0755}}},
       false,
       "unix-systemv"},
      {"initctl says upstart but fails",
       {{"sbin/initctl", {"#!/bin/sh\necho 'initctl (upstart 1.12.1)'\nexit 1\n", 0755}}},
       false,
       "unix-systemv"},
      {"openrc-init on the search path", {}, true, "linux-openrc"},
      {"inittab of openrc",
       {{"etc/inittab", {"id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n"}}},
       false,
       "linux-openrc"},
      {"inittab of sysvinit", {{"etc/inittab", {"si::sysinit:/etc/init.d/rcS\n"}}}, false, "unix-systemv"},
      {"inittab of openrc after a line ended by CR LF",
       {{"etc/inittab", {"x:1:y\r\n::sysinit:/sbin/openrc sysinit\r\n"}}},
       false,
       "linux-openrc"},
      {"inittab with openrc only after the sysinit line",
       {{"etc/inittab", {"::sysinit:/etc/init.d/rcS\n# openrc sysinit\n"}}},
       false,
       "unix-systemv"},
      {"inittab with the sysinit line broken by a carriage return",
       {{"etc/inittab", {"::sysinit:/sbin/openrc\rsysinit\n"}}},
       false,
       "unix-systemv"},
      {"nothing at all", {}, false, "unix-systemv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, bin;
    Build(root, c.tree);
    // A non-executable openrc-init earlier on the path never counts.
    TempDir plain;
    orvidel::testing::WriteFile(plain / "openrc-init", "", 0644);
    if (c.openrc_on_path) orvidel::testing::WriteFile(bin / "openrc-init", "#!/bin/sh\n", 0755);
    // The plain directory comes first on the search path, so its non-executable openrc-init is
    // found before the real one.
    SystemView v{root.path(), plain.path() + ":" + bin.path(), 4242};
    EXPECT_EQ(DetectPlatform(v), c.want);
  }
}

// Without process 1's cgroup file the answer is false. A parent of 1 is false unless a docker or
// lxc marker appears within the first six cgroup lines. A parent named systemd is false. A parent
// whose stat cannot be read counts as interactive.
TEST(Detect, InteractiveOnlyOutsideTheServiceManager) {
  // This holds five lines, so the line appended after it is the sixth.
  const std::string six = "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n";
  struct Case {
    const char* name;
    Tree tree;
    int64_t parent;
    bool want;
  } cases[] = {
      {"no cgroup file", {{"proc/77/stat", {"77 (bash) S 1"}}}, 77, false},
      {"terminal", {{"proc/1/cgroup", {"0::/\n"}}, {"proc/77/stat", {"77 (bash) S 1"}}}, 77, true},
      {"parent is process 1", {{"proc/1/cgroup", {"0::/\n"}}}, 1, false},
      {"parent named systemd",
       {{"proc/1/cgroup", {"0::/\n"}}, {"proc/77/stat", {"77 (systemd) S 1"}}},
       77,
       false},
      {"parent unreadable", {{"proc/1/cgroup", {"0::/\n"}}}, 77, true},
      {"docker on the sixth line, parent 1", {{"proc/1/cgroup", {six + "6:cpu:/docker/ab12\n"}}}, 1, true},
      {"lxc on the first line", {{"proc/1/cgroup", {"12:pids:/lxc/c1\n"}}}, 1, true},
      {"docker only on the seventh line", {{"proc/1/cgroup", {six + "6:x:/\n7:cpu:/docker/ab\n"}}}, 1, false},
      {"cgroup read fails", {{"proc/1/cgroup/", {}}}, 77, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Build(root, c.tree);
    // An empty search path: only the tree matters here.
    EXPECT_EQ(DetectInteractive(SystemView{root.path(), "", c.parent}), c.want);
  }
}
