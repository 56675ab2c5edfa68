#pragma once

// One browser's worth of state against a Rig: the forgery-protection cookie it got with its first page and
// the token of the page it loaded last, so that its form posts pass the forgery protection as a browser's
// would.

#include <string>
#include <utility>
#include <vector>

#include "rig.h"

namespace orvidel::webtest {

// URL-encoding of one form value: unreserved bytes stay, every other byte is %XX.
inline std::string FormEscape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class Session {
 public:
  explicit Session(Rig& rig) : rig_(rig) {}

  // A GET of the page; keeps its cookie (when new) and its token.
  Answer Load(const std::string& path) {
    Answer a = rig_.Get(path, cookieHeader());
    keep(a);
    return a;
  }

  // A form POST with the token of the last page loaded, the fields URL-encoded in the order given.
  Answer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body = "csrf_token=" + FormEscape(token_);
    for (const auto& [k, v] : fields) body += "&" + FormEscape(k) + "=" + FormEscape(v);
    return PostRaw(path, body);
  }

  // A POST of the body as it is, the token in the header.
  Answer PostRaw(const std::string& path, const std::string& body) {
    Answer a = rig_.Get(path,
                        cookieHeader() + "X-CSRF-Token: " + token_ +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                        "POST", body);
    keep(a);
    return a;
  }

 private:
  std::string cookieHeader() const { return cookie_.empty() ? "" : "Cookie: " + cookie_ + "\r\n"; }
  void keep(const Answer& a) {
    if (!a.setCookies.empty()) cookie_ = a.setCookies[0].substr(0, a.setCookies[0].find(';'));
    auto t = a.headers.find("x-csrf-token");
    if (t != a.headers.end()) token_ = t->second;
  }

  Rig& rig_;
  std::string cookie_, token_;
};

}  // namespace orvidel::webtest
