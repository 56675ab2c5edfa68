#include "update/gzip_reader.h"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace orvidel::update {

namespace {
constexpr std::size_t kInputBuffer = 64 * 1024;
// 15 window bits, plus 16: a gzip wrapper, not zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
}  // namespace

struct GzipReader::Stream {
  z_stream zs{};
  bool initialised = false;
  ~Stream() {
    if (initialised) inflateEnd(&zs);
  }
};

GzipReader::GzipReader(Reader& in) : in_(in), z_(std::make_unique<Stream>()), buf_(kInputBuffer) {}

GzipReader::~GzipReader() = default;

base::Result<bool> GzipReader::Fill() {
  z_stream& zs = z_->zs;
  if (zs.avail_in > 0) return true;
  if (inEnd_) return false;
  auto n = in_.Read(reinterpret_cast<char*>(buf_.data()), buf_.size());
  if (!n.ok()) return n.error();
  if (*n == 0) {
    inEnd_ = true;
    return false;
  }
  zs.next_in = buf_.data();
  zs.avail_in = static_cast<uInt>(*n);
  return true;
}

base::Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& in) {
  std::unique_ptr<GzipReader> g(new GzipReader(in));
  // The fixed part of a gzip header: the magic 1f 8b, method 8 (deflate), flags without reserved bits.
  std::size_t have = 0;
  while (have < 10) {
    auto n = in.Read(reinterpret_cast<char*>(g->buf_.data()) + have, g->buf_.size() - have);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  const unsigned char* b = g->buf_.data();
  static const unsigned char kMagic[3] = {0x1f, 0x8b, 8};
  if (std::memcmp(b, kMagic, std::min<std::size_t>(have, 3)) != 0 || (have > 3 && (b[3] & 0xe0) != 0))
    return base::Error("gzip: invalid header");
  if (have < 10) return base::Error("unexpected EOF");

  z_stream& zs = g->z_->zs;
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return base::Error("gzip: cannot start the decoder");
  g->z_->initialised = true;
  zs.next_in = g->buf_.data();
  zs.avail_in = static_cast<uInt>(have);
  return g;
}

base::Result<std::size_t> GzipReader::Read(char* out, std::size_t n) {
  if (failed_) return failed_;
  if (done_ || n == 0) return std::size_t{0};
  z_stream& zs = z_->zs;
  n = std::min<std::size_t>(n, std::numeric_limits<uInt>::max());
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = static_cast<uInt>(n);
  while (zs.avail_out == n) {
    auto more = Fill();
    if (!more.ok()) return failed_ = more.error();
    // Even with the input at its end, zlib may hold output or a damaged code that a small output buffer
    // has not reached yet; only when it can make no progress at all is the stream cut short.
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && !*more) return failed_ = base::Error("unexpected EOF");
    if (rc == Z_STREAM_END) {
      // Another member may follow; only the end of the input ends the stream.
      auto next = Fill();
      if (!next.ok()) return failed_ = next.error();
      if (!*next) {
        done_ = true;
        break;
      }
      if (inflateReset(&zs) != Z_OK) return failed_ = base::Error("gzip: cannot restart the decoder");
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    if (rc == Z_MEM_ERROR) return failed_ = base::Error("gzip: out of memory");
    return failed_ = base::Error(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  return n - zs.avail_out;
}

}  // namespace orvidel::update
