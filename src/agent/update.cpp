/*
 * Builds download addresses by replacing the server address's path, and streams each answer's body
 * into a new file named by its Content-Disposition. downloadFile is driven by two client
 * callbacks. onHeader checks the status, the announced length and the file name, then creates the
 * file. onData counts each decoded chunk against the limit and writes it. Both record their
 * refusals in one shared error that the result prefers over the client's. DownloadUpdateFiles
 * fetches the archive and then its signature into one directory, stopping at the first failure.
 */
#include "agent/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "agent/agent.h"
#include "agent/api.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "net/content_disposition.h"
#include "net/url.h"

namespace orvidel::agent {

namespace {

// The words of the files this build installs.
constexpr std::string_view kOs = "linux";
constexpr std::string_view kArch = "x86";
constexpr std::string_view kFormat = "tar";
constexpr std::string_view kSignature = "minisign";
// A minisign signature file is a few hundred bytes (its trusted comment at most 8 KiB).
constexpr int64_t kMaxSignatureSize = 64 * 1024;

base::Result<boost::urls::url> WithPath(std::string_view serverUrl, const std::string& path) {
  auto u = ParseServerUrl(serverUrl);
  if (!u.ok()) return u.error();
  u->set_path(path);
  return u;
}

// The last path element of a name the server gave; empty when it names no file.
std::string LastElement(std::string_view name) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0. "a/b/c.tar" gives "c.tar", while
  // "dir/" or an empty name gives "", which callers treat as no filename.
  std::string_view last = name.substr(name.rfind('/') + 1);  // the whole name when there is no slash
  // These would name the directory itself or its parent, not a file inside it.
  if (last == "." || last == "..") return {};
  return std::string(last);
}

// The Content-Length of an answer, when it names one.
std::optional<uint64_t> DeclaredLength(const net::HttpResponse& head) {
  if (!head.HasHeader("Content-Length")) return std::nullopt;
  std::string text = head.Header("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no sign or blanks for an unsigned type, and the parse must reach the text's
  // end. So "-1", "12 " or a number past uint64 counts as no length, and only the per-chunk limit
  // applies.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool HasControlByte(std::string_view s) {
  // Bytes 0x00 to 0x1f and DEL count; bytes from 0x80 up pass, so UTF-8 names are kept.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

base::Result<boost::urls::url> getArchiveUrl(std::string_view serverUrl, std::string_view os,
                                             std::string_view arch, std::string_view format) {
  return WithPath(serverUrl, base::Str("/orvidel/", os, "/", arch, "/", format));
}

base::Result<boost::urls::url> getSignatureUrl(std::string_view serverUrl, std::string_view os,
                                               std::string_view arch, std::string_view format,
                                               std::string_view kind) {
  return WithPath(serverUrl, base::Str("/orvidel/", os, "/", arch, "/", format, "/", kind));
}

base::Result<std::string> getAttachmentFileName(const net::HttpResponse& head) {
  std::string value = head.Header("Content-Disposition");
  if (value.empty()) return base::Error("no content disposition");
  auto mt = net::ParseMediaType(value);
  if (!mt.ok()) return mt.error();
  if (mt->type != "attachment") return base::Error("not an attachment");
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return base::Error("no filename");
  // An empty filename parameter is a success here; downloadFile refuses it when LastElement gives
  // "".
  return it->second;
}

Download downloadFile(const std::string& url, const std::string& dir, const DownloadOptions& opts) {
  Download out;
  int fd = -1;
  int64_t written = 0;
  const std::string limit = std::to_string(opts.maxBytes);
  // Our own refusals are reported as they are, not inside the client's "Get <url>:" form.
  base::Error own;
  net::BodyHandler handler;
  handler.onHeader = [&](const net::HttpResponse& head) -> base::Error {
    if (head.status < 200 || head.status > 299) {
      own = base::Error(base::Str("got error code ", head.status, " from server"));
      return own;
    }
    // Refused before the file is made: nothing of it is written.
    if (auto declared = DeclaredLength(head); declared && *declared > static_cast<uint64_t>(opts.maxBytes)) {
      own = base::Error(base::Str("file too large: the server announces ", *declared, " bytes, the limit is ",
                                  limit, " bytes"));
      return own;
    }
    auto name = getAttachmentFileName(head);
    if (!name.ok()) {
      own = name.error();
      return own;
    }
    // Only the last element is used, so a name like "../../x" becomes "x" directly inside dir.
    std::string last = LastElement(*name);
    if (last.empty()) {
      own = base::Error("no filename");
      return own;
    }
    // A NUL would cut the path short and other control bytes have no place in a file name.
    if (HasControlByte(last)) {
      own = base::Error("invalid filename " + base::Quote(last));
      return own;
    }
    std::string path = base::path::Join({dir, last});
    struct stat st;
    // stat follows links, so a dangling link passes this test. O_EXCL then refuses it with EEXIST,
    // which is reported with the same text.
    if (::stat(path.c_str(), &st) == 0) {
      own = base::Error("file already exists");
      return own;
    }
    // O_EXCL and O_NOFOLLOW: a name planted meanwhile, a dangling symbolic link included, is never written
    // through.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      own = e == EEXIST ? base::Error("file already exists")
                        : base::Error(base::PathErrorText("open", path, e));
      return own;
    }
    // out.path is set only once the file exists, so a Download names a path exactly when this call
    // created a file.
    out.path = path;
    return {};
  };
  handler.onData = [&](std::string_view data) -> base::Error {
    // Written as maxBytes - written so no sum can overflow. With maxBytes 100 and 90 bytes
    // written, a chunk of 11 is refused before any of it is written, leaving 90 bytes in the file.
    if (static_cast<int64_t>(data.size()) > opts.maxBytes - written) {
      own = base::Error("file too large: more than the limit of " + limit + " bytes");
      return own;
    }
    written += static_cast<int64_t>(data.size());
    own = base::WriteAll(fd, data).Wrap("write " + out.path);
    return own;
  };

  net::HttpRequest req;
  req.url = url;
  req.idleTimeout = opts.idleTimeout;
  net::HttpClientOptions co;
  co.proxy = opts.proxy;
  net::HttpResult r = net::HttpClient(std::move(co)).Stream(req, handler);
  // The descriptor is closed whatever the outcome; a file already created stays in place, named in
  // out.path.
  if (fd >= 0) ::close(fd);
  if (own) {
    out.err = own;
  } else if (r.error) {
    // A client timeout becomes a bare "timeout" timeout error, without the client's wording.
    out.err = r.error.IsTimeout() ? base::Error::Timeout("timeout") : r.error;
  }
  return out;
}

base::Result<Agent::UpdateFiles> Agent::DownloadUpdateFiles(const std::string& dir) {
  DownloadOptions dl;
  // maxBytes keeps its default for the archive.
  dl.idleTimeout = opts_.downloadIdleTimeout;
  dl.proxy = opts_.proxy;
  std::string server = settings_.ServerUrl();

  auto archiveUrl = getArchiveUrl(server, kOs, kArch, kFormat);
  if (!archiveUrl.ok()) return archiveUrl.error();
  std::string address(archiveUrl->buffer());
  logger_.Print("[agent] Downloading update archive from " + net::RedactURL(address));
  Download archive = downloadFile(address, dir, dl);
  // On failure the function returns before the signature is fetched. An archive file already
  // created stays in dir, but no result names it.
  if (archive.err) return archive.err;
  logger_.Print("[agent] Downloaded update archive to " + archive.path);

  auto signatureUrl = getSignatureUrl(server, kOs, kArch, kFormat, kSignature);
  if (!signatureUrl.ok()) return signatureUrl.error();
  address = std::string(signatureUrl->buffer());
  logger_.Print("[agent] Downloading update signature from " + net::RedactURL(address));
  // The signature uses the archive's options, with its limit lowered to 64 KiB unless the default
  // is already smaller.
  dl.maxBytes = std::min(dl.maxBytes, kMaxSignatureSize);
  Download signature = downloadFile(address, dir, dl);
  if (signature.err) return signature.err;
  logger_.Print("[agent] Downloaded update signature to " + signature.path);
  return UpdateFiles{archive.path, signature.path};
}

}  // namespace orvidel::agent
