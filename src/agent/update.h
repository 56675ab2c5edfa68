#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "build_info.h"
#include "net/dialer_fwd.h"
#include "net/http_client.h"

// Fetching the files of an update from the server: the archive and its signature, each named by the
// answer's Content-Disposition and written straight into a directory that the installer gives.
namespace orvidel::agent {

// The server address with the path "/orvidel/<os>/<arch>/<format>" (and "/<kind>" for the signature);
// everything else of the address carries over.
base::Result<boost::urls::url> getArchiveUrl(std::string_view serverUrl, std::string_view os,
                                             std::string_view arch, std::string_view format);
base::Result<boost::urls::url> getSignatureUrl(std::string_view serverUrl, std::string_view os,
                                               std::string_view arch, std::string_view format,
                                               std::string_view kind);

// The filename parameter of an attachment's Content-Disposition header (possibly empty).
base::Result<std::string> getAttachmentFileName(const net::HttpResponse& head);

struct DownloadOptions {
  // A transfer that receives no byte for this long fails with "timeout"; there is no overall limit.
  std::chrono::milliseconds idleTimeout{60000};
  // The largest file: an answer that announces more is refused before the file is made, and one that
  // goes on past it fails there ("file too large: ..."), with the file holding at most this much.
  int64_t maxBytes = build::kUpdateMaxSize;
  net::ProxyFunc proxy;  // empty: from the environment
};

// A struct, not a Result: a file that was created stays named when writing its content fails.
struct Download {
  // Set once the file was created, also when writing its content failed afterwards.
  std::string path;
  base::Error err;
};

// One GET whose body goes into a new file directly inside dir, under the last path element of the name
// the answer gives. An existing file (a symbolic link included) is never written through or replaced.
// The body is counted as it is decoded, so a small compressed answer cannot grow past the limit either.
Download downloadFile(const std::string& url, const std::string& dir, const DownloadOptions& opts = {});

}  // namespace orvidel::agent
