// links: update
//
// The gzip reader two ways. On the input as it stands: nothing may end the process, what it decodes does
// not depend on how the bytes beneath arrive or how many are asked for at a time (short of a failure, which
// may cut the two reads at different places), it never decodes more than deflate can expand the input to,
// and a failure is final. On the input made into a gzip stream (the first four bytes choose the members,
// the compression, a cut and a flipped byte; the rest is the data): the reader gives back exactly the data;
// cut short anywhere but between two members it fails; with a byte flipped it fails or still gives the
// data.

#include "update/gzip_reader.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "piece_source.h"
#include "update/reader.h"

using namespace orvidel;
using fuzzing::PieceSource;

namespace {

struct Outcome {
  std::string data;
  base::Error err;
};

Outcome Decode(std::string_view bytes, std::vector<std::size_t> pieces, std::size_t chunk) {
  PieceSource src(bytes, std::move(pieces));
  Outcome o;
  auto g = update::GzipReader::Open(src);
  if (!g.ok()) {
    o.err = g.error();
    if (!o.err) std::abort();
    return o;
  }
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = (*g)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      o.err = n.error();
      // Failures are final.
      auto again = (*g)->Read(buf.data(), buf.size());
      if (again.ok() || again.error() != o.err) std::abort();
      return o;
    }
    if (*n == 0) {
      auto again = (*g)->Read(buf.data(), buf.size());
      if (!again.ok() || *again != 0) std::abort();
      return o;
    }
    if (*n > chunk) std::abort();
    o.data.append(buf.data(), *n);
  }
}

// Members of the data cut into `members` parts; the offsets where each member ends come back in `ends`.
std::string Compress(std::string_view data, int members, int level, int strategy,
                     std::vector<std::size_t>* ends) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) std::abort();
  std::string out;
  for (int m = 0; m < members; ++m) {
    const std::size_t from = data.size() * m / members, to = data.size() * (m + 1) / members;
    if (m && deflateReset(&zs) != Z_OK) std::abort();
    std::string part(deflateBound(&zs, to - from) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + from));
    zs.avail_in = static_cast<uInt>(to - from);
    zs.next_out = reinterpret_cast<Bytef*>(part.data());
    zs.avail_out = static_cast<uInt>(part.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    out.append(part.data(), part.size() - zs.avail_out);
    ends->push_back(out.size());
  }
  deflateEnd(&zs);
  return out;
}

const std::vector<std::size_t> kWhole = {0};
const std::vector<std::size_t> kUneven = {1, 9, 2, 4096, 13, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Outcome a = Decode(input, kWhole, 65536);
  const Outcome b = Decode(input, kUneven, 1 + size % 97);
  // What comes before a failure depends on how much was asked for at a time, but is the same data.
  const Outcome& shorter = a.data.size() < b.data.size() ? a : b;
  const Outcome& longer = a.data.size() < b.data.size() ? b : a;
  if (a.err != b.err || longer.data.compare(0, shorter.data.size(), shorter.data) != 0) std::abort();
  if (!a.err && a.data != b.data) std::abort();
  // Deflate expands at most about 1032 to 1.
  if (a.data.size() > 1032 * size + 1032) std::abort();

  if (size < 4) return 0;
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
  const int members = 1 + (data[0] & 3);
  const int level = data[1] % 10, strategy = kStrategies[(data[1] / 10) % 4];
  const std::string_view payload = input.substr(4);
  std::vector<std::size_t> ends;
  const std::string gz = Compress(payload, members, level, strategy, &ends);

  const Outcome whole = Decode(gz, kUneven, 1 + data[2]);
  if (whole.err || whole.data != payload) std::abort();

  if (data[2] != 0) {
    const std::size_t cut = gz.size() * data[2] / 256;
    const Outcome part = Decode(std::string_view(gz).substr(0, cut), kWhole, 4096);
    std::size_t member = 0;
    while (member < ends.size() && ends[member] < cut) ++member;
    if (member < ends.size() && ends[member] == cut) {
      const std::size_t to = payload.size() * (member + 1) / members;
      if (part.err || part.data != payload.substr(0, to)) std::abort();
    } else if (!part.err) {
      std::abort();
    }
  }

  if (data[3] != 0) {
    std::string flipped = gz;
    flipped[(std::size_t{data[3]} * 7919) % flipped.size()] ^= static_cast<char>(1 + (data[3] & 0x7f));
    const Outcome f = Decode(flipped, kWhole, 4096);
    if (!f.err && f.data != payload) std::abort();
  }
  return 0;
}
