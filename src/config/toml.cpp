// The configuration file: reading it with the TOML reader, and writing it back in its own exact form.

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "base/utf8.h"
#include "config/internal.h"
#include "config/toml_reader.h"

namespace orvidel::config {

namespace internal {

namespace {

// The field a top-level key feeds: an exact match first, else the first field whose key equals it when
// letter case is ignored.
int MatchField(std::string_view key) {
  const auto& fields = FileFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i].key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (KeyFoldEquals(key, fields[i].key)) return static_cast<int>(i);
  }
  return -1;
}

char AsciiLower(char32_t r) {
  return static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
}

// A reload reads the file on a task with a small stack. The reader bounds its own recursion, and this quick
// look ahead of it refuses a document that nests deeper than that (open brackets and braces, or parts of
// one dotted key) before any of it is parsed. Our keys sit at the top level.
constexpr int kMaxNesting = toml::kMaxNesting;

// The byte offset at which the document first nests deeper than kMaxNesting (open brackets and braces, or
// parts of one dotted key), or npos. Strings and comments are skipped; on a document that is no TOML at all
// the count may be off, which only matters for documents that the reader refuses anyway.
std::size_t FindTooDeep(std::string_view doc) {
  int depth = 0;
  int dots = 0;  // dots since the last separator: the parts of one dotted key, less one
  std::size_t i = 0;
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '#') {
      while (i < doc.size() && doc[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool basic = c == '"';
      const std::string triple(3, c);
      if (doc.substr(i, 3) == triple) {
        i += 3;
        while (i < doc.size() && doc.substr(i, 3) != triple) i += basic && doc[i] == '\\' ? 2 : 1;
        i += 3;
        // Up to two quotes right before the closing three belong to the text.
        for (int extra = 0; extra < 2 && i < doc.size() && doc[i] == c; ++extra) ++i;
      } else {
        ++i;
        while (i < doc.size() && doc[i] != c && doc[i] != '\n') i += basic && doc[i] == '\\' ? 2 : 1;
        ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return i;
      dots = 0;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      dots = 0;
    } else if (c == '=' || c == ',' || c == '\n') {
      dots = 0;
    } else if (c == '.') {
      if (++dots >= kMaxNesting) return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

bool KeyFoldEquals(std::string_view key, std::string_view file_key) {
  // The file keys are lower-case ASCII letters and hyphens. Under simple case folding only two code points
  // outside ASCII join the orbit of an ASCII letter: KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
  std::size_t i = 0;
  while (!key.empty()) {
    if (i >= file_key.size()) return false;
    base::Rune r = base::DecodeRune(key);
    key.remove_prefix(r.width);
    char want = file_key[i++];
    if (r.r < 0x80) {
      if (AsciiLower(r.r) != AsciiLower(static_cast<unsigned char>(want))) return false;
      continue;
    }
    if (r.r == 0x212A && (want == 'k' || want == 'K')) continue;
    if (r.r == 0x17F && (want == 's' || want == 'S')) continue;
    return false;
  }
  return i == file_key.size();
}

base::Result<AgentConfig> DecodeAgentConfig(std::string_view document, std::string_view path) {
  const auto& fields = FileFields();
  AgentConfig cfg;
  for (const auto& f : fields) cfg.push_back(f.integer ? Value::Int(0) : Value::Text(""));

  if (std::size_t at = FindTooDeep(document); at != std::string_view::npos) {
    return base::Error(toml::Position(document, path, at) + ": nested deeper than " +
                       std::to_string(kMaxNesting) + " levels");
  }
  auto top = toml::ReadTopLevel(document, path);
  if (!top.ok()) return top.error();
  // The keys come in byte order; of two keys that differ only in case, the later one wins.
  for (const auto& [k, item] : *top) {
    int idx = MatchField(k);
    if (idx < 0) continue;
    const FileField& f = fields[static_cast<std::size_t>(idx)];
    if (f.integer && item.kind == toml::Kind::kInteger) {
      cfg[static_cast<std::size_t>(idx)] = Value::Int(item.integer);
      continue;
    }
    if (!f.integer && item.kind == toml::Kind::kString) {
      cfg[static_cast<std::size_t>(idx)] = Value::Text(item.text);
      continue;
    }
    return base::Error(toml::Position(document, path, item.offset) + ": key " + base::Quote(k) + " needs " +
                       (f.integer ? "an integer" : "a string") + ", not " + toml::KindName(item.kind));
  }
  return cfg;
}

std::string EncodeToml(const std::map<std::string, Value>& values) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (const auto& [key, value] : values) {
    out += key;
    out += " = ";
    if (value.is_int()) {
      out += std::to_string(value.integer());
    } else {
      out += '"';
      for (unsigned char c : value.text()) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            if (c < 0x20 || c == 0x7F) {
              out += "\\u00";
              out += kHex[c >> 4];
              out += kHex[c & 0xF];
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

base::Error InitFileConfig() {
  std::string path = ConfigFile();
  DebugPrintln("Reading config file: " + path);
  auto read = ReadConfigFile(path);
  if (!read.ok()) return read.error().Wrap("error decoding config file");
  auto cfg = DecodeAgentConfig(read->contents, read->path);
  if (!cfg.ok()) return cfg.error().Wrap("error decoding config file");
  const auto& fields = FileFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Value& v = (*cfg)[i];
    if (v.IsZero()) continue;
    if (v.is_int()) {
      SetInt64(fields[i].setting, v.integer(), Source::ConfigFile, kPriorityConfigFile);
    } else {
      SetString(fields[i].setting, v.text(), Source::ConfigFile, kPriorityConfigFile);
    }
  }
  return {};
}

}  // namespace internal

base::Result<std::string> SaveConfig() {
  // One save at a time, from collecting the values to the end of the write.
  static std::mutex save_mu;
  std::lock_guard g(save_mu);
  std::string name = ConfigFile();
  std::map<std::string, Value> values;
  for (const auto& f : internal::FileFields()) {
    Var v = Get(f.setting);
    bool from_file = v.CurrentSource == Source::ConfigFile;
    bool runtime = v.CurrentSource == Source::Runtime;
    if (f.integer ? (from_file || runtime) : ((from_file && !v.CurrentValue.IsZero()) || runtime)) {
      values.emplace(f.key, v.CurrentValue);
    }
  }
  return internal::WriteConfigFile(name.empty() ? "orvidel.conf" : name, internal::EncodeToml(values), 0600);
}

}  // namespace orvidel::config
