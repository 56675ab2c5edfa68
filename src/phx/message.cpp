/*
 * Converts between a Message and its five-element JSON array frame, and renders JSON values for
 * log lines. Decoding rejects over-nested text with a cheap scan, then parses, then checks each
 * element's type before filling the Message. Encoding builds the array and dumps it compactly.
 * FormatValue and MaskTokens both recurse over the tree, and the socket chains them when it logs a
 * payload.
 */
#include "phx/message.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace orvidel::phx {

namespace {

Json RefJson(const std::optional<uint64_t>& r) {
  return r ? Json(std::to_string(*r)) : Json("");
}

// from_chars must consume the whole text, so "12x" or " 12" fails. A leading '-' is refused for an
// unsigned target, and a value above 2^64-1 fails as out of range.
base::Result<std::optional<uint64_t>> ReadRef(const Json& j, std::string_view name) {
  if (j.is_null()) return std::optional<uint64_t>();
  if (!j.is_string()) return base::Error(std::string(name) + " is neither a text nor null");
  const std::string& s = j.get_ref<const std::string&>();
  if (s.empty()) return std::optional<uint64_t>();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return base::Error(std::string(name) + " " + Json(s).dump() + " is not a decimal number");
  return std::optional<uint64_t>(v);
}

// The deepest nesting of arrays and objects, strings skipped. Copying, printing and masking a JSON value
// recurse, so a frame nested deeply enough would overflow a task's small stack; nothing on the channel
// comes anywhere near the limit.
bool NestedTooDeeply(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The scan runs on the raw text before parsing, so it bounds malformed input too. For
      // example, with limit 100 the 101st unclosed '[' returns true.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

constexpr int kMaxDepth = 100;

}  // namespace

std::string EncodeMessage(const Message& m) {
  Json arr = Json::array({RefJson(m.join_ref), RefJson(m.ref), m.topic, m.event, m.payload});
  // Compact dump; invalid UTF-8 in a string is replaced instead of throwing.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  if (NestedTooDeeply(text, kMaxDepth)) return base::Error("message nested too deeply");
  Json arr;
  try {
    // Parse failures arrive as Json exceptions and are turned into errors here.
    arr = Json::parse(text);
  } catch (const Json::exception& e) {
    return base::Error(e.what());
  }
  if (!arr.is_array() || arr.size() != 5) return base::Error("message is not an array of five elements");
  Message m;
  auto jr = ReadRef(arr[0], "join ref");
  if (!jr.ok()) return jr.error();
  auto r = ReadRef(arr[1], "ref");
  if (!r.ok()) return r.error();
  if (!arr[2].is_string()) return base::Error("topic is not a text");
  if (!arr[3].is_string()) return base::Error("event is not a text");
  m.join_ref = *jr;
  m.ref = *r;
  m.topic = arr[2].get<std::string>();
  m.event = arr[3].get<std::string>();
  // The payload is taken whole without any type check: null, scalar, array or object.
  m.payload = std::move(arr[4]);
  return m;
}

std::string FormatNumber(double v) {
  return base::FormatFloat(v);
}

std::string FormatValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "<nil>";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The server's numbers are read as floats, so a large integer shows in the exponent form too.
      return FormatNumber(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatValue(val);
      }
      return out + "]";
    }
    case Json::value_t::binary:
      break;
  }
  // Binary values fall through to a compact JSON dump.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json MaskTokens(const Json& v, const std::function<std::string(const std::string&)>& mask) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, val] : v.items()) {
      // Only a string under "token" is masked. A "token" holding an object or array is descended
      // into, and other types are kept.
      if (k == "token" && val.is_string())
        out[k] = mask(val.get<std::string>());
      else
        out[k] = MaskTokens(val, mask);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(MaskTokens(e, mask));
    return out;
  }
  // Scalars come back unchanged, as copies.
  return v;
}

}  // namespace orvidel::phx
