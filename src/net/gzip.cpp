/*
 * Decodes a gzip body fed in slices of any size, handing each decoded block of at most 64 KiB to
 * the sink before reading on. Write pushes each slice through inflate and resets the stream after
 * each member's end, so a following member decodes in turn. Finish is called once after the last
 * Write: it drains the final member and reports input that stopped inside a member or never came,
 * using the flags Write left in State.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace orvidel::net {

struct GzipDecoder::State {
  z_stream z{};
  bool init = false;
  bool inMember = false;  // a member has begun and not yet ended
  bool any = false;       // at least one member began
  Sink sink;
  std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);
};

GzipDecoder::GzipDecoder(Sink sink) : s_(std::make_unique<State>()) {
  s_->sink = std::move(sink);
  // 16 + MAX_WBITS accepts only a gzip wrapper with the largest window; if set-up fails, init
  // stays false and Write returns an error instead of touching the stream.
  if (inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK) s_->init = true;
}

GzipDecoder::~GzipDecoder() {
  if (s_->init) inflateEnd(&s_->z);
}

base::Error GzipDecoder::Write(std::string_view data) {
  if (!s_->init) return base::Error("gzip: cannot initialise the decoder");
  z_stream& z = s_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  while (z.avail_in > 0) {
    s_->inMember = true;
    s_->any = true;
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = s_->out.size() - z.avail_out;
    if (produced > 0) {
      if (auto err = s_->sink(std::string_view(reinterpret_cast<const char*>(s_->out.data()), produced)))
        return err;
    }
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      s_->inMember = false;
      inflateReset(&z);
      continue;
    }
    // Z_BUF_ERROR with no input left only means inflate needs more bytes; the member stays open
    // for the next Write or for Finish.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (rc == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect header check") == 0) {
        return base::Error("gzip: invalid header");
      }
      return base::Error(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
    }
  }
  return {};
}

base::Error GzipDecoder::Finish() {
  if (!s_->any) return base::Error("gzip: unexpected EOF");
  if (!s_->inMember) return {};
  // Drain what inflate still holds for a member that ended exactly at the input's end.
  z_stream& z = s_->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  while (true) {
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    int rc = inflate(&z, Z_FINISH);
    std::size_t produced = s_->out.size() - z.avail_out;
    if (produced > 0) {
      if (auto err = s_->sink(std::string_view(reinterpret_cast<const char*>(s_->out.data()), produced)))
        return err;
    }
    if (rc == Z_STREAM_END) return {};
    // With no input left, a Z_FINISH call that yields nothing and does not reach the stream end
    // means the data stopped inside the member.
    if (produced == 0) return base::Error("gzip: unexpected EOF");
  }
}

}  // namespace orvidel::net
