// A stand-in for OpenVPN that the manager can start, signal and watch. What it does is read from the file
// after "--config": "exit N" ends at once with status N, "ignore-signals" ignores SIGINT and SIGTERM;
// anything else waits for a signal. It never opens anything it keeps, so its descriptors stay as the
// manager left them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
  }
  std::string mode;
  if (!config.empty()) {
    int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) mode.assign(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
  }
  if (mode.rfind("exit ", 0) == 0) {
    const char msg[] = "stub exiting\n";
    (void)!::write(1, msg, sizeof msg - 1);
    return std::atoi(mode.c_str() + 5);
  }
  if (mode.rfind("ignore-signals", 0) == 0) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  const char msg[] = "stub running\n";
  (void)!::write(1, msg, sizeof msg - 1);
  for (;;) ::pause();
}
