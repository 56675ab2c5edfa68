#pragma once

// Helpers for running the built agent (and the restart probe) as a child whose output is read while it runs,
// so that signals and commands can be sent between its steps. Every wait has a limit.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orvidel::rt {

using namespace std::chrono_literals;

struct SpawnOptions {
  std::vector<std::string> env;  // the whole environment, KEY=VALUE
  std::optional<int> umask;
  // argv[0] as given to the program; the path when empty.
  std::string argv0;
  // Starts the program with SIGTERM blocked and already pending, as when the signal arrives while a
  // running agent replaces itself.
  bool term_pending = false;
};

class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads both outputs until standard output holds the text (at or after the offset `from`, a size that
  // out() had earlier). False when the output ends, the process exits or the limit passes first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = 30s, std::size_t from = 0);
  void Send(const std::string& input);
  void Signal(int sig);
  // True while the process has not exited.
  bool Alive();
  // Waits for the exit, reading the outputs meanwhile; after the limit the process is killed and -1
  // returned. Otherwise the exit status, or 128 + the signal that ended it.
  int Wait(std::chrono::milliseconds limit = 30s);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::chrono::steady_clock::duration Lifetime() const { return ended_ - started_; }

 private:
  // Reads what is there, waiting at most wait; false when both outputs have ended.
  bool Pump(std::chrono::milliseconds wait);
  bool Reap(bool block);
  void Drain();

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  int status_ = -1;
  std::string out_, err_;
  std::chrono::steady_clock::time_point started_, ended_;
};

// Whether the process has the file with this inode mapped, as it has its program image. Unlike
// /proc/<pid>/exe this also holds when an emulator runs the program (qemu's user mode through
// binfmt_misc), since /proc/<pid>/exe then names the emulator.
bool MapsFile(pid_t pid, ino_t inode);

// The number of threads of a process (Threads of /proc/<pid>/status), or -1 when it is gone.
int Threads(pid_t pid);

// A loopback port that was free a moment ago, for the console of a test run.
int FreeLoopbackPort();

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// The program-log lines of one run, with the date and time checked and taken off ("" for the settings
// table's undated rows, which are kept in table_rows). The status record's own undated lines about updates
// are left out; any other undated line fails the current test.
struct ProgramLog {
  std::vector<std::string> lines;       // dated lines, without the date
  std::vector<std::string> table_rows;  // the settings table after "[main] Configuration:"
};
ProgramLog ParseProgramLog(const std::string& text);

// Fails the current test unless the lines hold the expected ones in this order (others may come between).
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);

// The entries after the first `from` (none when there are no more), as the requests a server received
// since an earlier count of them.
template <class T>
std::vector<T> Since(const std::vector<T>& all, std::size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// Whether the requests a server received are the expected ones in this order, each received once or more in
// a row: a token request or a verification that fails or times out is sent again by design, so how often
// one was sent is not the behaviour under test, on a slow machine least of all.
::testing::AssertionResult SentInOrder(const std::vector<std::string>& requests,
                                       const std::vector<std::string>& expected);

// The platform named by the first start-up line in a program log ("" when there is none).
std::string PlatformIn(const std::string& log);

// The version text the program under test prints.
std::string Version();

}  // namespace orvidel::rt
