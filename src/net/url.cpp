/*
 * Small text helpers for the network code: padded base64, a Basic authorization value built on it,
 * form-style query escaping, and a check for a port that the URL parser cut short.
 */
#include "net/url.h"

namespace orvidel::net {

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole three-byte groups first; for "abcd" the loop takes "abc", leaves i at 3, and the
  // one-byte remainder gets two characters and "==".
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// User and password are joined with a colon before encoding: "a" and "b" become "a:b", which
// encodes to "Basic YTpi".
std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string creds(user);
  creds += ':';
  creds += password;
  return "Basic " + Base64(creds);
}

std::string QueryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low nibble: '/' (0x2F) becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> MistypedPort(boost::urls::url_view u) {
  if (!u.has_port()) return std::nullopt;
  std::string_view path = u.encoded_path();
  // After a port, a path that does not start with '/' means the digits ended early: "h:80x/y"
  // gives port "80" and path "x/y", and the result is "80x".
  if (!path.empty() && path.front() != '/') {
    return std::string(u.port()) + std::string(path.substr(0, path.find('/')));
  }
  return std::nullopt;
}

}  // namespace orvidel::net
