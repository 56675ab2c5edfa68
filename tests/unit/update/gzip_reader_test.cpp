/*
 * Tests GzipReader by decoding byte strings through Decode, which feeds input from a StringReader
 * in fixed-size pieces and drains the reader with bounded reads until a zero-length read. One test
 * checks that real gzip output decodes the same for every input piece size: a header with a stored
 * file name, two members back to back, and an empty member. Another maps damaged or foreign input
 * to the exact open or read error. The last checks that a damaged, truncated stream fails the same
 * way for many input and output piece sizes.
 */
#include "update/gzip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/support.h"
#include "tar_builder.h"

namespace orvidel::update {
namespace {

using updatetest::StringReader;

// When decoding fails, only one error field is filled. If openErr is set, no read was attempted.
// If readErr is set, data keeps what came out before the failure.
struct Outcome {
  std::string openErr, readErr, data;
};

// chunk is how many bytes the StringReader hands over per read. outChunk is the most asked of the
// gzip reader per call, capped at the 1000-byte buffer, so outChunk 21 gives reads of at most 21
// bytes.
Outcome Decode(const std::string& bytes, std::size_t chunk = 7, std::size_t outChunk = 1000) {
  StringReader in(bytes, chunk);
  Outcome o;
  auto g = GzipReader::Open(in);
  if (!g.ok()) {
    o.openErr = g.error().message();
    return o;
  }
  char buf[1000];
  for (;;) {
    auto n = (*g)->Read(buf, std::min(outChunk, sizeof buf));
    if (!n.ok()) {
      o.readErr = n.error().message();
      return o;
    }
    // A zero-byte read with no error counts as the end of the decoded data.
    if (*n == 0) return o;
    o.data.append(buf, *n);
  }
}

TEST(GzipReader, DecodesWhatGzipWrites) {
  std::string text;
  // The numbers 0 to 19999, each followed by a space, give well over 100 kB. That spans many input
  // pieces and many 1000-byte output reads.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + " ";
  std::string one = updatetest::Gzip(text);
  // The real gzip stores the file's name in the header, which the fixed part announces.
  orvidel::testing::TempDir dir;
  orvidel::testing::WriteFile(dir / "named.txt", text);
  auto run = orvidel::testing::Run({"gzip", "-k", dir / "named.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string named = orvidel::testing::ReadFile(dir / "named.txt.gz");
  // Byte 3 of a gzip header is the flag byte, and bit 0x08 marks a stored file name that the
  // reader must skip before the compressed data.
  ASSERT_NE(named[3] & 0x08, 0) << "no name in the header";

  struct Case {
    const char* what;
    std::string bytes;
    std::string data;
  } cases[] = {
      {"one member", one, text},
      {"a header with the file name", named, text},
      {"two members one after the other", one + updatetest::Gzip("tail"), text + "tail"},
      {"an empty member", updatetest::Gzip(""), ""},
  };
  for (const auto& c : cases) {
    // The 1 MiB piece size hands the whole stream over in one read, while 1 and 7 split the header
    // and trailer across reads.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      Outcome o = Decode(c.bytes, chunk);
      EXPECT_EQ(o.openErr, "") << c.what;
      EXPECT_EQ(o.readErr, "") << c.what;
      EXPECT_EQ(o.data, c.data) << c.what << " in pieces of " << chunk;
    }
  }
}

TEST(GzipReader, RefusesWhatIsNoGzipAndDamagedStreams) {
  std::string good = updatetest::Gzip(std::string(100000, 'a') + "end");
  std::string badCrc = good;
  // The trailer is a 4-byte CRC-32 followed by a 4-byte length, so size-6 flips a bit in the CRC
  // and size-2 one in the length, leaving the compressed data intact.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badLength = good;
  badLength[badLength.size() - 2] ^= 1;
  std::string reserved = good;
  // Setting 0x20 in the flag byte keeps the magic and method valid, so only the reserved-bit check
  // can reject it.
  reserved[3] = static_cast<char>(0x20);
  struct Case {
    const char* what;
    std::string bytes;
    std::string openErr, readErr;
  } cases[] = {
      {"plain text", "hello, this is not compressed", "gzip: invalid header", ""},
      {"a tar archive", updatetest::TarBuilder().Entry({.name = "a"}).End().Tar(), "gzip: invalid header",
       ""},
      {"an empty file", "", "unexpected EOF", ""},
      {"the magic alone", "\x1f\x8b\x08", "unexpected EOF", ""},
      {"a reserved flag bit", reserved, "gzip: invalid header", ""},
      {"cut inside the stream", good.substr(0, good.size() / 2), "", "unexpected EOF"},
      {"cut inside the trailer", good.substr(0, good.size() - 3), "", "unexpected EOF"},
      {"a wrong CRC", badCrc, "", "gzip: incorrect data check"},
      {"a wrong length", badLength, "", "gzip: incorrect length check"},
      {"something else after a member", good + "garbage!!!", "", "gzip: incorrect header check"},
  };
  // Decode's default 7-byte input pieces apply here.
  for (const auto& c : cases) {
    Outcome o = Decode(c.bytes);
    EXPECT_EQ(o.openErr, c.openErr) << c.what;
    EXPECT_EQ(o.readErr, c.readErr) << c.what;
  }
}

// A stream that is both damaged and cut short (found by fuzzing): zlib reaches the damaged code only after
// 106 bytes of output, so a reader asking for a few bytes at a time must still let it get there after the
// input has ended, instead of calling the stream cut short while zlib still holds output.
TEST(GzipReader, DamageIsFoundHoweverTheBytesArriveAndAreAskedFor) {
  // The explicit length is needed because the literal contains a zero byte, which would otherwise
  // end the string early.
  const std::string bytes("\x1f\x8b\x08\x00\x00\x08\xcb\x28\x2d\x2c\x4b\x3f\x15\x44\x1f\xc8\x4e\x4d\x2f\x1c",
                          20);
  // Small input pieces with small output requests make the reader keep asking for output after all
  // input has been handed over.
  for (std::size_t in : {1, 3, 4096}) {
    for (std::size_t out : {1, 21, 1000}) {
      Outcome o = Decode(bytes, in, out);
      EXPECT_EQ(o.openErr, "") << in << " " << out;
      EXPECT_EQ(o.readErr, "gzip: invalid distance too far back") << in << " " << out;
    }
  }
}

}  // namespace
}  // namespace orvidel::update
