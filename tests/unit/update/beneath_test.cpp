#include "update/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/support.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;

// One tree for every case: top holds real directories, links that stay inside and links that lead out.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top + "/releases/1.1/bin");
    fs::create_directories(top + "/a/b");
    fs::create_directories(tmp / "outside/sub");
    t::WriteFile(top + "/file", "x");
    fs::create_directory_symlink("releases/1.1/bin", top + "/bin");
    fs::create_directory_symlink("bin", top + "/bin-again");
    fs::create_directory_symlink("../releases", top + "/a/up");
    fs::create_directory_symlink("../../releases/./1.1", top + "/a/b/deep");
    fs::create_directory_symlink("../outside", top + "/out");
    fs::create_directory_symlink("../../outside", top + "/a/out");
    fs::create_directory_symlink(top + "/releases", top + "/absolute");
    fs::create_directory_symlink("missing", top + "/dangling");
    fs::create_directory_symlink("loop-b", top + "/loop-a");
    fs::create_directory_symlink("loop-a", top + "/loop-b");
    fs::create_directory_symlink("file", top + "/to-file");
    fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { ::close(fd); }

  t::TempDir tmp;
  const std::string top = tmp / "top";
  int fd = -1;
};

ino_t InodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Beneath, LinksAreFollowedWhileTheyStayBelowTheTopAndRefusedWhenTheyLeadOut) {
  struct Case {
    const char* rel;
    const char* lands;  // below top; empty when refused
    int err;
  } cases[] = {
      {"", ".", 0},
      {".", ".", 0},
      {"a/b", "a/b", 0},
      {"a//b/.", "a/b", 0},
      {"a/b/..", "a", 0},
      {"bin", "releases/1.1/bin", 0},
      {"bin-again", "releases/1.1/bin", 0},
      {"a/up/1.1", "releases/1.1", 0},
      {"a/b/deep/bin", "releases/1.1/bin", 0},
      {"bin/../..", "releases", 0},  // ".." after a link steps out of where the link led
      {"..", "", ELOOP},
      {"a/../..", "", ELOOP},
      {"bin/../../../..", "", ELOOP},
      {"out", "", ELOOP},
      {"out/sub", "", ELOOP},
      {"a/out", "", ELOOP},
      {"absolute", "", ELOOP},  // even though it names a directory below top
      {"loop-a", "", ELOOP},
      {"dangling", "", ENOENT},
      {"missing/x", "", ENOENT},
      {"file", "", ENOTDIR},
      {"file/x", "", ENOTDIR},
      {"to-file", "", ENOTDIR},
  };
  for (Resolver how : {Resolver::kKernel, Resolver::kOwn}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (how == Resolver::kOwn ? " (our walk)" : " (kernel)"));
      OpenedDir d = OpenDirBeneath(fd, c.rel, how);
      EXPECT_EQ(d.err, c.err) << std::strerror(d.err);
      EXPECT_EQ(d.fd.ok(), c.err == 0);
      if (d.fd.ok()) {
        EXPECT_EQ(InodeOf(d.fd.get()), InodeOf(top + "/" + c.lands));
        EXPECT_NE(d.fd.get(), fd);
        EXPECT_EQ(::fcntl(d.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      }
    }
  }
}

// Walking through a directory takes the right to search it, not to read it; only the directory opened
// at the end must be readable. Our walk asks no more than the kernel does, for an agent that runs as a
// user of its own (the test takes root's power over permissions away in a child of its own).
TEST_F(Beneath, PermissionsAreThoseOfAPathWalk) {
  fs::create_directories(top + "/search-only/inside");
  fs::create_directories(top + "/read-only/inside");
  fs::create_directory_symlink("search-only/inside", top + "/to-inside");
  ::chmod((top + "/search-only").c_str(), 0311);
  ::chmod((top + "/read-only").c_str(), 0555 & ~0111);
  struct Case {
    const char* rel;
    int err;
  } cases[] = {
      {"search-only/inside", 0},    {"to-inside", 0}, {"search-only", EACCES}, {"read-only", 0},
      {"read-only/inside", EACCES},
  };
  for (Resolver how : {Resolver::kKernel, Resolver::kOwn}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2] = {};
      if (::syscall(SYS_capget, &head, caps) == 0) {
        caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        (void)::syscall(SYS_capset, &head, caps);
      }
      std::string seen;
      for (const auto& c : cases) seen += std::to_string(OpenDirBeneath(fd, c.rel, how).err) + " ";
      (void)!::write(out[1], seen.data(), seen.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    std::string want;
    for (const auto& c : cases) want += std::to_string(c.err) + " ";
    EXPECT_EQ(seen, want) << (how == Resolver::kOwn ? "our walk" : "kernel");
  }
  ::chmod((top + "/search-only").c_str(), 0755);
  ::chmod((top + "/read-only").c_str(), 0755);
}

}  // namespace
}  // namespace orvidel::update
