// links: web net
//
// The console's form parsing on arbitrary bodies: nothing may end the process; URL-encoded values written
// back (every byte but the unreserved ones escaped) parse to the same values; a multipart body gives only
// text fields that stand in the body as they are; and values sent back as a multipart body, names in plain
// or RFC 2231 form, come out the same.
//
// The first line of the input is the Content-Type; the rest is the body. Either is also tried as a
// URL-encoded body of its own.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/content_disposition.h"
#include "web/form.h"

using namespace orvidel;
using web::FormValues;

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Query(const FormValues& values, bool plus) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += Escape(name, plus) + "=" + Escape(v, plus);
    }
  }
  return out;
}

void CheckQuery(std::string_view text) {
  auto got = web::ParseQuery(text);
  if (!got.ok()) return;
  for (bool plus : {false, true}) {
    auto back = web::ParseQuery(Query(*got, plus));
    if (!back.ok() || *back != *got) std::abort();
  }
}

// The values as a browser would send them; empty when a value holds the delimiter.
std::string Multipart(const FormValues& values, const std::string& boundary, bool rfc2231) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (("\r\n" + v).find("\r\n--" + boundary) != std::string::npos) return {};
      out += "--" + boundary + "\r\nContent-Disposition: form-data; ";
      if (rfc2231 || name.find_first_of("\"\\\r\n") != std::string::npos) {
        out += "name*=utf-8''" + Escape(name, false);
      } else {
        out += "name=\"" + name + "\"";
      }
      out += "\r\n\r\n" + v + "\r\n";
    }
  }
  return out + "--" + boundary + "--\r\n";
}

void CheckBody(std::string_view contentType, std::string_view body) {
  auto got = web::ParseFormBody(contentType, body);
  if (!got.ok()) return;
  auto type = net::ParseMediaType(contentType);
  if (!type.ok()) {
    // Only an empty Content-Type passes without one, and it gives no values.
    if (!contentType.empty() || !got->empty()) std::abort();
    return;
  }
  if (type->type == "application/x-www-form-urlencoded") return;  // as CheckQuery(body)
  if (type->type != "multipart/form-data") {
    if (!got->empty()) std::abort();
    return;
  }
  for (const auto& [name, list] : *got) {
    if (name.empty()) std::abort();
    for (const auto& v : list)
      if (body.find(v) == std::string_view::npos) std::abort();
  }
  for (bool rfc2231 : {false, true}) {
    const std::string boundary = "fuzz-boundary";
    const std::string again = Multipart(*got, boundary, rfc2231);
    if (again.empty()) continue;
    auto back = web::ParseFormBody("multipart/form-data; boundary=" + boundary, again);
    if (!back.ok() || *back != *got) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view contentType = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  CheckQuery(text);
  CheckQuery(body);
  CheckBody(contentType, body);
  return 0;
}
