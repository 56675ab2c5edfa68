// The OpenVPN configuration file, the output logger and the process lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/log_capture.h"
#include "support/support.h"
#include "vpn/config_file.h"
#include "vpn/proc.h"
#include "vpn/vpn_logger.h"

using orvidel::base::Logger;
using orvidel::testing::FileMode;
using orvidel::testing::LogCapture;
using orvidel::testing::ReadFile;
using orvidel::testing::TempDir;
using orvidel::testing::WriteFile;
using namespace orvidel::vpn;

namespace {
// A failed stat leaves the record zeroed, so a path with no file yet reads as time zero, and the
// before-and-after comparison still works for cases that create the file.
struct timespec MTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}
}  // namespace

// Each case prepares the path, runs updateConfigFile once, and then checks four things: the
// changed flag, the error prefix, the content, and either an unchanged mtime or the expected file
// mode.
TEST(UpdateConfig, WritesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    // Creates whatever must exist before the call and returns the path to hand to
    // updateConfigFile.
    std::function<std::string(const TempDir&)> setup;  // gives the path
    std::string text;
    bool changed;
    const char* err;      // prefix of the failure, nullptr for none
    const char* content;  // expected content afterwards, nullptr: not checked
  } cases[] = {
      {"missing", [](const TempDir& d) { return d / "c.ovpn"; }, "remote a\n", true, nullptr, "remote a\n"},
      {"missing, empty text", [](const TempDir& d) { return d / "c.ovpn"; }, "", true, nullptr, ""},
      {"empty file counts as missing",
       [](const TempDir& d) {
         // An existing empty file with empty text still reports changed=true, so zero bytes on
         // disk are not taken as equal to an empty text.
         WriteFile(d / "c.ovpn", "", 0640);
         return d / "c.ovpn";
       },
       "", true, nullptr, ""},
      {"same bytes",
       [](const TempDir& d) {
         WriteFile(d / "c.ovpn", "remote a\n", 0640);
         return d / "c.ovpn";
       },
       "remote a\n", false, nullptr, "remote a\n"},
      {"one byte differs",
       [](const TempDir& d) {
         WriteFile(d / "c.ovpn", "remote a\n", 0640);
         return d / "c.ovpn";
       },
       "remote b\n", true, nullptr, "remote b\n"},
      {"shorter text truncates",
       [](const TempDir& d) {
         // The old content is longer than the new one, so the result equals the new text only if
         // the write truncates rather than overwriting in place.
         WriteFile(d / "c.ovpn", "remote a\nport 1\n", 0640);
         return d / "c.ovpn";
       },
       "remote a\n", true, nullptr, "remote a\n"},
      {"directory at the path",
       [](const TempDir& d) {
         ::mkdir((d / "c.ovpn").c_str(), 0755);
         // Reading a directory fails, so the call returns an error with the read prefix;
         // value_or(false) then matches changed=false.
         return d / "c.ovpn";
       },
       "x", false, "error reading existing config: read ", nullptr},
      {"parent missing", [](const TempDir& d) { return d / "no/c.ovpn"; }, "x", false,
       "error writing new config: open ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.setup(dir);
    // A negative FileMode marks a path that has no file yet, and the branch at the end relies on
    // this to choose the new-file check.
    struct timespec before = MTime(path);
    int modeBefore = FileMode(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a rewrite would show in the mtime
    auto r = updateConfigFile(path, c.text);
    // value_or(false) lets failing cases compare with changed=false without reading the value of
    // an error result.
    EXPECT_EQ(r.value_or(false), c.changed);
    if (c.err) {
      // rfind(prefix, 0) == 0 is a starts-with test; only the prefix is fixed because the rest
      // holds the system's error text.
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
      continue;
    }
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ReadFile(path), c.content);
    if (!c.changed) {
      struct timespec after = MTime(path);
      // Both seconds and nanoseconds are compared; after the 5 ms pause any rewrite, even one with
      // the same bytes, would move at least one of them.
      EXPECT_TRUE(after.tv_sec == before.tv_sec && after.tv_nsec == before.tv_nsec) << "file was rewritten";
    }
    // A new file gets 0600 (less the umask); an existing one keeps its mode.
    if (modeBefore < 0) {
      // Masking with ~0600 fails on any bit beyond owner read and write; a umask can only clear
      // bits, never add them.
      EXPECT_EQ(FileMode(path) & ~0600, 0);
    } else {
      // The file was created at 0640 by the setup, and replacing its content must leave that mode
      // as it is.
      EXPECT_EQ(FileMode(path), modeBefore);
    }
  }
}

// The expected lines show that blank lines and whitespace at the chunk's ends are dropped, while a
// blank line between two others stays; each line gets the "[VPN] " prefix.
TEST(VPNLogger, OneLinePerLineOfTheChunk) {
  struct Case {
    std::string chunk;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\n", {"[VPN] a", "[VPN] b"}},
      {"  ", {"[VPN] "}},
      {"x\r\ny", {"[VPN] x\r", "[VPN] y"}},
      {"\n\t2026-01-01 Initialization Sequence Completed\n\n",
       {"[VPN] 2026-01-01 Initialization Sequence Completed"}},
      {"a\n\nb", {"[VPN] a", "[VPN] ", "[VPN] b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    LogCapture log;
    VPNLogger out = NewVPNLogger(Logger(log));
    // Write reports the whole chunk as consumed even when parts of it are not logged, so a caller
    // never sees a short write.
    EXPECT_EQ(out.Write(c.chunk), c.chunk.size());
    // The capture splits on "\n" only, so the inner "\r" stays visible.
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

TEST(FindProcess, NameFromTheStatRecord) {
  auto self = FindProcess(::getpid());
  ASSERT_TRUE(self.ok()) << self.error().message();
  ASSERT_TRUE(self->has_value());
  // The stat record's name field holds at most 15 characters, so the invocation name is cut to
  // that length before comparing.
  EXPECT_EQ((*self)->name, std::string(program_invocation_short_name).substr(0, 15));

  // Ids that no process can have, or that kill(2) would take for a group, name nothing.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    // A missing process is an ok result with no value, kept apart from a failure to read the
    // process list.
    auto none = FindProcess(pid);
    ASSERT_TRUE(none.ok()) << pid;
    EXPECT_FALSE(none->has_value()) << pid;
  }
}

// A temporary directory laid out like the process list is passed as the second argument, so
// malformed records can be written by hand.
TEST(FindProcess, ProcessListFaults) {
  TempDir proc;
  auto entry = [&](const std::string& pid, const char* stat) {
    ::mkdir((proc / pid).c_str(), 0755);
    if (stat) WriteFile(proc / pid + "/stat", stat);
  };
  // The name is the text between the parentheses, so an embedded space is kept, giving "open vpn".
  entry("10", "10 (open vpn) S 1 10 10 0 -1");
  entry("11", "11 no parentheses here");
  entry("12", nullptr);  // entry without a stat record
  entry("13", "13 (a)b) S 1");

  auto spaced = FindProcess(10, proc.path());
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ((*spaced)->name, "open vpn");
  auto cut = FindProcess(13, proc.path());
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)->name, "a");  // up to the first ")"
  // A record with no parenthesised name (pid 11) and a directory with no stat file (pid 12) are
  // errors, not an absent process.
  EXPECT_FALSE(FindProcess(11, proc.path()).ok());
  EXPECT_FALSE(FindProcess(12, proc.path()).ok());
  // No directory at all for pid 14 is the plain not-found case: ok and empty.
  auto missing = FindProcess(14, proc.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(ProcessArguments, ReadsTheKernelsArgumentList) {
  TempDir proc;
  ::mkdir((proc / "20").c_str(), 0755);
  // The length 27 is needed because the const char* constructor would stop at the first NUL; 8
  // bytes for "openvpn\0", 9 for "--config\0" and 10 for "/a b.ovpn\0" make 27, and the expected
  // result shows that the trailing NUL adds no empty element.
  WriteFile(proc / "20/cmdline", std::string("openvpn\0--config\0/a b.ovpn\0", 27));
  auto args = ProcessArguments(20, proc.path());
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_EQ(*args, (std::vector<std::string>{"openvpn", "--config", "/a b.ovpn"}));
  // Unlike FindProcess, a pid with no entry is an error here rather than an empty result.
  EXPECT_FALSE(ProcessArguments(21, proc.path()).ok());

  // Without a root argument the real process list is read, and the test's own process always has
  // at least its program name.
  auto mine = ProcessArguments(::getpid());
  ASSERT_TRUE(mine.ok());
  EXPECT_FALSE(mine->empty());
}
