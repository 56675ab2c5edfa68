#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Small helpers shared by the tests: temporary directories, files, and running a program with a time limit.
namespace orvidel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents, int mode = 0644);
bool Exists(const std::string& path);
// The permission bits of a file (st_mode & 07777).
int FileMode(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::map<std::string, std::string>> env;  // the whole environment; unset keeps ours
  std::string cwd;
  std::string input;
  std::chrono::milliseconds timeout{30000};
  std::optional<int> umask;
};

// Runs argv[0] (searched in PATH) with the arguments and collects its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The program under test: the executable that ORVIDEL_PROGRAM names (the 32-bit deliverable, say), else
// this tree's own build. A named file that is missing fails the calling test.
std::string ProgramPath();
// This tree's own build of the program, whatever the program under test is.
std::string NativeProgramPath();
// The architecture the program under test names in its log ("amd64", "386"), from its ELF header.
std::string ProgramArch();
// The version of the program under test: this tree's VERSION for its own build ("0.0.0" when empty); for
// another executable, what it prints for --version.
std::string ProgramVersion();
// Whether the program under test is a debug build, as it says itself: a debug build writes a dated build
// line ("... Build Version 1.1.0-dev Debug(true) Static(embed)") to standard error at every start.
bool ProgramDebug();
// The newer build of the program under test, which the self-update tests install: the same program with a
// newer version text, orvidel_next, which every build tree of this project leaves beside orvidel.
std::string NextProgramPath();
// The minisign secret key that signs the update archives of the self-update tests: the one that
// ORVIDEL_UPDATE_KEY names (the key that scripts/test.sh makes for the 32-bit deliverable's build),
// else the test key of tests/fixtures/update, which the debug and tsan presets build in.
std::string UpdateSigningKey();
// Whether the program under test checks updates with the public key of UpdateSigningKey(), the minisign
// .pub file beside it: the key's line is built into the executable as text. A key that ORVIDEL_UPDATE_KEY
// names and the program does not carry fails the calling test, since whoever named it said it would.
bool ProgramTrustsSigningKey();
// Whether the kernel runs the program under test through an emulator registered with binfmt_misc (qemu's
// user mode, say; see scripts/with-i386.sh) rather than itself. The emulator differs from a kernel in what
// a test can see from outside: /proc/<pid>/exe names the emulator, the signal mask in /proc/<pid>/status is
// the emulator's, and a spawn returns before the child runs its program (vfork becomes fork). Seen once per
// process: the program is started stopped at its first instruction and its /proc/<pid>/exe looked at;
// where tracing is not allowed, judged from the binfmt_misc entries that would match the program.
bool ProgramEmulated();
// The source tree.
std::string SourceDir();
// A file of tests/fixtures/update: the update archives, their signatures and the test keys, made with the
// real minisign and GNU tar by the script beside them.
std::string UpdateFixture(const std::string& name);

// The number of threads of this process now, from /proc. A thread is started and joined at the first call:
// ThreadSanitizer starts a thread of its own with the first one, which must not count as a test's.
int ThreadCount();

// The resident memory of a process in KiB (VmRSS of /proc/<pid>/status), or -1 when it is gone.
long ResidentKiB(pid_t pid);

// The peak resident memory of this process over a stretch of work: making the object resets the peak (by
// /proc/self/clear_refs) and notes the resident size; GrowthKiB is how far the peak has risen above it
// since. Freed memory may stay resident for a while under the sanitizers: work that is measured makes its
// large buffers in place rather than anew.
class PeakResident {
 public:
  PeakResident();
  long GrowthKiB() const;

 private:
  long start_;
};

// True when a command is on PATH.
bool HaveCommand(const std::string& name);

// The bounded wait of every test: asks the condition until it holds, at most for the time, pausing `every`
// between two questions; whether it came to hold. A wait whose peer can signal uses that signal instead
// (a condition variable, a future); this is for conditions that only polling can see.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::microseconds every = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace orvidel::testing
