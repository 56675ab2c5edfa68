/*
 * Builds a client TLS context that requires TLS 1.2 or later and verifies the peer, then loads
 * trusted roots into it. Roots come from the first bundle file that loads, taken from
 * SSL_CERT_FILE or a fixed list, plus every directory that exists in SSL_CERT_DIR or a fixed list.
 * IsFile and IsDir check each path with stat first, so only existing regular files and directories
 * reach the loader. When neither a file nor a directory was accepted, the call fails instead of
 * returning a context.
 */
#include "net/asio_tsan.h"  // first: see there

#include "net/tls.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <vector>

#include "net/dialer.h"

namespace orvidel::net {

namespace {

bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext() {
  namespace ssl = boost::asio::ssl;
  std::shared_ptr<ssl::context> ctx;
  try {
    // Creating the context can throw; the failure is turned into an error result.
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return base::Error("tls: " + ErrorText(e.code()));
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);

  // A static build cannot rely on the library's compiled-in directory (Debian's is /usr/lib/ssl, which
  // other distributions lack), so the places are searched here.
  std::vector<std::string> files;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    files.push_back(f);
  } else {
    files = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
             "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
             "/etc/ssl/cert.pem"};
  }
  std::vector<std::string> dirs;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    std::string all = d;
    std::size_t start = 0;
    // Empty segments are skipped, so "a::b" gives "a" and "b", and a trailing colon adds nothing.
    while (start <= all.size()) {
      std::size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      if (colon > start) dirs.push_back(all.substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  }

  bool found = false;
  // Only the first file that loads counts; a file that fails to load just moves the search on to
  // the next one.
  for (const auto& f : files) {
    if (!IsFile(f)) continue;
    boost::system::error_code ec;
    ctx->load_verify_file(f, ec);
    if (!ec) {
      found = true;
      break;
    }
  }
  // Unlike the files, every directory that loads is added, and any one of them is enough to mark
  // roots as found.
  for (const auto& d : dirs) {
    if (!IsDir(d)) continue;
    boost::system::error_code ec;
    ctx->add_verify_path(d, ec);
    if (!ec) found = true;
  }
  if (!found) return base::Error("tls: no trusted root certificates found");
  return ctx;
}

}  // namespace orvidel::net
