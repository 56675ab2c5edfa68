/*
 * Parses a Content-Type or Content-Disposition value into a lower-cased type and a map of
 * parameters. ParseMediaType checks the type with CheckType, then walks the parameter list with
 * ConsumeParam, which reads names with ConsumeToken and values with ConsumeValue. Plain parameters
 * go straight into the result. Names with a '*' are collected by their base name and, once the
 * whole list is read, turned into one value each: a single encoded value through Decode2231, or
 * numbered continuations joined in order.
 */
#include "net/content_disposition.h"

#include <optional>

#include "base/text.h"

namespace orvidel::net {

namespace {

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Token characters are 0x21 to 0x7e minus the special characters above, so a space, a control
  // character or any byte of 0x80 and up ends a token.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// A token and the rest; an empty token when the text does not start with one.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string (unescaped) and the rest; nothing when neither is there.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::make_pair(std::string(tok), rest);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // The closing quote ends the value and rest starts right after it: for "a\"b"; x the value is
    // a"b and rest is ; x.
    if (c == '"') return std::make_pair(out, v.substr(i + 1));
    // A backslash escapes only the special characters; before anything else it is a literal backslash,
    // as sent by clients that put unescaped Windows paths into the header.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[i + 1];
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

std::optional<Param> ConsumeParam(std::string_view v) {
  std::string_view rest = base::TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return std::nullopt;
  rest = base::TrimLeftSpace(rest.substr(1));
  auto [name, afterName] = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = base::TrimLeftSpace(afterName);
  if (rest.empty() || rest[0] != '=') return std::nullopt;
  rest = base::TrimLeftSpace(rest.substr(1));
  auto value = ConsumeValue(rest);
  if (!value) return std::nullopt;
  return Param{base::Lower(name), std::move(value->first), value->second};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    // Two hex digits must follow each '%': "%41" gives A, while "%4" at the end or "%zz" is an
    // error.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return base::Error("mime: bogus characters after %: " + base::Quote(s.substr(i, 3)));
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 3;
  }
  return out;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are understood.
std::optional<std::string> Decode2231(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  auto decoded = PercentUnescape(v.substr(q2 + 1));
  if (!decoded.ok()) return std::nullopt;
  return decoded.value();
}

base::Error CheckType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return base::Error("mime: no media type");
  // A type without a slash is accepted, as in a disposition such as attachment; with a slash both
  // parts must be tokens and nothing may follow.
  if (rest.empty()) return {};
  if (rest[0] != '/') return base::Error("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return base::Error("mime: expected token after slash");
  if (!rest2.empty()) return base::Error("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view v) {
  std::size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  MediaType mt;
  mt.type = std::string(base::TrimSpace(base::Lower(base)));
  if (auto err = CheckType(mt.type)) return err;

  // Parameters with a '*' in their name, grouped by the name before it.
  std::map<std::string, std::map<std::string, std::string>> starred;
  std::string_view rest = v.substr(base.size());
  while (!rest.empty()) {
    rest = base::TrimLeftSpace(rest);
    if (rest.empty()) break;
    auto p = ConsumeParam(rest);
    if (!p) {
      if (base::TrimSpace(rest) == ";") break;  // a trailing semicolon is tolerated
      return base::Error("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &mt.params;
    std::size_t star = p->name.find('*');
    // A starred name is filed under its text before the '*', so filename*, filename*0 and
    // filename*1* all land in starred["filename"], each under its full name.
    if (star != std::string::npos) target = &starred[p->name.substr(0, star)];
    auto it = target->find(p->name);
    // A repeated name fails only when its value differs; an identical repeat is stored once.
    if (it != target->end() && it->second != p->value) return base::Error("mime: duplicate parameter name");
    (*target)[p->name] = p->value;
    rest = p->rest;
  }

  for (const auto& [key, pieces] : starred) {
    // A lone name* wins over continuations of the same base; when it decodes it replaces any plain
    // value of that name, and when it does not, the plain value, if any, stays.
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      if (auto decoded = Decode2231(single->second)) mt.params[key] = *decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are read from 0 upwards and stop at the first missing number: title*0="ab" and
    // title*1*=%43 give abC, and a title*2 after a gap is never reached. Only piece 0 carries
    // charset and language; later encoded pieces are only percent-decoded, and a piece that fails
    // to decode is left out.
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto decoded = Decode2231(it->second)) joined += *decoded;
      } else if (auto decoded = PercentUnescape(it->second); decoded.ok()) {
        joined += decoded.value();
      }
    }
    // valid stays false when there is no piece 0, so a stray title*1 alone adds nothing.
    if (valid) mt.params[key] = joined;
  }
  return mt;
}

}  // namespace orvidel::net
