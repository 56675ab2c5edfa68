#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/reader.h"

namespace orvidel::update {

// One entry of a tar archive, with its extended headers and long names already applied.
struct TarEntry {
  std::string name;
  std::string linkname;
  // The type byte as the archive has it, except that the old regular-file type NUL reads as '0', or as
  // '5' (a directory) when the name ends with "/".
  char type = '0';
  int64_t size = 0;  // as the header (or a PAX record) says, also for types that carry no content
  int64_t mode = 0;  // the header's mode field: permission, set-id and sticky bits, maybe file-type bits
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;  // only PAX records carry a fraction
  int64_t uid = 0, gid = 0;
};

// A streaming tar reader over a decompressed archive (the reader beneath is not owned): USTAR with its
// name prefix, GNU (long names and long link names, sparse headers), PAX extended and global headers, V7.
// Header checksums are checked (unsigned, then the old signed sum); numbers are octal or base-256.
// Extended headers are consumed here and never presented: PAX 'x' records (path, linkpath, size, mtime,
// uid, gid) and GNU 'L'/'K' names apply to the next entry, PAX 'g' records are read and dropped.
//
// Next skips whatever the caller left of the previous entry's content; Read gives the current entry's
// content (nothing for links, devices, directories and FIFOs) and fails with "unexpected EOF" when the
// archive ends inside it. The archive ends at a zero block or at the end of the input on a block boundary;
// a block cut short is "unexpected EOF". Failures are final. Not for concurrent use.
//
// The end is given only once the input beneath has ended too: what follows the end marker (the rest of
// the last record, which tar pads with zeros) is read and dropped, so that a stream beneath that checks
// its data at its own end (gzip's CRC and length in each member's trailer) has done so, and a failure of
// that check is the failure of Next, before the archive counts as read.
class TarReader final : public Reader {
 public:
  explicit TarReader(Reader& in);

  // The next entry, or nothing at the end of the archive.
  base::Result<std::optional<TarEntry>> Next();
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  // Reads exactly n bytes; *none is set when the input had ended before the first of them.
  base::Error readFull(char* buf, std::size_t n, bool* none = nullptr);
  base::Error skip(int64_t n);
  // Reads the input to its end.
  base::Error drain();
  base::Result<std::string> readExtended(int64_t size);
  base::Result<std::optional<TarEntry>> next();

  Reader& in_;
  int64_t remaining_ = 0;  // content of the current entry not yet read
  int64_t padding_ = 0;    // to the next block boundary after it
  bool ended_ = false;
  base::Error failed_;
  std::vector<char> scratch_;
};

}  // namespace orvidel::update
