#include "support/openvpn_peer.h"

#include <gtest/gtest.h>

namespace orvidel::testing {

OpenVPNPeer::OpenVPNPeer(const std::string& dir, uint16_t port) : dir_(dir), port_(port) {
  // Without their key usages OpenVPN refuses the server ("VERIFY KU ERROR").
  const std::string script = R"(set -e
cd "$1"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
openssl req -x509 -new -key ca.key -subj /CN=orvidel-test-ca -days 2 -out ca.crt \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
for n in server client; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key
  openssl req -new -key $n.key -subj /CN=$n -out $n.csr
  eku=serverAuth; [ $n = client ] && eku=clientAuth
  printf 'keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' $eku > $n.ext
  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out $n.crt -extfile $n.ext
done
)";
  RunResult r = Run({"sh", "-c", script, "sh", dir_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // It drops a peer that went silent after a few seconds, so that a restarted client is taken in again;
  // the silence it waits for is long enough that a slow handshake on a busy machine is never cut off.
  WriteFile(dir_ + "/server.conf",
            "dev null\nproto udp\nlocal 127.0.0.1\nlport " + std::to_string(port_) +
                "\ntls-server\ndh none\nca " + dir_ + "/ca.crt\ncert " + dir_ + "/server.crt\nkey " + dir_ +
                "/server.key\nping 1\nping-restart 6\nfloat\nifconfig 10.8.0.1 10.8.0.2\nifconfig-noexec\n");
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c", "exec openvpn --config \"$1\" > \"$2\" 2>&1", "sh",
                               dir_ + "/server.conf", dir_ + "/server.log"});
}

std::string OpenVPNPeer::ClientConfig() const {
  // A handshake that the server ignored (it still holds a peer that was killed) is tried again after a few
  // seconds instead of a minute.
  return "dev null\nproto udp\nnobind\ntls-client\nremote 127.0.0.2 1\nremote-cert-tls server\nca " + dir_ +
         "/ca.crt\ncert " + dir_ + "/client.crt\nkey " + dir_ +
         "/client.key\nping 1\nhand-window 8\nifconfig 10.8.0.2 10.8.0.1\nifconfig-noexec\n";
}

std::string OpenVPNPeer::Log() const {
  try {
    return ReadFile(dir_ + "/server.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace orvidel::testing
