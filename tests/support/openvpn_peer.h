#pragma once

// The server end of a real OpenVPN pair for tests: OpenVPN in peer-to-peer TLS mode with a null device,
// listening on 127.0.0.1 (UDP), with a test CA and two P-256 leaves made by openssl. What a Kestrovan
// Server would hand the agent comes from ClientConfig. Run it where the ports are the test's own (see
// netns.h): the agent's management port is fixed.

#include <cstdint>
#include <memory>
#include <string>

#include "support/net_peers.h"

namespace orvidel::testing {

class OpenVPNPeer {
 public:
  // Makes the certificates in dir and starts the server on the port; its output goes to dir/server.log.
  // A failure to make them fails the calling test.
  OpenVPNPeer(const std::string& dir, uint16_t port);
  OpenVPNPeer(const OpenVPNPeer&) = delete;
  OpenVPNPeer& operator=(const OpenVPNPeer&) = delete;

  uint16_t port() const { return port_; }
  // The client's configuration, naming its leaf and the CA by path. Its own remote is wrong on purpose: the
  // agent's --remote and --rport (from OpenvpnHost and OpenvpnPort) must be what takes the client here.
  std::string ClientConfig() const;
  // What the server wrote so far.
  std::string Log() const;

 private:
  std::string dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace orvidel::testing
