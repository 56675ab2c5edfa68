/*
 * Starts real loopback peers for tests: ports come from binding port 0 and reading back the
 * kernel's choice, and child programs are spawned with their standard streams on /dev/null. Each
 * peer constructor writes any configuration, starts its program and waits until the port accepts
 * connections. TestCA runs three openssl commands in order and keeps the first failure.
 */
#include "support/net_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvidel::testing {

// The socket holds its kernel-chosen port but never listens, so connections are refused while no
// one else can bind the port until the destructor closes it.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

// The socket is closed before returning, so another process may take the port before the caller
// binds it.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int DialLoopback(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect so the buffer size also counts for the window agreed in the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each probe opens and at once closes a connection, so the peer sees short empty connections while
// it starts.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  return Eventually(
      [port] {
        int fd = DialLoopback(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      limit, std::chrono::milliseconds(20));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask means signals blocked in the test process do not stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // On failure pid_ is -1, so pid() shows it and the destructor kills nothing.
  if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// Without tinyproxy the constructor returns with ok_ false; -d keeps it in the foreground, so the
// spawned pid is the proxy itself.
TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  if (!HaveCommand("tinyproxy")) return;
  port_ = FreePort();
  std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n" +
                     "LogLevel Critical\nLogFile \"" + (dir_ / "log") + "\"\nPidFile \"" + (dir_ / "pid") +
                     "\"\n" + "Allow 127.0.0.1\n";
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  WriteFile(dir_ / "tinyproxy.conf", conf);
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
  ok_ = proc_->pid() > 0 && WaitForPort(port_);
}

MicroSocks::MicroSocks(const std::string& user, const std::string& password) {
  if (!HaveCommand("microsocks")) return;
  port_ = FreePort();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  proc_ = std::make_unique<ChildProcess>(argv);
  ok_ = proc_->pid() > 0 && WaitForPort(port_);
}

TestCA::TestCA(const std::string& san) {
  auto run = [&](const std::vector<std::string>& argv) {
    // After a failed step the later commands are skipped; error_ names the failed subcommand with
    // its standard error.
    if (!error_.empty()) return;
    RunOptions opts;
    opts.cwd = dir_.path();
    opts.timeout = std::chrono::seconds(30);
    auto r = Run(argv, opts);
    if (r.status != 0) error_ = argv[1] + " failed: " + r.err;
  };
  WriteFile(dir_ / "server.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                san + "\n");
  // A self-signed CA with a P-256 key and no passphrase, valid two days; then a server key and
  // request, signed by the CA with server.ext.
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       "ca.key",
       "-out",
       "ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=orvidel test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
  ok_ = error_.empty();
}

// had_ tells the destructor whether to restore the old value or unset the variable; an existing
// empty value counts as set.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace orvidel::testing
