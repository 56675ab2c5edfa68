// links: update
//
// The tar reader on arbitrary bytes: nothing may end the process; it never presents more bytes than it was
// given (every entry costs a header block of the input, and its content comes from the input too); no name
// it presents holds a NUL; every entry read to its end gives exactly the content its header announces; a
// failure is final; its end comes only after the last byte of the input; and what it reads does not depend
// on how the bytes beneath arrive or on how much of each entry's content the caller reads: the archive is
// read twice, once in whole pieces and once in short, uneven ones with some contents left for Next to skip,
// and both reads must agree.
//
// An input of odd length has its last byte dropped and the checksum of every block that is not all zero
// made right, so that mutations of the header fields reach the checks behind the checksum.

#include "update/tar_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "piece_source.h"
#include "update/entry_text.h"
#include "update/reader.h"

using namespace orvidel;
using fuzzing::PieceSource;
using update::TarEntry;

namespace {

struct Seen {
  TarEntry entry;
  std::string content;  // as much as was read
  bool whole = false;   // read to its end
};

bool operator==(const TarEntry& a, const TarEntry& b) {
  return a.name == b.name && a.linkname == b.linkname && a.type == b.type && a.size == b.size &&
         a.mode == b.mode && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.uid == b.uid &&
         a.gid == b.gid;
}

void CheckEntry(const TarEntry& e) {
  if (e.size < 0 || e.mtimeNsec < 0 || e.mtimeNsec > 999999999) std::abort();
  // Names reach the file system as C strings: one with a NUL would name another file than it shows.
  if (e.name.find('\0') != std::string::npos || e.linkname.find('\0') != std::string::npos) std::abort();
  const std::string mode = update::FormatEntryMode(e);
  if (mode.size() < 10 || update::EntryIsDir(e) != (mode.find('d') < mode.size() - 9)) std::abort();
  if (update::FormatModTime(e.mtimeSec, e.mtimeNsec).empty()) std::abort();
}

// Reads the whole archive. With `sparing`, contents are read in small pieces; of every three, one is left
// unread and one after its first piece.
std::vector<Seen> ReadAll(std::string_view data, std::vector<std::size_t> pieces, bool sparing,
                          base::Error* failure) {
  PieceSource src(data, std::move(pieces));
  update::TarReader tar(src);
  std::vector<Seen> seen;
  std::size_t content = 0;
  char buf[4096];
  for (;;) {
    auto next = tar.Next();
    if (!next.ok()) {
      *failure = next.error();
      break;
    }
    if (!*next) {
      // The end stays the end, and comes only once the input has been read to its end (where a gzip
      // stream beneath checks its trailer).
      auto after = tar.Next();
      if (!after.ok() || *after || !src.Drained()) std::abort();
      break;
    }
    Seen s{**next, {}, false};
    CheckEntry(s.entry);
    const int64_t announced = s.entry.type >= '1' && s.entry.type <= '6' ? 0 : s.entry.size;
    const std::size_t chunk = sparing ? 1 + seen.size() % 61 : sizeof buf;
    base::Error err;
    for (;;) {
      if (sparing && seen.size() % 3 == 1) break;
      auto k = tar.Read(buf, chunk);
      if (!k.ok()) {
        err = k.error();
        break;
      }
      if (*k == 0) {
        s.whole = true;
        break;
      }
      if (*k > chunk) std::abort();
      s.content.append(buf, *k);
      if (sparing && seen.size() % 3 == 2) break;
    }
    if (static_cast<int64_t>(s.content.size()) > announced) std::abort();
    if (s.whole && static_cast<int64_t>(s.content.size()) != announced) std::abort();
    content += s.content.size();
    seen.push_back(std::move(s));
    if (err) {
      *failure = err;
      // Failures are final.
      auto again = tar.Next();
      if (again.ok() || again.error() != err) std::abort();
      break;
    }
  }
  if (*failure) {
    auto k = tar.Read(buf, sizeof buf);
    if (k.ok()) std::abort();
  }
  // Every entry took a header block of the input, its content came from the input too.
  if (512 * seen.size() + content > data.size()) std::abort();
  return seen;
}

void FixChecksums(std::string& bytes) {
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    char* b = bytes.data() + at;
    if (std::all_of(b, b + 512, [](char c) { return c == 0; })) continue;
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(b[i]);
    std::snprintf(b + 148, 8, "%06o", sum);
    b[155] = ' ';
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size % 2 == 1) {
    bytes.pop_back();
    FixChecksums(bytes);
  }
  base::Error wholeFailure, shortFailure;
  const std::vector<Seen> whole = ReadAll(bytes, {0}, false, &wholeFailure);
  const std::vector<Seen> uneven = ReadAll(bytes, {1, 511, 7, 512, 100, 3}, true, &shortFailure);
  if (whole.size() != uneven.size() || wholeFailure != shortFailure) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const Seen& a = whole[i];
    const Seen& b = uneven[i];
    if (!(a.entry == b.entry)) std::abort();
    // The spared contents are a prefix of the whole ones.
    if (a.content.compare(0, b.content.size(), b.content) != 0) std::abort();
    if (b.whole && a.content != b.content) std::abort();
  }
  return 0;
}
