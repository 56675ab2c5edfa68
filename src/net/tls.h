#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvidel::net {

// A client TLS context that verifies the peer against the system's trusted roots: SSL_CERT_FILE and
// SSL_CERT_DIR when set, else the bundle files and certificate directories of the common distributions.
// The roots are looked up at every call, so a changed environment counts at the next connection. With no
// roots at all it fails: a connection is never made unverified.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext();

}  // namespace orvidel::net
