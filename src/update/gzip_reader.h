#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "update/reader.h"

namespace orvidel::update {

// The decompressed bytes of a gzip stream, pulled from the reader beneath (which it does not own), one
// member after another when several follow each other. Open looks at the first ten bytes itself, so data
// that is no gzip stream, an empty file included, fails at once instead of passing through as it is.
// zlib checks every member's CRC and length. A stream cut short fails with "unexpected EOF"; damaged data
// with "gzip: " and zlib's word for it. Memory stays constant: a 64 KiB input buffer and zlib's window.
class GzipReader final : public Reader {
 public:
  static base::Result<std::unique_ptr<GzipReader>> Open(Reader& in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  explicit GzipReader(Reader& in);
  // Tops up the input buffer when it is empty; false at the end of the input.
  base::Result<bool> Fill();

  struct Stream;
  Reader& in_;
  std::unique_ptr<Stream> z_;
  std::vector<unsigned char> buf_;
  bool inEnd_ = false;  // the reader beneath has ended
  bool done_ = false;   // the last member has ended
  base::Error failed_;  // sticky
};

}  // namespace orvidel::update
