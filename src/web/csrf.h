#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace orvidel::web {

// Cross-site request forgery protection: a per-browser secret of 32 random bytes kept in a signed,
// time-stamped cookie, and for every request a fresh masked token derived from it, which pages put into
// their forms (the hidden field) and scripts send in the X-CSRF-Token header. Requests other than GET,
// HEAD, OPTIONS and TRACE must carry a token that unmasks to the cookie's secret.
//
// Cookie value: base64url(time as 8 bytes big-endian, secret, HMAC-SHA256 over name, time and secret)
// under the console's signing key. It counts as absent when it is longer than 4096 characters, its MAC is
// wrong, it is older than the maximum age or its secret is not 32 bytes; a new secret is then drawn and the
// cookie set. Masked token: standard base64 of pad and pad XOR secret (88 characters).
//
// Immutable after construction; any number of requests use it at once.
class Csrf : public std::enable_shared_from_this<Csrf> {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;
  static constexpr const char* kCookieName = "_orvidel_csrf";
  static constexpr const char* kFieldName = "csrf_token";
  static constexpr long long kMaxAge = 43200;

  // key: the signing key's text, whose bytes are the HMAC key. now: the clock of the time stamps.
  explicit Csrf(std::string key, TimeSource now = nullptr);

  // The layer (the object must be owned by a shared pointer): it attaches the request's masked token and
  // hidden field, sets the cookie when it was absent, tests the token of unsafe methods and refuses with 403
  // "Forbidden - <reason>".
  Handler Protect(Handler next) const;

  // The parts, for tests.
  std::string EncodeCookie(std::string_view secret, std::chrono::system_clock::time_point t) const;
  std::optional<std::string> DecodeCookie(std::string_view value) const;
  static std::string Mask(std::string_view secret, std::string_view pad);
  // The secret that a token carries; nothing for a token that is not 88 characters of standard base64.
  static std::optional<std::string> Unmask(std::string_view token);
  static TrustedHtml HiddenField(const std::string& token);

 private:
  std::string mac(std::string_view stamp, std::string_view secret) const;
  std::chrono::system_clock::time_point now() const;

  std::string key_;
  TimeSource now_;
};

// Strict base64 decoding (RFC 4648 alphabet and "=" fill, the unused bits of the last character zero, so
// only the one encoding of the bytes decodes): nothing for any other text.
std::optional<std::string> DecodeBase64(std::string_view text, bool urlAlphabet, bool padded);
std::string EncodeBase64(std::string_view data, bool urlAlphabet, bool padded);

// The value of the first cookie of the name in the request's Cookie headers.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name);

}  // namespace orvidel::web
