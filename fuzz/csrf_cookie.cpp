// links: web
//
// The console's forgery protection on arbitrary bytes: nothing may end the process; base64 text decodes
// only in its one canonical form, so whatever decodes encodes back to the same text; a cookie that decodes
// re-encodes to the same value, and a cookie made from a secret and a time decodes to that secret exactly
// when the secret has its size and the time is within the maximum age; a masked token unmasks to its
// secret; the first cookie of a name is the value a Cookie header gives it; and a form sent with the cookie
// passes the layer exactly when its token carries the cookie's secret.
//
// The first byte chooses how the cookie's secret and the token are made, the next four the cookie's age.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/csrf.h"
#include "web/http.h"

using namespace orvidel;
using web::Csrf;

namespace {

using Clock = std::chrono::system_clock;
constexpr int64_t kNow = 1767225600;  // 2026-01-01

class Recorder final : public web::ResponseWriter {
 public:
  web::Fields& Header() override { return header_; }
  std::size_t Write(std::string_view data) override { return data.size(); }
  void WriteHeader(int code) override { code_ = code; }
  std::optional<web::TakenOver> Hijack() override { return std::nullopt; }
  int code() const { return code_; }

 private:
  web::Fields header_;
  int code_ = 0;
};

const std::shared_ptr<Csrf>& Layer() {
  static const auto csrf = std::make_shared<Csrf>(
      "fuzz signing key", [] { return Clock::time_point(std::chrono::seconds(kNow)); });
  return csrf;
}

void CheckBase64(std::string_view text) {
  for (bool url : {false, true}) {
    for (bool padded : {false, true}) {
      if (auto raw = web::DecodeBase64(text, url, padded))
        if (web::EncodeBase64(*raw, url, padded) != text) std::abort();
      if (web::DecodeBase64(web::EncodeBase64(text, url, padded), url, padded) != text) std::abort();
    }
  }
}

// The stamp a cookie value carries, by its first eight bytes.
Clock::time_point Stamp(std::string_view value) {
  auto raw = web::DecodeBase64(value, true, false);
  if (!raw || raw->size() < 8) std::abort();
  uint64_t secs = 0;
  for (int i = 0; i < 8; ++i) secs = secs << 8 | static_cast<uint8_t>((*raw)[static_cast<std::size_t>(i)]);
  return Clock::time_point(std::chrono::seconds(static_cast<int64_t>(secs)));
}

void CheckCookie(const Csrf& csrf, std::string_view value) {
  if (auto secret = csrf.DecodeCookie(value)) {
    if (secret->size() != 32 || csrf.EncodeCookie(*secret, Stamp(value)) != value) std::abort();
  }
}

bool Passes(const std::string& cookieHeader, const std::string& token) {
  web::Request r;
  r.method = "POST";
  r.header.insert("Cookie", cookieHeader);
  if (!token.empty()) r.header.insert("X-CSRF-Token", token);
  Recorder w;
  bool passed = false;
  Layer()->Protect([&](web::ResponseWriter&, web::Request&) { passed = true; })(w, r);
  if (passed == (w.code() == 403)) std::abort();
  return passed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Csrf& csrf = *Layer();
  CheckBase64(text);
  CheckCookie(csrf, text);
  if (auto secret = Csrf::Unmask(text)) {
    if (secret->size() != 32 || web::DecodeBase64(text, false, true)->size() != 64) std::abort();
  }

  // The Cookie header as sent: the first cookie of the name, quotes around its value dropped.
  {
    web::Request r;
    r.header.insert("Cookie", text);
    if (auto v = web::RequestCookie(r, Csrf::kCookieName)) {
      if (text.find(std::string(Csrf::kCookieName) + "=") == std::string_view::npos) std::abort();
      if (text.find(*v) == std::string_view::npos) std::abort();
    }
  }

  if (size < 5) return 0;
  const uint8_t how = data[0];
  int32_t age = 0;
  for (int i = 1; i < 5; ++i) age = static_cast<int32_t>(static_cast<uint32_t>(age) << 8 | data[i]);
  const std::string_view rest = text.substr(5);
  // Mostly a secret of the right size, cut from or padded out of the rest; sometimes the rest as it is.
  std::string secret(rest);
  if (how & 1) secret.resize(32, '\x5a');
  const Clock::time_point made(std::chrono::seconds(kNow - age));
  const std::string cookie = csrf.EncodeCookie(secret, made);
  const auto decoded = csrf.DecodeCookie(cookie);
  const bool valid = secret.size() == 32 && age <= Csrf::kMaxAge;
  if (decoded.has_value() != valid || (decoded && *decoded != secret)) std::abort();
  CheckCookie(csrf, cookie);

  // A pad from the secret's bytes turned around; the token carries the secret or, when asked, one changed
  // in a byte.
  std::string pad(secret.rbegin(), secret.rend());
  pad.resize(32, '\x33');
  std::string carried = secret;
  carried.resize(32, '\0');
  if (how & 2) carried[how % 32] ^= static_cast<char>(1 + (how >> 2));
  const std::string token = Csrf::Mask(carried, pad);
  if (Csrf::Unmask(token) != carried) std::abort();
  if (valid) {
    const std::string header = "theme=dark; " + std::string(Csrf::kCookieName) + "=" + cookie;
    if (Passes(header, token) != (carried == secret)) std::abort();
  } else if (Passes(std::string(Csrf::kCookieName) + "=" + cookie, token)) {
    // A cookie that does not decode makes a new secret, which no token sent before can carry.
    std::abort();
  }
  return 0;
}
