#include "update/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/unique_fd.h"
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

// The archive, open for the check. Its bytes are never copied whole: the hash of a prehashed signature
// reads them through a small buffer, and a legacy signature, whose Ed25519 check needs the whole message in
// one piece, gets the file mapped read-only. The file lies in the update's own private directory, so
// nothing truncates it under the mapping.
class Archive {
 public:
  static base::Result<Archive> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
    return Archive(fd, path);
  }

  // BLAKE2b-512 of the whole file, as minisign's prehashed signatures sign it.
  base::Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> Hash() const {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(kReadBuffer);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error(base::PathErrorText("read", path_, errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
  }

  // Whether the legacy signature over the whole file verifies, or why the file could not be read.
  base::Result<bool> VerifyWhole(const unsigned char* sig, const unsigned char* key) const {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return base::Error(base::PathErrorText("stat", path_, errno));
    if (st.st_size == 0) return crypto_sign_verify_detached(sig, nullptr, 0, key) == 0;
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX)
      return base::Error(base::PathErrorText("mmap", path_, ENOMEM));
    const auto size = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (at == MAP_FAILED) return base::Error(base::PathErrorText("mmap", path_, errno));
    // Advice only: the read comes out the same without it.
    (void)::madvise(at, size, MADV_SEQUENTIAL);
    bool ok = crypto_sign_verify_detached(sig, static_cast<const unsigned char*>(at), size, key) == 0;
    ::munmap(at, size);
    return ok;
  }

 private:
  static constexpr std::size_t kReadBuffer = 64 * 1024;
  Archive(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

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

  auto sigFile = base::ReadWholeFile(signaturePath, kMaxSignatureFileSize);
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

  auto archive = Archive::Open(archivePath);
  if (!archive.ok()) return archive.error();

  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (key[0] != 'E' || key[1] != 'd') return base::Error("Incompatible signature algorithm");
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) return base::Error("Unsupported signature algorithm");
  if (std::memcmp(key.data() + 2, sig.data() + 2, 8) != 0) return base::Error("Incompatible key identifiers");
  if (trusted.compare(0, kCommentPrefix.size(), kCommentPrefix) != 0)
    return base::Error("Unexpected format for the trusted comment");
  bool valid;
  if (prehashed) {
    auto hash = archive->Hash();
    if (!hash.ok()) return hash.error();
    valid = crypto_sign_verify_detached(sig.data() + 10, hash->data(), hash->size(), key.data() + 10) == 0;
  } else {
    auto whole = archive->VerifyWhole(sig.data() + 10, key.data() + 10);
    if (!whole.ok()) return whole.error();
    valid = *whole;
  }
  if (!valid) return base::Error("Invalid signature");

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
