#include "update/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/utf8.h"
#include "build_info.h"

namespace orvidel::update {

namespace {

constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // "Ed", key id, Ed25519 key
constexpr std::size_t kSigBytes = 2 + 8 + crypto_sign_BYTES;           // algorithm, key id, signature
constexpr std::string_view kCommentPrefix = "trusted comment: ";

// Standard base64 that decodes to exactly n bytes; line ends inside are skipped.
bool DecodeBase64(std::string_view text, unsigned char* out, std::size_t n) {
  std::size_t len = 0;
  if (sodium_base642bin(out, n, text.data(), text.size(), "\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == n;
}

void TrimTrailingCR(std::string& s) {
  while (!s.empty() && s.back() == '\r') s.pop_back();
}

// The whole archive, in one buffer of its size: the check holds nothing else that grows with it.
base::Result<std::string> ReadArchive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
  struct stat st;
  std::string out;
  // One byte more than the file holds, so that the read that meets its end needs no larger buffer.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(out.capacity() + 1 + out.capacity() / 2);
    std::size_t room = out.capacity() - out.size();
    std::size_t at = out.size();
    out.resize(out.capacity());
    ssize_t n = ::read(fd, out.data() + at, room);
    out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Error(base::PathErrorText("read", path, e));
    }
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

struct Sodium {
  Sodium() { initialised = sodium_init() >= 0; }
  bool initialised;
};

}  // namespace

std::string_view BuiltInPublicKey() {
  return build::kUpdatePublicKey;
}

std::map<std::string, std::string> parseTrustedComment(std::string_view comment) {
  std::map<std::string, std::string> out;
  auto add = [&](std::string_view word) {
    std::size_t c1 = word.find(':');
    if (c1 == std::string_view::npos) {
      out[std::string(word)] = "";
      return;
    }
    std::string_view rest = word.substr(c1 + 1);
    out[std::string(word.substr(0, c1))] = std::string(rest.substr(0, rest.find(':')));
  };
  std::size_t start = std::string_view::npos;  // of the current word
  std::size_t i = 0;
  while (i < comment.size()) {
    base::Rune r = base::DecodeRune(comment.substr(i));
    // An invalid byte decodes as U+FFFD, which is no space.
    bool space = base::IsSpace(r.r);
    if (space && start != std::string_view::npos) {
      add(comment.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) add(comment.substr(start));
  return out;
}

base::Result<base::SemVer> validateUpdateFiles(const std::string& archivePath,
                                               const std::string& signaturePath, std::string_view publicKey) {
  static const Sodium sodium;
  if (!sodium.initialised) return base::Error("cannot start libsodium");
  if (publicKey.empty())
    return base::Error("no update public key: the program was built without UPDATE_PUBLIC_KEY");

  std::array<unsigned char, kKeyBytes> key{};
  if (!DecodeBase64(publicKey, key.data(), key.size())) return base::Error("Invalid encoded public key");

  auto sigFile = base::ReadWholeFile(signaturePath);
  if (!sigFile.ok()) return sigFile.error();
  // At most four parts: the untrusted comment, the signature, the trusted comment and the rest.
  std::vector<std::string> lines;
  std::string_view rest = *sigFile;
  while (lines.size() < 3) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 3) return base::Error("Incomplete encoded signature");
  lines.emplace_back(rest);
  TrimTrailingCR(lines[0]);
  TrimTrailingCR(lines[2]);

  std::array<unsigned char, kSigBytes> sig{};
  std::array<unsigned char, crypto_sign_BYTES> global{};
  if (!DecodeBase64(lines[1], sig.data(), sig.size()) ||
      !DecodeBase64(lines[3], global.data(), global.size()))
    return base::Error("Invalid encoded signature");
  const std::string& trusted = lines[2];

  base::Error verdict;
  {
    auto archive = ReadArchive(archivePath);
    if (!archive.ok()) return archive.error();
    const auto* data = reinterpret_cast<const unsigned char*>(archive->data());

    const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
    if (key[0] != 'E' || key[1] != 'd') {
      verdict = base::Error("Incompatible signature algorithm");
    } else if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) {
      verdict = base::Error("Unsupported signature algorithm");
    } else if (std::memcmp(key.data() + 2, sig.data() + 2, 8) != 0) {
      verdict = base::Error("Incompatible key identifiers");
    } else if (trusted.compare(0, kCommentPrefix.size(), kCommentPrefix) != 0) {
      verdict = base::Error("Unexpected format for the trusted comment");
    } else {
      int rc;
      if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data, archive->size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.data() + 10, hash.data(), hash.size(), key.data() + 10);
      } else {
        rc = crypto_sign_verify_detached(sig.data() + 10, data, archive->size(), key.data() + 10);
      }
      if (rc != 0) verdict = base::Error("Invalid signature");
    }
  }  // the archive's copy is released here, before anything is installed
  if (verdict) return verdict;

  // The global signature covers the signature bytes followed by the comment after its prefix.
  std::string signedComment(reinterpret_cast<const char*>(sig.data() + 10), crypto_sign_BYTES);
  signedComment.append(trusted, kCommentPrefix.size());
  if (crypto_sign_verify_detached(global.data(), reinterpret_cast<const unsigned char*>(signedComment.data()),
                                  signedComment.size(), key.data() + 10) != 0)
    return base::Error("Invalid global signature");

  std::map<std::string, std::string> words = parseTrustedComment(trusted);
  auto it = words.find("version");
  if (it == words.end()) return base::Error("no version in signature");
  auto version = base::SemVer::Parse(it->second);
  if (!version.ok()) return base::Error("invalid version in signature: " + version.error().message());
  return *version;
}

}  // namespace orvidel::update
