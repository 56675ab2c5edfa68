/*
 * Tests validateUpdateFiles and parseTrustedComment against a fixture archive, its signature files
 * and a public key read from fixtures. Helpers cut and splice lines of signature text and rewrite
 * the two-byte algorithm tag inside base64 text, so each case breaks exactly one thing. The
 * SignatureCheck fixture writes such texts into a temporary directory before checking them. Cases
 * compare exact messages, which pins the order of the checks: key identifiers are compared before
 * the comment's format, for example. A successful check returns the version taken from the trusted
 * comment.
 */
#include "update/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "support/support.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;

// Returns line n, counted from 0, without its line feed, by skipping n line feeds; for "a\nb\nc"
// and n = 1, at becomes 2 and the result is "b". A last line with no line feed runs to the end of
// the text.
std::string Line(const std::string& text, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

std::string TestKey() {
  return Line(t::ReadFile(t::UpdateFixture("test.pub")), 1);
}

// Puts `line` in place of line n, counted from 0, keeping the line feed that ended it, so line n
// must end in a line feed.
std::string ReplaceLine(const std::string& text, int n, const std::string& line) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  std::size_t end = text.find('\n', at);
  return text.substr(0, at) + line + text.substr(end);
}

// The base64 text with its first two decoded bytes (the algorithm tag) replaced.
std::string WithTag(const std::string& b64, const char* tag) {
  // The buffer is as long as the base64 text, which is more than its decoded bytes can fill; len
  // receives the decoded length.
  std::string bin(b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(), b64.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  bin.resize(len);
  // Exactly two bytes are replaced, so tag must hold at least two characters.
  bin.replace(0, 2, tag);
  // The encoded length counts the NUL that sodium_bin2base64 writes; the resize below drops it so
  // only base64 characters remain.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Each test gets its own temporary directory, and the members load the archive, the prehashed
// signature and the key afresh.
class SignatureCheck : public ::testing::Test {
 protected:
  // Checks the archive and signature texts written to files, with the key text.
  base::Result<base::SemVer> Check(const std::string& archive, const std::string& signature,
                                   const std::string& key) {
    // Fixed names mean each call overwrites the files of the case before.
    t::WriteFile(dir / "a.tar.gz", archive);
    t::WriteFile(dir / "a.tar.gz.minisig", signature);
    return validateUpdateFiles(dir / "a.tar.gz", dir / "a.tar.gz.minisig", key);
  }

  t::TempDir dir;
  const std::string archive = t::ReadFile(t::UpdateFixture("archive.tar.gz"));
  const std::string prehashed = t::ReadFile(t::UpdateFixture("prehashed.minisig"));
  const std::string key = TestKey();
};

// All three fixtures sign the same archive; one has lines ending in a carriage return and a line
// feed, and each must yield version 1.2.3.
TEST_F(SignatureCheck, BothSignatureVariantsAndCarriageReturnsAreAccepted) {
  for (const char* sig : {"prehashed.minisig", "legacy.minisig", "crlf.minisig"}) {
    auto v = validateUpdateFiles(t::UpdateFixture("archive.tar.gz"), t::UpdateFixture(sig), key);
    ASSERT_TRUE(v.ok()) << sig << ": " << v.error().message();
    EXPECT_EQ(v->String(), "1.2.3") << sig;
  }
  // The first two base64 characters come from the algorithm tag, so these asserts prove that the
  // loop above covered two distinct variants.
  ASSERT_EQ(Line(prehashed, 1).substr(0, 2), "RU") << "the prehashed fixture is no ED signature";
  ASSERT_EQ(Line(t::ReadFile(t::UpdateFixture("legacy.minisig")), 1).substr(0, 2), "RW")
      << "the legacy fixture is no Ed one";
}

// Each case changes one thing in a valid set, and the message expected is that of the first check
// the change fails.
TEST_F(SignatureCheck, MutationsFailWithTheFirstCheckTheyBreak) {
  std::string legacy = t::ReadFile(t::UpdateFixture("legacy.minisig"));
  std::string flipped = archive;
  // Flips the lowest bit of the middle byte, so the archive no longer matches either signature.
  flipped[flipped.size() / 2] ^= 0x01;
  // The trusted comment line; its prefix "trusted comment: " is 17 characters long, which
  // substr(17) strips in the cases below.
  std::string comment = Line(prehashed, 2);
  std::string otherSig = t::ReadFile(t::UpdateFixture("other-key.minisig"));
  std::string threeLines = prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2));
  struct Case {
    const char* what;
    std::string archive, signature, key;
    std::string err;
  } cases[] = {
      {"an archive byte flipped", flipped, prehashed, key, "Invalid signature"},
      {"an archive byte flipped, legacy signature", flipped, legacy, key, "Invalid signature"},
      {"the trusted comment changed", archive, ReplaceLine(prehashed, 2, comment + "4"), key,
       "Invalid global signature"},
      {"the version in the comment changed", archive,
       ReplaceLine(prehashed, 2, "trusted comment: timestamp:1700000000 version:1.2.4"), key,
       "Invalid global signature"},
      {"signed with another key", archive, otherSig, key, "Incompatible key identifiers"},
      {"another key, and a comment without its prefix: the keys are compared first", archive,
       ReplaceLine(otherSig, 2, "version:1.2.3"), key, "Incompatible key identifiers"},
      {"the comment without its prefix", archive, ReplaceLine(prehashed, 2, comment.substr(17)), key,
       "Unexpected format for the trusted comment"},
      {"the prefix misspelt", archive, ReplaceLine(prehashed, 2, "trusted-comment: " + comment.substr(17)),
       key, "Unexpected format for the trusted comment"},
      {"three lines and no line feed after them", archive, threeLines, key, "Incomplete encoded signature"},
      {"three lines ending in a line feed: the global signature is empty", archive, threeLines + "\n", key,
       "Invalid encoded signature"},
      {"two lines", archive, "untrusted comment: x\n" + Line(prehashed, 1) + "\n", key,
       "Incomplete encoded signature"},
      {"bad base64 in the signature", archive, ReplaceLine(prehashed, 1, "!" + Line(prehashed, 1).substr(1)),
       key, "Invalid encoded signature"},
      {"a signature too short", archive, ReplaceLine(prehashed, 1, Line(prehashed, 1).substr(4)), key,
       "Invalid encoded signature"},
      {"bad base64 in the global signature", archive, ReplaceLine(prehashed, 3, "*" + Line(prehashed, 3)),
       key, "Invalid encoded signature"},
      {"an unknown signature algorithm", archive,
       ReplaceLine(prehashed, 1, WithTag(Line(prehashed, 1), "EX")), key, "Unsupported signature algorithm"},
      {"a key of another algorithm", archive, prehashed, WithTag(key, "ED"),
       "Incompatible signature algorithm"},
      {"a key that is no base64", archive, prehashed, "not a key at all", "Invalid encoded public key"},
      {"a key too short", archive, prehashed, key.substr(0, 52), "Invalid encoded public key"},
      {"no key built in", archive, prehashed, "",
       "no update public key: the program was built without UPDATE_PUBLIC_KEY"},
  };
  for (const auto& c : cases) {
    auto v = Check(c.archive, c.signature, c.key);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_EQ(v.error().message(), c.err) << c.what;
  }
}

// The fixtures differ only in their trusted comment; each case names either the version returned
// or the failure.
TEST_F(SignatureCheck, TheVersionComesFromTheTrustedComment) {
  struct Case {
    const char* fixture;
    std::string version;  // or the failure
    bool ok;
  } cases[] = {
      {"comment-no-version.minisig", "no version in signature", false},
      {"comment-empty-version.minisig", "invalid version in signature: Invalid Semantic Version", false},
      {"comment-bare-version.minisig", "invalid version in signature: Invalid Semantic Version", false},
      {"comment-bad-version.minisig", "invalid version in signature: Invalid Semantic Version", false},
      {"comment-v-prefix.minisig", "1.2.3", true},
      {"comment-extra-colon.minisig", "1.2.3", true},
      {"comment-two-versions.minisig", "1.2.3", true},
      {"comment-ideographic-space.minisig", "1.2.3", true},
      {"comment-build-metadata.minisig", "1.2.3+build.9", true},
      {"comment-prerelease.minisig", "1.2.3-rc.1", true},
  };
  for (const auto& c : cases) {
    auto v = validateUpdateFiles(t::UpdateFixture("archive.tar.gz"), t::UpdateFixture(c.fixture), key);
    EXPECT_EQ(v.ok(), c.ok) << c.fixture;
    // One column holds both outcomes: the version's text on success, the error message on failure.
    EXPECT_EQ(v.ok() ? v->String() : v.error().message(), c.version) << c.fixture;
  }
}

// A missing file fails with "open <path>: " and the system's error text, whether it is the
// signature or the archive.
TEST_F(SignatureCheck, FilesThatCannotBeReadGiveTheFileSystemsFailure) {
  auto noSig = validateUpdateFiles(t::UpdateFixture("archive.tar.gz"), dir / "missing.minisig", key);
  EXPECT_EQ(noSig.error().message(), "open " + dir / "missing.minisig" + ": no such file or directory");
  auto noArchive = validateUpdateFiles(dir / "missing.tar.gz", t::UpdateFixture("prehashed.minisig"), key);
  EXPECT_EQ(noArchive.error().message(), "open " + dir / "missing.tar.gz" + ": no such file or directory");
}

// Words are split on white space; the key runs to the first colon and the value to the next colon
// or the word's end, as "v:1:2:3" giving "1" shows. A word with no colon maps to an empty value,
// and a repeated key keeps its last value.
TEST(TrustedComment, WordsAndTheirValues) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string comment;
    Map words;
  } cases[] = {
      {"trusted comment: version:1.2.3", {{"trusted", ""}, {"comment", ""}, {"version", "1.2.3"}}},
      {"  a:1\tb:2\n c:3  ", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"v:1:2:3 empty: :lonely", {{"v", "1"}, {"empty", ""}, {"", "lonely"}}},
      {"k:first k:second", {{"k", "second"}}},
      // Unicode white space separates: no-break space, ideographic space, line separator, NEL.
      {"a:1\u00a0b:2\u3000c:3\u2028d:4\u0085e:5",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
      // A byte that is no UTF-8 is no space.
      {"a:1\xa0"
       "b:2",
       {{"a",
         "1\xa0"
         "b"}}},
      {"", {}},
  };
  // An empty comment yields an empty map.
  for (const auto& c : cases) EXPECT_EQ(parseTrustedComment(c.comment), c.words) << c.comment;
}

}  // namespace
}  // namespace orvidel::update
