// A stand-in for the agent around the real process replacement. Each image reports itself on one line:
//
//   image <n> pid=<pid> ino=<inode of the running file> argv=<arguments joined by '|'> fds=<open descriptors>
//
// The first image (n = 0) then opens what a running agent holds (a locked file, a listening socket, a
// pipe), all without close-on-exec, and reports "holding fds=...". A later image reports whether the lock
// file is free. Commands on standard input, one a line: "restart" replaces the process (the next image
// has n + 1 in its environment); on failure it prints "restart failed: <error>" and whether the held
// descriptors still work. "exit" (or the end of the input) ends the process with status 0.
//
// Usage: restart_probe <lock file> [anything else, kept across images]

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exit.h"
#include "base/file.h"
#include "config/config.h"
#include "process.h"

namespace {

void Say(const std::string& line) {
  (void)orvidel::base::WriteAll(1, line + "\n");
}

std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != self) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

struct Held {
  int file = -1, sock = -1, pipe_r = -1, pipe_w = -1;
};

Held Hold(const std::string& lock_path) {
  Held h;
  h.file = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  if (h.file < 0 || ::flock(h.file, LOCK_EX | LOCK_NB) != 0) Say("cannot lock " + lock_path);
  h.sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(h.sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(h.sock, 1) != 0) {
    Say("cannot listen on loopback");
  }
  int p[2];
  if (::pipe(p) == 0) {
    h.pipe_r = p[0];
    h.pipe_w = p[1];
  }
  return h;
}

bool StillWorks(const Held& h) {
  struct stat st;
  char c = 0;
  return ::fstat(h.file, &st) == 0 && ::listen(h.sock, 1) == 0 && ::write(h.pipe_w, "x", 1) == 1 &&
         ::read(h.pipe_r, &c, 1) == 1 && c == 'x';
}

bool ReadLine(std::string& line) {
  line.clear();
  // One byte at a time: nothing of the next command may be read ahead and lost with the image.
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace

int main(int argc, char** argv) {
  orvidel::RecordExecutable();
  orvidel::config::ProcessStart(argc, argv);
  if (argc < 2) {
    Say("usage: restart_probe <lock file> ...");
    return 2;
  }
  const char* round_env = std::getenv("PROBE_IMAGE");
  int round = round_env ? std::atoi(round_env) : 0;

  std::string args;
  for (int i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
  struct stat self;
  std::string ino = ::stat("/proc/self/exe", &self) == 0 ? std::to_string(self.st_ino) : "?";
  Say("image " + std::to_string(round) + " pid=" + std::to_string(::getpid()) + " ino=" + ino +
      " argv=" + args + " fds=" + OpenDescriptors());

  Held held;
  if (round == 0) {
    held = Hold(argv[1]);
    Say("holding fds=" + OpenDescriptors());
  } else {
    int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    Say(std::string("lock ") + (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "held"));
  }

  for (std::string cmd; ReadLine(cmd);) {
    if (cmd == "restart") {
      ::setenv("PROBE_IMAGE", std::to_string(round + 1).c_str(), 1);
      orvidel::base::Error err = orvidel::RestartProcess();
      ::setenv("PROBE_IMAGE", std::to_string(round).c_str(), 1);
      Say("restart failed: " + err.String());
      if (round == 0) Say(std::string("held descriptors ") + (StillWorks(held) ? "work" : "broken"));
    } else if (cmd == "exit") {
      break;
    }
  }
  orvidel::base::ExitProcess(0);
}
