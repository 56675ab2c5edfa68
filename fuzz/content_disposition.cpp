// links: net
//
// The Content-Disposition (and Content-Type) parser on arbitrary text: nothing may end the process; what
// it accepts has a lower-case type of one token or two around a slash and lower-case parameter names; and
// the value written back, each parameter once in RFC 2231 form and once as a token or quoted string where
// one can carry it, parses to the same type and parameters.

#include "net/content_disposition.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using orvidel::net::MediaType;
using orvidel::net::ParseMediaType;

namespace {

constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";

bool TokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!TokenChar(c)) return false;
  return true;
}

bool Lower(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

std::string Rfc2231(std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "utf-8''";
  for (unsigned char c : v) {
    if (TokenChar(static_cast<char>(c)) && c != '%' && c != '*' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Format(const MediaType& mt, bool plain) {
  std::string out = mt.type;
  for (const auto& [name, value] : mt.params) {
    out += "; ";
    // A parameter without a name of its own has only the RFC 2231 form ("*=...").
    if (plain && !name.empty() && Token(value)) {
      out += name + "=" + value;
    } else if (plain && !name.empty() && value.find_first_of("\r\n") == std::string::npos) {
      out += name + "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += name + "*=" + Rfc2231(value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mt = ParseMediaType(text);
  if (!mt.ok()) {
    if (mt.error().message().rfind("mime: ", 0) != 0) std::abort();
    return 0;
  }
  const std::size_t slash = mt->type.find('/');
  if (!Lower(mt->type) || !Token(mt->type.substr(0, slash)) ||
      (slash != std::string::npos && !Token(mt->type.substr(slash + 1))))
    std::abort();
  for (const auto& [name, value] : mt->params) {
    // A name of a lone "*" is a parameter without a name of its own in RFC 2231 form.
    if (!Lower(name) || name.find('*') != std::string::npos || (!name.empty() && !Token(name))) std::abort();
  }
  for (bool plain : {false, true}) {
    const std::string again = Format(*mt, plain);
    auto back = ParseMediaType(again);
    if (!back.ok() || back->type != mt->type || back->params != mt->params) std::abort();
  }
  return 0;
}
