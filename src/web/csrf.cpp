/*
 * Guards requests against cross-site forgery with a per-browser secret kept in a signed cookie.
 * Protect reads the cookie through RequestCookie and DecodeCookie, and makes and sets a fresh
 * secret when there is none. It then masks the secret with a new random pad for each request,
 * giving the token and hidden field the handler renders. For any method but GET, HEAD, OPTIONS or
 * TRACE, the token sent back in a header or form field is unmasked and compared with the cookie's
 * secret before the handler runs.
 */
#include "web/csrf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "web/http_date.h"

namespace orvidel::web {

namespace {

// Sizes in bytes of the secret, the big-endian seconds stamp and the HMAC-SHA-256 tag; kMaxCookie
// bounds the cookie text before any decoding.
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kStampSize = 8;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kMaxCookie = 4096;

// The standard and the URL-safe base64 alphabets; the cookie uses the URL-safe one unpadded, the
// token the standard one padded.
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

base::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes gives 1 on success; any other result becomes an error, which Protect turns into a
  // 403.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Error("crypto/rand: cannot read random bytes");
  }
  return out;
}

bool safeMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

}  // namespace

std::string EncodeBase64(std::string_view data, bool urlAlphabet, bool padded) {
  const char* a = urlAlphabet ? kUrl : kStd;
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Every three bytes become four characters of six bits each, highest bits first.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One byte left gives two characters and two bytes give three; the byte 0x41 alone gives QQ,
  // plus == when padded.
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, bool urlAlphabet, bool padded) {
  const char* a = urlAlphabet ? kUrl : kStd;
  std::array<int, 256> val;
  val.fill(-1);
  for (int i = 0; i < 64; ++i) val[static_cast<unsigned char>(a[i])] = i;
  std::size_t fill = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (fill < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++fill;
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;
  // Padding must match what is missing: two characters left need two '=', three need one, four
  // need none.
  if (padded && fill != (4 - text.size() % 4) % 4) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Whenever eight or more bits are gathered, the top eight are emitted; for QQ the second Q
    // makes 12 bits, emits 0x41 and leaves four zero bits, which the check below accepts.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits of the last character beyond the last byte are zero in the one encoding of the bytes.
  if (acc & ((1u << bits) - 1)) return std::nullopt;
  return out;
}

std::optional<std::string> RequestCookie(const Request& r, std::string_view name) {
  auto range = r.header.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      std::size_t eq = part.find('=');
      // Parts without '=' or with another name are skipped; the first match across all Cookie
      // headers is returned, with one pair of surrounding quotes removed.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

Csrf::Csrf(std::string key, TimeSource now) : key_(std::move(key)), now_(std::move(now)) {}

std::chrono::system_clock::time_point Csrf::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string Csrf::mac(std::string_view stamp, std::string_view secret) const {
  std::string msg = std::string(kCookieName) + "|" + std::string(stamp) + std::string(secret);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Csrf::EncodeCookie(std::string_view secret, std::chrono::system_clock::time_point t) const {
  // The stamp is the seconds since the epoch in eight big-endian bytes, so 1 second gives seven
  // zero bytes then 0x01; with a 32-byte secret the cookie is 72 bytes, 96 characters.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::string stamp(kStampSize, '\0');
  for (int i = 7; i >= 0; --i) {
    stamp[static_cast<std::size_t>(i)] = static_cast<char>(secs & 0xFF);
    secs >>= 8;
  }
  return EncodeBase64(stamp + std::string(secret) + mac(stamp, secret), true, false);
}

std::optional<std::string> Csrf::DecodeCookie(std::string_view value) const {
  if (value.size() > kMaxCookie) return std::nullopt;
  auto raw = DecodeBase64(value, true, false);
  if (!raw || raw->size() < kStampSize + kMacSize) return std::nullopt;
  std::string_view all(*raw);
  std::string_view stamp = all.substr(0, kStampSize);
  std::string_view secret = all.substr(kStampSize, all.size() - kStampSize - kMacSize);
  std::string_view got = all.substr(all.size() - kMacSize);
  std::string want = mac(stamp, secret);
  // The tag is compared in constant time before the stamp or the secret is used.
  if (CRYPTO_memcmp(want.data(), got.data(), kMacSize) != 0) return std::nullopt;
  int64_t secs = 0;
  for (char c : stamp) secs = (secs << 8) | static_cast<uint8_t>(c);
  int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // A cookie older than kMaxAge seconds is refused, which makes Protect issue a new secret.
  if (secs < nowSecs - kMaxAge) return std::nullopt;
  if (secret.size() != kSecretSize) return std::nullopt;
  return std::string(secret);
}

std::string Csrf::Mask(std::string_view secret, std::string_view pad) {
  std::string out(pad);
  // The token is the pad followed by pad XOR secret; a fresh pad per request makes every token
  // differ while the secret stays the same.
  for (std::size_t i = 0; i < secret.size() && i < pad.size(); ++i)
    out += static_cast<char>(pad[i] ^ secret[i]);
  return EncodeBase64(out, false, true);
}

std::optional<std::string> Csrf::Unmask(std::string_view token) {
  auto raw = DecodeBase64(token, false, true);
  if (!raw || raw->size() != 2 * kSecretSize) return std::nullopt;
  std::string secret(kSecretSize, '\0');
  // XOR of the two halves gives back the secret; only 64 decoded bytes pass the check above.
  for (std::size_t i = 0; i < kSecretSize; ++i)
    secret[i] = static_cast<char>((*raw)[i] ^ (*raw)[i + kSecretSize]);
  return secret;
}

TrustedHtml Csrf::HiddenField(const std::string& token) {
  // The token is spliced in as it is; a token from Mask holds only base64 characters and '=', none
  // of which ends the attribute.
  return TrustedHtml("<input type=\"hidden\" name=\"" + std::string(kFieldName) + "\" value=\"" + token +
                     "\">");
}

Handler Csrf::Protect(Handler next) const {
  return [self = shared_from_this(), next = std::move(next)](ResponseWriter& w, Request& r) {
    const Csrf& c = *self;
    auto refuse = [&](const std::string& reason) { Error(w, "Forbidden - " + reason, 403); };
    std::optional<std::string> secret;
    if (auto v = RequestCookie(r, kCookieName)) secret = c.DecodeCookie(*v);
    if (!secret) {
      // A missing, altered or expired cookie leads to a new secret and Set-Cookie; an unsafe
      // request in that case is checked against the new secret.
      auto fresh = randomBytes(kSecretSize);
      if (!fresh.ok()) return refuse(fresh.error().message());
      secret = std::move(*fresh);
      auto t = c.now();
      long long expires =
          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() + kMaxAge;
      w.Header().insert("Set-Cookie", std::string(kCookieName) + "=" + c.EncodeCookie(*secret, t) +
                                          "; Expires=" + HttpDate(expires) + "; Max-Age=" +
                                          std::to_string(kMaxAge) + "; HttpOnly; Secure; SameSite=Lax");
    }
    auto pad = randomBytes(kSecretSize);
    if (!pad.ok()) return refuse(pad.error().message());
    r.csrfToken = Mask(*secret, *pad);
    r.csrfField = HiddenField(r.csrfToken);

    if (!safeMethod(r.method)) {
      // The header is read first, and the form field only when the header is empty.
      std::string sent = r.Header("X-CSRF-Token");
      if (sent.empty()) sent = r.PostFormValue(kFieldName);
      if (sent.empty()) return refuse("CSRF token not found in request");
      auto got = Unmask(sent);
      if (!got || CRYPTO_memcmp(got->data(), secret->data(), kSecretSize) != 0)
        return refuse("CSRF token invalid");
    }
    // The response depends on the cookie, so shared caches must keep one copy per cookie.
    w.Header().insert("Vary", "Cookie");
    next(w, r);
  };
}

}  // namespace orvidel::web
