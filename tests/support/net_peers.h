#pragma once

// Real network peers for tests, all on loopback: a free port, a child process that is killed at the end,
// tinyproxy (HTTP CONNECT and absolute-form, optional Basic credentials), microsocks (SOCKS5, optional
// user and password) and a test certificate authority made with openssl.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace orvidel::testing {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t FreePort();

// A TCP connection to 127.0.0.1:port (close-on-exec, blocking), with the receive buffer set first when
// rcvbuf > 0; its descriptor, or -1 when the connection is refused.
int DialLoopback(int port, int rcvbuf = 0);

// A loopback port that refuses every connection: bound, never listening, so nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True once something accepts TCP connections on 127.0.0.1:port, false after the limit.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A child process that is killed (SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// tinyproxy listening on 127.0.0.1; CONNECT reaches every port (its configuration names no ConnectPort).
class TinyProxy {
 public:
  // With a user, the proxy asks for Basic credentials.
  explicit TinyProxy(const std::string& user = "", const std::string& password = "");
  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ChildProcess> proc_;
};

// microsocks listening on 127.0.0.1.
class MicroSocks {
 public:
  explicit MicroSocks(const std::string& user = "", const std::string& password = "");
  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ChildProcess> proc_;
};

// A certificate authority and a server certificate signed by it, made with openssl in a temporary
// directory. The server certificate has keyUsage and extendedKeyUsage for a TLS server and the given
// subjectAltName (by default DNS:localhost,IP:127.0.0.1).
class TestCA {
 public:
  explicit TestCA(const std::string& subjectAltName = "DNS:localhost,IP:127.0.0.1");
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string caFile() const { return dir_ / "ca.pem"; }
  std::string certFile() const { return dir_ / "server.pem"; }
  std::string keyFile() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

// Sets an environment variable for the life of the object, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace orvidel::testing
