/*
 * Turns request bodies and query strings into FormValues, where each name maps to its values in
 * arrival order. ParseFormBody chooses by media type between ParseQuery, which splits pairs and
 * unescapes them, and parseMultipart, which walks the parts delimiter by delimiter. Both stop at
 * the first malformed piece and return its error.
 */
#include "web/form.h"

#include "base/text.h"
#include "net/content_disposition.h"

namespace orvidel::web {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a blank and %XX a byte, so "a%2Fb+c" gives "a/b c". A '%' without two hex digits
// after it fails, quoting up to three characters from the '%'.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return base::Error("invalid URL escape \"" + bad + "\"");
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Strips blanks and tabs at both ends, and a CR at the end.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

base::Result<FormValues> parseMultipart(std::string_view body, const std::string& boundary) {
  if (boundary.empty()) return base::Error("no multipart boundary param in Content-Type");
  FormValues out;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Error("multipart: NextPart: EOF");
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return out;  // the closing delimiter
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return base::Error("multipart: NextPart: EOF");
    pos = eol + 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    std::string name;
    bool file = false;
    // A part with no header lines: the blank line comes at once, and headEnd is set two before pos
    // so that headEnd + 4 lands after it. With pos 100, the part's value starts at 102.
    if (body.substr(pos, 2) == "\r\n") {
      headEnd = pos - 2;
    } else if (headEnd == std::string_view::npos) {
      return base::Error("multipart: NextPart: EOF");
    }
    // The header block keeps its last line's CRLF, so the loop below splits every line alike.
    std::string_view head = headEnd + 2 > pos ? body.substr(pos, headEnd + 2 - pos) : std::string_view();
    while (!head.empty()) {
      std::size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = base::Lower(trimSpace(line.substr(0, colon)));
      if (key != "content-disposition") continue;
      auto mt = net::ParseMediaType(trimSpace(line.substr(colon + 1)));
      if (!mt.ok() || mt->type != "form-data") continue;
      auto n = mt->params.find("name");
      if (n != mt->params.end()) name = n->second;
      file = mt->params.count("filename") > 0;
    }
    pos = headEnd + 4;
    std::size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string_view::npos) return base::Error("multipart: NextPart: EOF");
    // Parts without a name, and file parts, are dropped; the value runs up to the CRLF before the
    // next delimiter.
    if (!name.empty() && !file) out[name].emplace_back(body.substr(pos, next - pos));
    pos = next + 2 + delim.size();
  }
}

}  // namespace

// Pairs split on '&'; empty ones are skipped and a key without '=' gets an empty value. So
// "a=1&a=2&b" gives a: 1, 2 and b: one empty value.
base::Result<FormValues> ParseQuery(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return base::Error("invalid semicolon separator in query");
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key.ok()) return key.error();
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = unescape(pair.substr(eq + 1));
      if (!v.ok()) return v.error();
      value = std::move(*v);
    }
    out[*key].push_back(std::move(value));
  }
  return out;
}

base::Result<FormValues> ParseFormBody(std::string_view contentType, std::string_view body) {
  // No Content-Type gives no values rather than an error. A multipart type without a boundary
  // reaches parseMultipart with an empty one, which fails there.
  if (contentType.empty()) return FormValues{};
  auto mt = net::ParseMediaType(contentType);
  if (!mt.ok()) return mt.error();
  if (mt->type == "application/x-www-form-urlencoded") return ParseQuery(body);
  if (mt->type == "multipart/form-data") {
    auto b = mt->params.find("boundary");
    return parseMultipart(body, b == mt->params.end() ? std::string() : b->second);
  }
  return FormValues{};
}

}  // namespace orvidel::web
