/*
 * Exercises the console's CSRF guard: the signed cookie that carries a 32-byte secret, the masked
 * tokens made from that secret, the strict Base64 beneath both, and the layer that wraps a
 * handler. The layer tests send one request at a time through Protect into a Recorder, then read
 * back the Set-Cookie field and the token the handler saw. A GET hands out the cookie and a token,
 * and a later unsafe request must bring them back. A clock variable shared with each Csrf lets the
 * tests age a cookie without waiting.
 */
#include "web/csrf.h"

#include <gtest/gtest.h>

#include "recorder.h"

namespace orvidel::web {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::Recorder;
using Clock = std::chrono::system_clock;

// Every cookie and token in these tests is built from this secret. Its 32 bytes are the only
// length DecodeCookie accepts, as the 31- and 33-byte cases below show.
const std::string kSecret(32, 's');

// Percent-encodes the three Base64 characters that a urlencoded form would misread, so a token
// survives as a form field; a bare '+' would otherwise decode to a space.
std::string FormEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '+')
      out += "%2B";
    else if (c == '/')
      out += "%2F";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

std::shared_ptr<Csrf> MakeCsrf(Clock::time_point* now,
                               const std::string& key = "signing-key-of-32-characters-abc") {
  // The lambda reads through the pointer on each call, so a test moves this Csrf's time just by
  // changing the variable it passed in.
  return std::make_shared<Csrf>(key, [now] { return *now; });
}

TEST(CsrfCookie, DecodesOnlyItsOwnFreshUntamperedCookies) {
  Clock::time_point now = Clock::now();
  auto csrf = MakeCsrf(&now);
  std::string good = csrf->EncodeCookie(kSecret, now);
  std::string tampered = good;
  // Taking whichever of 'A' and 'B' the character is not guarantees the copy differs in exactly
  // one place.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, value;
    bool valid;
  } cases[] = {
      {"fresh", good, true},
      {"one second short of the maximum age", csrf->EncodeCookie(kSecret, now - 43199s), true},
      {"at the maximum age", csrf->EncodeCookie(kSecret, now - 43200s), true},
      {"older than the maximum age", csrf->EncodeCookie(kSecret, now - 43201s), false},
      {"tampered", tampered, false},
      {"signed with another key", MakeCsrf(&now, "another-key")->EncodeCookie(kSecret, now), false},
      {"a 31-byte secret", csrf->EncodeCookie(std::string(31, 's'), now), false},
      {"a 33-byte secret", csrf->EncodeCookie(std::string(33, 's'), now), false},
      {"over 4096 characters", good + std::string(4097 - good.size(), 'A'), false},
      {"not base64", "!!!" + good, false},
      {"empty", "", false},
  };
  // The age cases pin the bound: a cookie exactly 43200 seconds old still decodes and one second
  // more fails, the same figure the layer sends as Max-Age.
  for (const auto& c : cases) {
    auto got = csrf->DecodeCookie(c.value);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    // The secret is compared only for rows meant to pass, so a wrongly accepted cookie fails once,
    // on has_value, rather than twice.
    if (got && c.valid) {
      EXPECT_EQ(*got, kSecret) << c.name;
    }
  }
}

TEST(CsrfToken, MasksWithAFreshPadAndUnmasksOnlyWellFormedTokens) {
  std::string pad1(32, '\x01'), pad2(32, '\x7f');
  // Two pads over one secret give different tokens that both unmask to it. A token decodes to 64
  // bytes, which Base64 writes as 21 full groups of four characters plus a last group of two
  // characters and "==", 88 in all.
  std::string t1 = Csrf::Mask(kSecret, pad1), t2 = Csrf::Mask(kSecret, pad2);
  EXPECT_EQ(t1.size(), 88u);
  EXPECT_EQ(t1.substr(86), "==");
  EXPECT_NE(t1, t2);
  EXPECT_EQ(Csrf::Unmask(t1), kSecret);
  EXPECT_EQ(Csrf::Unmask(t2), kSecret);
  // Each rejected form breaks one rule: one character short, one character over, a last group that
  // is all fill, characters outside the alphabet, 63 bytes that encode cleanly to 84 characters
  // but are one byte short, and the empty string.
  for (std::string bad : {t1.substr(1), t1 + "A", t1.substr(0, 84) + "====", std::string(88, '*'),
                          EncodeBase64(std::string(63, 'x'), false, true), std::string()}) {
    EXPECT_FALSE(Csrf::Unmask(bad)) << bad;
  }
}

TEST(Base64, StrictDecodingOfBothAlphabets) {
  // Worked through: bytes FB FF are the bits 111110, 111111 and 1111 plus two zero bits, indexes
  // 62, 63 and 60, that is '+', '/' and '8'; the standard alphabet then pads the group to four
  // characters with '='.
  EXPECT_EQ(EncodeBase64("\xfb\xff", false, true), "+/8=");
  // The URL-safe alphabet writes indexes 62 and 63 as '-' and '_', and with padding off it drops
  // the '='.
  EXPECT_EQ(EncodeBase64("\xfb\xff", true, false), "-_8");
  EXPECT_EQ(DecodeBase64("+/8=", false, true), "\xfb\xff");
  EXPECT_EQ(DecodeBase64("-_8", true, false), "\xfb\xff");
  EXPECT_FALSE(DecodeBase64("+/8", false, true));   // fill missing
  EXPECT_FALSE(DecodeBase64("-_8=", true, false));  // fill where none belongs
  EXPECT_FALSE(DecodeBase64("+/8=", true, false));  // the other alphabet
  // '=' may only close the last group; here it sits before a data character.
  EXPECT_FALSE(DecodeBase64("ab=c", false, true));  // fill inside
  // The same bytes with unused bits set in the last character: not their encoding.
  EXPECT_FALSE(DecodeBase64("+/9=", false, true));
  // '9' is index 61, which sets one of the two bits left unused when sixteen data bits fill three
  // characters, so a strict decoder refuses it instead of reading FB FF.
  EXPECT_FALSE(DecodeBase64("-_9", true, false));
  // A single byte leaves four unused bits in the second character: 'Q', index 16, has them clear
  // and decodes to 'A', while 'R', index 17, sets one of them.
  EXPECT_FALSE(DecodeBase64("QR==", false, true));
  EXPECT_EQ(DecodeBase64("QQ==", false, true), "A");
  // A token's last character carries four bits of its 64 bytes: one of A, Q, g and w, never the next.
  std::string token = Csrf::Mask(kSecret, std::string(32, '\x01'));
  // Index 85 is the second character of the last group, just before the two '='. It holds two bits
  // of the final byte above four unused bits, so its index is a multiple of 16. Adding one sets
  // the lowest unused bit.
  ASSERT_NE(std::string_view("AQgw").find(token[85]), std::string_view::npos) << token;
  ++token[85];
  EXPECT_FALSE(Csrf::Unmask(token)) << token;
}

// Each test gets its own clock and Csrf. Send clears reached before every exchange, so reached
// describes the latest call.
class CsrfLayer : public ::testing::Test {
 protected:
  // One exchange through the layer; the handler records the token it was given.
  Recorder Send(const std::string& method, const std::string& cookie, const std::string& header,
                const std::string& body = "", const std::string& type = "application/x-www-form-urlencoded") {
    Request r = MakeRequest(method, "/config/edit");
    // Headers are set only when given, so an empty argument leaves the field absent rather than
    // present and empty.
    if (!cookie.empty()) r.header.set("Cookie", cookie);
    if (!header.empty()) r.header.set("X-CSRF-Token", header);
    // Content-Type goes only with a non-empty body; the urlencoded default is what lets the layer
    // look for a csrf_token field in it.
    if (!body.empty()) r.header.set("Content-Type", type);
    r.body = body;
    Recorder w;
    reached = false;
    // Protect returns the wrapped handler, which is called at once. When the layer refuses, the
    // inner lambda never runs, and token and field keep the values from the previous exchange.
    csrf->Protect([this](ResponseWriter& rw, Request& req) {
      reached = true;
      token = req.csrfToken;
      field = req.csrfField.html();
      rw.Write("ok");
    })(w, r);
    return w;
  }
  // The cookie pair that a Set-Cookie answer carries.
  static std::string CookieOf(const Recorder& w) {
    std::string sc = w.Get("Set-Cookie");
    // Keeps what comes before the first ';', the name=value pair a browser sends back in Cookie;
    // with no Set-Cookie, find gives npos and the empty string comes back.
    return sc.substr(0, sc.find(';'));
  }

  // Tests advance this to age a cookie; the Csrf below reads it on every call.
  Clock::time_point now = Clock::now();
  std::shared_ptr<Csrf> csrf = MakeCsrf(&now);
  bool reached = false;
  std::string token, field;
};

TEST_F(CsrfLayer, AGetSetsTheCookieOnceAndGivesEveryRequestItsOwnToken) {
  Recorder first = Send("GET", "", "");
  ASSERT_TRUE(reached);
  std::string sc = first.Get("Set-Cookie");
  // rfind starting at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(sc.rfind("_orvidel_csrf=", 0), 0u) << sc;
  EXPECT_NE(sc.find("; Expires="), std::string::npos) << sc;
  EXPECT_NE(sc.find(" GMT; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << sc;
  EXPECT_EQ(sc.find("Path="), std::string::npos) << sc;
  EXPECT_EQ(sc.find("Domain="), std::string::npos) << sc;
  // The page's token depends on the request's cookie, and Vary: Cookie tells caches exactly that.
  EXPECT_EQ(first.Get("Vary"), "Cookie");
  std::string t1 = token;
  EXPECT_EQ(t1.size(), 88u);
  EXPECT_EQ(field, "<input type=\"hidden\" name=\"csrf_token\" value=\"" + t1 + "\">");

  std::string cookie = CookieOf(first);
  Recorder second = Send("GET", cookie, "");
  EXPECT_EQ(second.Get("Set-Cookie"), "") << "a valid cookie is never set again";
  EXPECT_NE(token, t1);
  // Both tokens are good for the same browser.
  EXPECT_EQ(Send("POST", cookie, t1).body, "ok");
  EXPECT_EQ(Send("POST", cookie, token).body, "ok");
}

TEST_F(CsrfLayer, UnsafeMethodsNeedATokenOfTheCookiesSecret) {
  Recorder page = Send("GET", "", "");
  std::string cookie = CookieOf(page), good = token;
  // A GET without a cookie makes a second, unrelated secret; its token is the foreign one below.
  Recorder other = Send("GET", "", "");
  std::string foreign = token;

  struct Case {
    std::string name, method, cookie, header, body, type;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"the header", "POST", cookie, good, "", "", ""},
      {"the form field", "POST", cookie, "", "a=1&csrf_token=" + FormEscape(good), "", ""},
      {"a multipart field", "POST", cookie, "",
       "--XX\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + good + "\r\n--XX--\r\n",
       "multipart/form-data; boundary=XX", ""},
      {"the header before the field", "POST", cookie, good, "csrf_token=junk", "", ""},
      {"neither", "POST", cookie, "", "", "", "CSRF token not found in request"},
      {"an empty field", "PUT", cookie, "", "csrf_token=", "", "CSRF token not found in request"},
      {"a field only in a body of another type", "POST", cookie, "", "csrf_token=" + good, "text/plain",
       "CSRF token not found in request"},
      {"another browser's token", "POST", cookie, foreign, "", "", "CSRF token invalid"},
      {"87 characters", "POST", cookie, good.substr(1), "", "", "CSRF token invalid"},
      {"89 characters", "POST", cookie, good + "A", "", "", "CSRF token invalid"},
      {"no cookie", "POST", "", good, "", "", "CSRF token invalid"},
      {"DELETE with no token", "DELETE", cookie, "", "", "", "CSRF token not found in request"},
      {"HEAD", "HEAD", cookie, "", "", "", ""},
      {"OPTIONS", "OPTIONS", cookie, "", "", "", ""},
      {"TRACE", "TRACE", cookie, "", "", "", ""},
  };
  // The accepted rows show that the header is read before the form field, that multipart fields
  // count, and that HEAD, OPTIONS and TRACE pass with no token. "No cookie" is reported as invalid
  // rather than not found, because the header does carry a token.
  for (const auto& c : cases) {
    // The five-argument call is used only when a row sets a type, so the other rows keep Send's
    // urlencoded default.
    Recorder w = c.type.empty() ? Send(c.method, c.cookie, c.header, c.body)
                                : Send(c.method, c.cookie, c.header, c.body, c.type);
    if (c.reason.empty()) {
      EXPECT_TRUE(reached) << c.name;
      EXPECT_EQ(w.code, 200) << c.name;
      EXPECT_EQ(w.Get("Vary"), "Cookie") << c.name;
    } else {
      EXPECT_FALSE(reached) << c.name;
      EXPECT_EQ(w.code, 403) << c.name;
      EXPECT_EQ(w.body, "Forbidden - " + c.reason + "\n") << c.name;
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

TEST_F(CsrfLayer, AnExpiredCookieFailsAndIsReplacedSoTheNextFormWorks) {
  Recorder page = Send("GET", "", "");
  std::string cookie = CookieOf(page), old = token;
  // Moves the clock one second past the maximum age.
  now += 43201s;
  Recorder late = Send("POST", cookie, old);
  EXPECT_EQ(late.code, 403);
  EXPECT_EQ(late.body, "Forbidden - CSRF token invalid\n");
  // The 403 itself carries a new Set-Cookie, which replaces the expired one.
  std::string fresh = CookieOf(late);
  ASSERT_NE(fresh, "");
  EXPECT_NE(fresh, cookie);
  // Its answer goes unchecked; the GET only makes the layer hand out a token for the fresh cookie,
  // which lands in token.
  Send("GET", fresh, "");
  EXPECT_EQ(Send("POST", fresh, token).body, "ok");
}

}  // namespace
}  // namespace orvidel::web
