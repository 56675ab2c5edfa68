/*
 * Tests TarReader on archives built byte by byte with TarBuilder and fed through StringReader
 * seven bytes at a time, so every read is short. ReadAll drives the reader as a caller would: Next
 * for each header, then Read until it returns 0. It records the entries, their contents and the
 * message of the failure that stopped it. The cases cover where names come from in each header
 * form, type bytes, numbers in octal, base-256 and PAX records, checksums, skipping unread
 * content, GNU sparse extension blocks and how archives end or are cut short. Two tests drive the
 * reader by hand to show that the end waits for the input beneath and that a failure repeats.
 */
#include "update/tar_reader.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tar_builder.h"

namespace orvidel::update {
namespace {

using updatetest::Header;
using updatetest::StringReader;
using updatetest::TarBuilder;

// contents holds one string for each entry, empty where content was not taken; err is empty when
// the archive ended cleanly.
struct Read {
  std::vector<TarEntry> entries;
  std::vector<std::string> contents;
  std::string err;  // of the header or the content read that ended it
};

// Every entry with its whole content, taking only some entries' content when `take` says so.
Read ReadAll(const std::string& tar, bool takeContent = true) {
  StringReader in(tar);
  TarReader r(in);
  Read out;
  for (;;) {
    // Next yields an error, an empty value at the end of the archive, or an entry.
    auto e = r.Next();
    if (!e.ok()) {
      out.err = e.error().message();
      return out;
    }
    if (!*e) return out;
    out.entries.push_back(**e);
    std::string content;
    // Without this, the next call to Next must skip the unread content itself.
    if (takeContent) {
      // Smaller than a block, so an entry's content takes several reads.
      char buf[100];
      for (;;) {
        auto n = r.Read(buf, sizeof buf);
        if (!n.ok()) {
          out.err = n.error().message();
          // Partial content is kept so that contents stays aligned with entries.
          out.contents.push_back(content);
          return out;
        }
        if (*n == 0) break;
        content.append(buf, *n);
      }
    }
    out.contents.push_back(content);
  }
}

// Each case must yield a single entry, so long-name and PAX headers must be consumed rather than
// reported.
TEST(TarReader, NamesComeFromEachFormsOwnPlace) {
  struct Case {
    const char* what;
    TarBuilder tar;
    std::string name, linkname;
  };
  // 155 characters, longer than the 100-byte name field, which holds only "cut"; the full name
  // must come from the long-name or PAX record.
  std::string longName = std::string(150, 'n') + "/file";
  std::string longLink = "target/" + std::string(120, 'l');
  Case cases[] = {
      {"USTAR joins prefix and name", TarBuilder().Entry({.name = "file", .prefix = "some/dir"}),
       "some/dir/file", ""},
      {"GNU keeps other data where USTAR has the prefix",
       TarBuilder().Entry({.name = "file", .prefix = "not a prefix", .magic = Header::kGnu}), "file", ""},
      {"V7 has no prefix", TarBuilder().Entry({.name = "file", .prefix = "ignored", .magic = Header::kV7}),
       "file", ""},
      {"GNU long name and long link name",
       TarBuilder()
           .Long('L', longName)
           .Long('K', longLink)
           .Entry({.name = "cut", .type = '2', .linkname = "cut", .magic = Header::kGnu}),
       longName, longLink},
      {"PAX path and linkpath win over the header",
       TarBuilder()
           .Pax('x', {{"path", longName}, {"linkpath", longLink}})
           .Entry({.name = "cut", .type = '1', .linkname = "x"}),
       longName, longLink},
      {"a PAX record with an empty value leaves the header's name",
       TarBuilder().Pax('x', {{"path", ""}}).Entry({.name = "header-name"}), "header-name", ""},
      {"PAX global records are consumed and not applied",
       TarBuilder().Pax('g', {{"path", "global"}, {"comment", "made by git"}}).Entry({.name = "own"}), "own",
       ""},
  };
  // Not const: End appends to the builder.
  for (auto& c : cases) {
    Read r = ReadAll(c.tar.End().Tar());
    ASSERT_EQ(r.err, "") << c.what;
    ASSERT_EQ(r.entries.size(), 1u) << c.what;
    EXPECT_EQ(r.entries[0].name, c.name) << c.what;
    EXPECT_EQ(r.entries[0].linkname, c.linkname) << c.what;
  }
}

// A NUL type byte becomes '5' when the name ends in "/", and '0' otherwise; any other byte is
// kept, even unknown ones and '0' with a trailing "/".
TEST(TarReader, TypeBytePassesThroughRawExceptTheOldRegularType) {
  struct Case {
    std::string name;
    char type;
    char expect;
  } cases[] = {
      {"f", '\0', '0'}, {"d/", '\0', '5'}, {"d/", '5', '5'}, {"f/", '0', '0'}, {"l", '2', '2'},
      {"h", '1', '1'},  {"p", '6', '6'},   {"c", '7', '7'},  {"z", 'Z', 'Z'},  {"x", 'X', 'X'},
  };
  for (const auto& c : cases) {
    Read r = ReadAll(TarBuilder().Entry({.name = c.name, .type = c.type}).End().Tar());
    ASSERT_EQ(r.entries.size(), 1u) << c.name << " " << int(c.type);
    EXPECT_EQ(r.entries[0].type, c.expect) << c.name << " " << int(c.type);
  }
}

// The PAX headers produce no entries, so the five entries are octal, base256, blanks, pax and
// before-1970.
TEST(TarReader, NumbersInOctalAndBase256AndPaxRecords) {
  Read r = ReadAll(TarBuilder()
                       .Entry({.name = "octal", .mode = 04755, .mtime = 1700000000}, "abc")
                       .Entry({.name = "base256", .mtime = -86400, .base256 = true}, "defgh")
                       .Entry({.name = "blanks", .raw = {{100, std::string("  644 \0\0", 8)}}})
                       .Pax('x', {{"mtime", "1700000000.5"}, {"size", "4"}, {"uid", "1001"}, {"gid", "1002"}})
                       .Entry({.name = "pax", .size = 0}, "ijkl")
                       .Pax('x', {{"mtime", "-1.25"}})
                       .Entry({.name = "before-1970"})
                       .End()
                       .Tar());
  ASSERT_EQ(r.err, "");
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[0].mode, 04755);
  EXPECT_EQ(r.entries[0].mtimeSec, 1700000000);
  EXPECT_EQ(r.contents[0], "abc");
  EXPECT_EQ(r.entries[1].mtimeSec, -86400);
  EXPECT_EQ(r.entries[1].size, 5);
  EXPECT_EQ(r.contents[1], "defgh");
  // The mode field "  644 " with trailing NULs shows that blanks and NULs around the octal digits
  // are allowed.
  EXPECT_EQ(r.entries[2].mode, 0644);
  // The PAX size names how much content follows, whatever the header says.
  EXPECT_EQ(r.entries[3].size, 4);
  EXPECT_EQ(r.contents[3], "ijkl");
  EXPECT_EQ(r.entries[3].mtimeSec, 1700000000);
  EXPECT_EQ(r.entries[3].mtimeNsec, 500000000);
  EXPECT_EQ(r.entries[3].uid, 1001);
  EXPECT_EQ(r.entries[3].gid, 1002);
  // Records apply to the next entry only.
  EXPECT_EQ(r.entries[4].mtimeSec, -2);
  // -1.25 seconds is split into -2 seconds plus 750000000 nanoseconds, so the nanoseconds stay
  // non-negative.
  EXPECT_EQ(r.entries[4].mtimeNsec, 750000000);
  // The earlier records set uid 1001; this entry sees the header's 0.
  EXPECT_EQ(r.entries[4].uid, 0);
}

// The UTF-8 bytes of "é" are above 127, so the two sums differ, and the reader must accept either.
TEST(TarReader, ChecksumsOfEitherSignednessAreTaken) {
  // A byte above 127 makes the signed and the unsigned sum differ.
  Header h{.name = "caf\xC3\xA9"};
  h.signedChecksum = true;
  EXPECT_EQ(ReadAll(TarBuilder().Entry(h).End().Tar()).entries.size(), 1u);
  h.signedChecksum = false;
  EXPECT_EQ(ReadAll(TarBuilder().Entry(h).End().Tar()).entries.size(), 1u);
  // One more than the correct sum must be refused.
  h.badChecksum = true;
  EXPECT_EQ(ReadAll(TarBuilder().Entry(h).End().Tar()).err, "invalid tar header: checksum mismatch");
}

// Nothing is read by the caller, so the reader skips 3000 bytes of content plus padding to 3072;
// it skips nothing for the link, whose size still reads 999.
TEST(TarReader, ContentIsSkippedWhereTheCallerLeftIt) {
  std::string big(3000, 'x');
  Read r = ReadAll(TarBuilder()
                       .Entry({.name = "big"}, big)
                       // Links, devices, directories and FIFOs carry no content whatever their size says.
                       .Entry({.name = "link", .type = '1', .size = 999, .linkname = "big"})
                       .Entry({.name = "after"}, "z")
                       .End()
                       .Tar(),
                   false);
  ASSERT_EQ(r.err, "");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].size, 999);
  EXPECT_EQ(r.entries[2].name, "after");

  // The largest size a header holds, left unread: skipping it runs into the end of the input.
  Read huge = ReadAll(TarBuilder()
                          .Entry({.name = "huge", .size = INT64_MAX, .base256 = true})
                          .Raw(std::string(1024, 'x'))
                          .Tar(),
                      false);
  ASSERT_EQ(huge.entries.size(), 1u);
  EXPECT_EQ(huge.entries[0].size, INT64_MAX);
  EXPECT_EQ(huge.err, "unexpected EOF");
}

// The byte at 482 marks that an extension block follows the header. `last` is all zero, so were it
// taken for a header it would count as an end marker, and the data after it would fail with "zero
// block followed by data".
TEST(TarReader, GnuSparseExtensionBlocksAreNotTakenForHeaders) {
  char ext[512] = {};
  ext[504] = 1;  // another extension block follows
  char last[512] = {};
  TarBuilder t;
  t.Entry({.name = "sparse", .type = 'S', .size = 512, .magic = Header::kGnu, .raw = {{482, "\x01"}}}, "")
      .Raw(std::string(ext, 512))
      .Raw(std::string(last, 512))
      .Data(std::string(512, 's'))
      .Entry({.name = "after"}, "z")
      .End();
  Read r = ReadAll(t.Tar());
  ASSERT_EQ(r.err, "");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.contents[0], std::string(512, 's'));
  EXPECT_EQ(r.entries[1].name, "after");
}

// one is 1024 bytes: a header and a block holding "hello" and its padding. An archive may end
// after one zero block or with no end marker at all, as long as the input stops on a block
// boundary.
TEST(TarReader, TheEndAndArchivesCutShort) {
  std::string one = TarBuilder().Entry({.name = "a"}, "hello").Tar();
  struct Case {
    const char* what;
    std::string tar;
    std::size_t entries;
    std::string err;
  } cases[] = {
      {"two zero blocks", one + std::string(1024, '\0'), 1, ""},
      {"one zero block and the end of the input", one + std::string(512, '\0'), 1, ""},
      {"the end of the input on a block boundary", one, 1, ""},
      {"nothing at all", "", 0, ""},
      {"data after a zero block", one + std::string(512, '\0') + TarBuilder().Entry({.name = "b"}).Tar(), 1,
       "invalid tar header: zero block followed by data"},
      {"cut inside the content", one.substr(0, 512 + 3), 1, "unexpected EOF"},
      {"cut inside the padding", one.substr(0, 512 + 100), 1, "unexpected EOF"},
      {"cut inside a header", one + TarBuilder().Entry({.name = "b"}).Tar().substr(0, 100), 1,
       "unexpected EOF"},
      {"an extended header without its entry", TarBuilder().Pax('x', {{"path", "p"}}).Tar(), 0,
       "unexpected EOF"},
      {"a long name without its entry", TarBuilder().Long('L', "n").End().Tar(), 0, "unexpected EOF"},
      {"a bad number", TarBuilder().Entry({.name = "a", .raw = {{124, "12x4"}}}).Tar(), 0,
       "invalid tar header: bad number in size"},
      {"a bad PAX record", TarBuilder().Entry({.name = "p", .type = 'x'}, "9 a=b\n").End().Tar(), 0,
       "invalid tar header: bad PAX record"},
      {"a NUL in a PAX path",
       TarBuilder().Pax('x', {{"path", std::string("bin/..\0/x", 9)}}).Entry({.name = "a"}).End().Tar(), 0,
       "invalid tar header: NUL in PAX path"},
      {"a NUL in a PAX link path",
       TarBuilder()
           .Pax('x', {{"linkpath", std::string("..\0/..\0/etc", 12)}})
           .Entry({.name = "l", .type = '2'})
           .End()
           .Tar(),
       0, "invalid tar header: NUL in PAX linkpath"},
  };
  for (const auto& c : cases) {
    Read r = ReadAll(c.tar);
    EXPECT_EQ(r.entries.size(), c.entries) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// The bytes of a string, then a failure instead of the end, as a gzip stream whose trailer does not match.
class FailsAtTheEnd final : public Reader {
 public:
  // Counts the bytes passed up and turns the end of the data into the failure a gzip stream gives
  // on a bad trailer.
  explicit FailsAtTheEnd(std::string data) : in_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto k = in_.Read(buf, n);
    // The end is never reported: the first read that finds no data fails.
    if (k.ok() && *k == 0) return base::Error("gzip: incorrect data check");
    read_ += k.ok() ? *k : 0;
    return k;
  }
  std::size_t read() const { return read_; }

 private:
  StringReader in_;
  std::size_t read_ = 0;
};

// After the end marker, the reader must read its input to the end so that a failure beneath
// surfaces. padded is 10240 bytes, and its last byte is not zero.
TEST(TarReader, TheEndComesOnlyWithTheEndOfTheInputBeneath) {
  std::string one = TarBuilder().Entry({.name = "a"}, "hello").Tar();
  // An end marker and the rest of a 10 KiB record, as GNU tar writes it, with something else at the end.
  std::string padded = one + std::string(10240 - one.size() - 1, '\0') + "x";
  {
    FailsAtTheEnd in(padded);
    TarReader r(in);
    ASSERT_TRUE(r.Next().ok());
    auto end = r.Next();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().message(), "gzip: incorrect data check");
    // Every byte, including those after the end marker, was consumed.
    EXPECT_EQ(in.read(), padded.size());
  }
  {
    Read r = ReadAll(padded);
    // A non-zero byte after two zero blocks is no error, unlike data after a single zero block.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.entries.size(), 1u);
  }
}

// The input stops after the header, so reading "hello" fails, and Next repeats that failure rather
// than reading on.
TEST(TarReader, AFailureIsFinal) {
  StringReader in(TarBuilder().Entry({.name = "a"}, "hello").Tar().substr(0, 512));
  TarReader r(in);
  ASSERT_TRUE(r.Next().ok());
  char buf[16];
  EXPECT_EQ(r.Read(buf, sizeof buf).error().message(), "unexpected EOF");
  EXPECT_EQ(r.Next().error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace orvidel::update
