/*
 * Parses a TOML document in full, checking its syntax and table rules, but returns only the keys
 * of the top-level table. Run first rejects invalid UTF-8, then reads the document one statement
 * per line: a header moves current_ to the table it names, and a key/value line adds to current_.
 * Node records which tables were made by headers, by dotted keys or as arrays of tables, so a
 * later line that redefines one can be refused. Values nested in arrays or inline tables are
 * checked and then dropped, and only string text and integer values are kept. Every failure is a
 * thrown Failure that ReadTopLevel turns into a "path:line:col: message" error.
 */
#include "config/toml_reader.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace orvidel::config::toml {

// Returns phrases that follow "needs an integer, not " in error messages; "nothing" is returned
// only for a value outside the listed enumerators.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "a string";
    case Kind::kInteger:
      return "an integer";
    case Kind::kFloat:
      return "a float";
    case Kind::kBoolean:
      return "a boolean";
    case Kind::kDate:
      return "a date";
    case Kind::kTime:
      return "a time";
    case Kind::kDateTime:
      return "a date-time";
    case Kind::kArray:
      return "an array";
    case Kind::kTable:
      return "a table";
  }
  return "nothing";
}

// Line and column are 1-based and counted in bytes. For "a=1\nbc" at offset 5, the text before
// holds one newline, so the line is 2, and the newline sits at 3, so the column is 2. The offset
// is clamped so that a failure at the end of the file still maps to a position.
std::string Position(std::string_view doc, std::string_view path, std::size_t offset) {
  offset = std::min(offset, doc.size());
  const std::string_view before = doc.substr(0, offset);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t nl = before.rfind('\n');
  const std::size_t col = nl == std::string_view::npos ? offset + 1 : offset - nl;
  return base::Str(path, ":", static_cast<int64_t>(line), ":", static_cast<int64_t>(col));
}

namespace {

// Thrown by Parser::Fail and caught only in ReadTopLevel; at is a byte offset into the document.
struct Failure {
  std::size_t at;
  std::string what;
};

// What the document has defined so far. Inline tables and arrays are whole values: nothing can be added
// to them later, so their insides are not kept, and the tree never grows deeper than the keys of the
// headers and of the dotted keys.
struct Node {
  // kTable is a table, kTables is an array of tables whose elements are tables, and kValue is a
  // leaf value of type kind.
  enum Type { kTable, kTables, kValue };
  Type type = kTable;
  Kind kind = Kind::kTable;  // of a value
  std::size_t offset = 0;
  // A table defined by a header (or an element of an array of tables); it cannot be defined again.
  bool header = false;
  // The section (a header's lines, or one inline table) whose dotted keys made or went through the table;
  // no other section may add to it. 0: none has.
  int dotted = 0;
  // Set only for string values (text) and integer values (integer).
  std::string text;
  int64_t integer = 0;
  // Ordered map, so Run hands back the top-level keys in byte order.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // a table's keys
  std::vector<std::unique_ptr<Node>> elements;                         // an array of tables
};

// at is the byte offset of this part of a key, used for error positions and as the offset of
// tables it creates.
struct KeyPart {
  std::string name;
  std::size_t at;
};

bool IsBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Tab is allowed; CR and LF count as control here, so callers test for line breaks before calling
// this.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of the base with single underscores between them only.
bool ValidDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  bool prevDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prevDigit) return false;
      prevDigit = false;
      continue;
    }
    const int v = HexValue(c);
    if (v < 0 || v >= base) return false;
    prevDigit = true;
  }
  return prevDigit;
}

// The value of validated digits, or false when it leaves the signed 64-bit range.
bool DigitsValue(std::string_view s, int base, bool negative, int64_t* out) {
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') continue;
    const auto d = static_cast<uint64_t>(HexValue(c));
    if (v > (limit - d) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Reads exactly n decimal digits starting at s[at]; false if s is too short or any of them is not
// a digit.
bool FixedDigits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (!IsDigit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
  }
  *out = v;
  return true;
}

// month must be 1 to 12. Gregorian leap rule: 1900 gives 28 and 2000 gives 29.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

class Parser {
 public:
  // Holds a view of the document, which must outlive the parser.
  explicit Parser(std::string_view doc) : d_(doc) {}

  // UTF-8 is checked over the whole document before any parsing, so later failures are syntax
  // errors only. Each header or key/value line must end with EndOfLine.
  TopLevel Run() {
    CheckUTF8();
    // Skips a UTF-8 byte order mark at the very start.
    if (d_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    while (!eof()) {
      SkipBlanks();
      if (eof()) break;
      const char c = d_[i_];
      if (c == '\n' || c == '\r') {
        Newline();
        continue;
      }
      if (c == '#') {
        Comment();
        continue;
      }
      if (c == '[') {
        Header();
      } else {
        // Depth 0 for a top-level value; section_ names the lines of the latest header, for the
        // dotted-key rule.
        KeyValue(*current_, section_, 0);
      }
      EndOfLine();
    }
    // Only the root's children reach the result: a table made by a header or dotted key reports as
    // a table, and an array of tables as an array.
    TopLevel out;
    for (auto& [key, node] : root_.children) {
      Item item;
      item.offset = node->offset;
      if (node->type == Node::kValue) {
        item.kind = node->kind;
        item.text = std::move(node->text);
        item.integer = node->integer;
      } else {
        item.kind = node->type == Node::kTables ? Kind::kArray : Kind::kTable;
      }
      out.emplace(key, std::move(item));
    }
    return out;
  }

 private:
  // Unwinds all parsing at once; nothing is caught before ReadTopLevel.
  [[noreturn]] void Fail(std::size_t at, std::string what) { throw Failure{at, std::move(what)}; }

  bool eof() const { return i_ >= d_.size(); }
  // Returns NUL past the end, so lookahead needs no bounds check.
  char at(std::size_t k) const { return k < d_.size() ? d_[k] : '\0'; }
  bool Next(std::string_view s) const { return d_.substr(i_, s.size()) == s; }

  // The thing found at the current place, for failures.
  std::string Found() const {
    if (eof()) return "the end of the file";
    if (d_[i_] == '\n' || d_[i_] == '\r') return "the end of the line";
    return base::Quote(d_.substr(i_, std::max<std::size_t>(base::DecodeRune(d_.substr(i_)).width, 1)));
  }

  void CheckUTF8() {
    for (std::size_t k = 0; k < d_.size();) {
      const base::Rune r = base::DecodeRune(d_.substr(k));
      // Only an error result one byte wide counts as invalid UTF-8.
      if (r.r == base::kRuneError && r.width == 1) Fail(k, "invalid UTF-8");
      k += r.width;
    }
  }

  void SkipBlanks() {
    while (!eof() && (d_[i_] == ' ' || d_[i_] == '\t')) ++i_;
  }

  // Accepts LF or CRLF; a lone CR fails.
  void Newline() {
    if (at(i_) == '\n') {
      ++i_;
    } else if (at(i_) == '\r' && at(i_ + 1) == '\n') {
      i_ += 2;
    } else {
      Fail(i_, "a carriage return without a line feed");
    }
  }

  // Stops at the LF, or at a CR just before it, so the caller's Newline consumes the line end.
  // Every other control character fails.
  void Comment() {
    for (++i_; !eof() && d_[i_] != '\n'; ++i_) {
      if (d_[i_] == '\r' && at(i_ + 1) == '\n') return;
      if (IsControl(d_[i_])) Fail(i_, "control character in a comment");
    }
  }

  // After a statement only blanks and a comment may follow before the line end. The end of the
  // file also ends the line.
  void EndOfLine() {
    SkipBlanks();
    if (at(i_) == '#' && !eof()) Comment();
    if (eof()) return;
    if (d_[i_] != '\n' && d_[i_] != '\r') Fail(i_, "expected the end of the line, found " + Found());
    Newline();
  }

  // Blanks, comments and line ends, as arrays allow between their values.
  void SkipSpaceInArray() {
    for (;;) {
      SkipBlanks();
      if (eof()) return;
      if (d_[i_] == '#') {
        Comment();
      } else if (d_[i_] == '\n' || d_[i_] == '\r') {
        Newline();
      } else {
        return;
      }
    }
  }

  // ---- keys

  std::string SimpleKey() {
    if (at(i_) == '"' && !eof()) {
      if (Next("\"\"\"")) Fail(i_, "a key cannot be a multi-line string");
      return BasicString();
    }
    if (at(i_) == '\'' && !eof()) {
      if (Next("'''")) Fail(i_, "a key cannot be a multi-line string");
      return LiteralString();
    }
    const std::size_t start = i_;
    while (!eof() && IsBare(d_[i_])) ++i_;
    if (i_ == start) Fail(i_, "expected a key, found " + Found());
    return std::string(d_.substr(start, i_ - start));
  }

  // Blanks may surround the dots, as in "a . b", which gives parts a and b. When no dot follows,
  // i_ goes back so the blanks are left to the caller. More than kMaxNesting parts fail.
  std::vector<KeyPart> Key() {
    std::vector<KeyPart> parts;
    parts.push_back({"", i_});
    parts.back().name = SimpleKey();
    for (;;) {
      const std::size_t save = i_;
      SkipBlanks();
      if (at(i_) != '.' || eof()) {
        i_ = save;
        return parts;
      }
      if (parts.size() >= static_cast<std::size_t>(kMaxNesting)) {
        Fail(i_, "nested deeper than " + std::to_string(kMaxNesting) + " levels");
      }
      ++i_;
      SkipBlanks();
      parts.push_back({"", i_});
      parts.back().name = SimpleKey();
    }
  }

  // Quotes the first n parts joined by dots: parts a, b, c with n = 2 give a.b in quotes.
  static std::string Dotted(const std::vector<KeyPart>& parts, std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) {
      if (k) s += '.';
      s += parts[k].name;
    }
    return base::Quote(s);
  }

  // ---- tables

  void Header() {
    const std::size_t start = i_;
    const bool array = at(i_ + 1) == '[';
    i_ += array ? 2 : 1;
    SkipBlanks();
    const std::vector<KeyPart> parts = Key();
    SkipBlanks();
    if (array) {
      if (!Next("]]")) Fail(i_, "expected \"]]\" after the table name, found " + Found());
      i_ += 2;
    } else {
      if (!Next("]")) Fail(i_, "expected \"]\" after the table name, found " + Found());
      ++i_;
    }
    // A fresh id for each header, so dotted keys under an earlier header cannot extend tables made
    // there.
    section_ = ++ids_;

    Node* t = &root_;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      auto it = t->children.find(parts[k].name);
      if (it == t->children.end()) {
        auto n = std::make_unique<Node>();
        n->offset = parts[k].at;
        it = t->children.emplace(parts[k].name, std::move(n)).first;
      }
      Node* c = it->second.get();
      if (c->type == Node::kValue) {
        Fail(parts[k].at, "key " + Dotted(parts, k + 1) + " is already " + KindName(c->kind));
      }
      t = c->type == Node::kTables ? c->elements.back().get() : c;
    }
    const KeyPart& last = parts.back();
    auto it = t->children.find(last.name);
    if (!array) {
      if (it == t->children.end()) {
        auto n = std::make_unique<Node>();
        n->offset = start;
        n->header = true;
        current_ = t->children.emplace(last.name, std::move(n)).first->second.get();
        return;
      }
      Node* c = it->second.get();
      // A header may name an existing table only if it was made implicitly by an earlier header's
      // path. [a.b] then [a] passes; [a] twice fails, and so does a table made by dotted keys.
      if (c->type != Node::kTable || c->header || c->dotted != 0) {
        Fail(start, "table " + Dotted(parts, parts.size()) + " is defined twice");
      }
      c->header = true;
      current_ = c;
      return;
    }
    // Each [[x]] appends a new element and makes it the current table. Every kTables node gets its
    // first element here, so elements.back() on a path is never empty.
    if (it == t->children.end()) {
      auto n = std::make_unique<Node>();
      n->type = Node::kTables;
      n->offset = start;
      it = t->children.emplace(last.name, std::move(n)).first;
    } else if (it->second->type != Node::kTables) {
      Fail(start, "key " + Dotted(parts, parts.size()) + " is already " +
                      (it->second->type == Node::kValue ? KindName(it->second->kind) : "a table"));
    }
    auto element = std::make_unique<Node>();
    element->offset = start;
    element->header = true;
    current_ = element.get();
    it->second->elements.push_back(std::move(element));
  }

  // The value is parsed before the key path is walked, so a bad value is reported before a bad
  // key. Dotted keys may reuse a table they made only in the same section: under one header
  // "a.b=1" then "a.c=2" pass. A table made by a header, or an array of tables, refuses dotted
  // keys.
  void KeyValue(Node& table, int section, int depth) {
    const std::vector<KeyPart> parts = Key();
    SkipBlanks();
    if (at(i_) != '=' || eof()) Fail(i_, "expected \"=\" after the key, found " + Found());
    ++i_;
    SkipBlanks();
    std::unique_ptr<Node> value = Value(depth);

    Node* t = &table;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      auto it = t->children.find(parts[k].name);
      if (it == t->children.end()) {
        auto n = std::make_unique<Node>();
        n->offset = parts[k].at;
        n->dotted = section;
        t = t->children.emplace(parts[k].name, std::move(n)).first->second.get();
        continue;
      }
      Node* c = it->second.get();
      if (c->type == Node::kValue) {
        Fail(parts[k].at, "key " + Dotted(parts, k + 1) + " is already " + KindName(c->kind));
      }
      if (c->type == Node::kTables || c->header || (c->dotted != 0 && c->dotted != section)) {
        Fail(parts[k].at,
             "table " + Dotted(parts, k + 1) + " is defined elsewhere; a dotted key cannot add to it");
      }
      c->dotted = section;
      t = c;
    }
    const KeyPart& last = parts.back();
    // The last part must be new: "a=1" then "a=2" fails, and so does "a.b=1" then "a={}".
    if (t->children.count(last.name)) Fail(last.at, "duplicate key " + Dotted(parts, parts.size()));
    t->children.emplace(last.name, std::move(value));
  }

  // ---- values

  std::unique_ptr<Node> Value(int depth) {
    auto n = std::make_unique<Node>();
    n->type = Node::kValue;
    n->offset = i_;
    const char c = at(i_);
    if (eof()) Fail(i_, "expected a value, found the end of the file");
    if (c == '"') {
      n->kind = Kind::kString;
      n->text = Next("\"\"\"") ? MultiLineBasicString() : BasicString();
    } else if (c == '\'') {
      n->kind = Kind::kString;
      n->text = Next("'''") ? MultiLineLiteralString() : LiteralString();
    } else if (Next("true")) {
      n->kind = Kind::kBoolean;
      i_ += 4;
    } else if (Next("false")) {
      n->kind = Kind::kBoolean;
      i_ += 5;
    } else if (c == '[') {
      n->kind = Kind::kArray;
      Array(depth + 1);
    } else if (c == '{') {
      n->kind = Kind::kTable;
      InlineTable(depth + 1);
    } else {
      NumberOrDate(*n);
    }
    return n;
  }

  void CheckDepth(int depth) {
    if (depth > kMaxNesting) Fail(i_, "nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  // Elements are parsed and thrown away, and element kinds may mix. [] and a trailing comma, as in
  // [1,2,], are accepted; line ends and comments may come between elements.
  void Array(int depth) {
    CheckDepth(depth);
    ++i_;
    SkipSpaceInArray();
    if (at(i_) == ']' && !eof()) {
      ++i_;
      return;
    }
    for (;;) {
      (void)Value(depth);
      SkipSpaceInArray();
      if (at(i_) == ',' && !eof()) {
        ++i_;
        SkipSpaceInArray();
        if (at(i_) == ']' && !eof()) break;
        continue;
      }
      if (at(i_) == ']' && !eof()) break;
      Fail(i_, "expected \",\" or \"]\" in an array, found " + Found());
    }
    ++i_;
  }

  // Builds the keys in a local table that is dropped on return, with its own section id so its
  // dotted keys are checked against each other. Only blanks may sit between entries, not line
  // ends. "{a=1,}" fails because a key must follow the comma.
  void InlineTable(int depth) {
    CheckDepth(depth);
    ++i_;
    SkipBlanks();
    Node table;
    const int section = ++ids_;
    if (at(i_) == '}' && !eof()) {
      ++i_;
      return;
    }
    for (;;) {
      KeyValue(table, section, depth);
      SkipBlanks();
      if (at(i_) == ',' && !eof()) {
        ++i_;
        SkipBlanks();
        continue;
      }
      if (at(i_) == '}' && !eof()) break;
      Fail(i_, "expected \",\" or \"}\" in an inline table, found " + Found());
    }
    ++i_;
  }

  // ---- strings

  // At a backslash of a basic string: appends what the escape stands for.
  void Escape(std::string& out) {
    const std::size_t start = i_;
    const char e = at(i_ + 1);
    i_ += 2;
    switch (e) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int v = HexValue(at(i_ + k));
          if (v < 0 || i_ + k >= d_.size())
            Fail(start, "escape needs " + std::to_string(n) + " hexadecimal digits");
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        i_ += n;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          Fail(start, "escape " + std::string(d_.substr(start, n + 2)) + " is not a Unicode scalar value");
        }
        base::AppendRune(out, static_cast<char32_t>(cp));
        return;
      }
      default:
        // Puts i_ on the character after the backslash so the message quotes it, or says the end
        // of the file.
        i_ = start;
        ++i_;
        Fail(start, "invalid escape \"\\\" followed by " + Found());
    }
  }

  // On entry i_ is at the opening quote; start is kept for the unterminated error.
  std::string BasicString() {
    const std::size_t start = i_++;
    std::string out;
    for (;;) {
      if (eof()) Fail(start, "unterminated string");
      const char c = d_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        Escape(out);
        continue;
      }
      if (c == '\n' || c == '\r') Fail(i_, "line break in a single-line string");
      if (IsControl(c)) Fail(i_, "control character in a string");
      out += c;
      ++i_;
    }
  }

  // Same as BasicString but with no escapes: a backslash is plain text.
  std::string LiteralString() {
    const std::size_t start = i_++;
    std::string out;
    for (;;) {
      if (eof()) Fail(start, "unterminated string");
      const char c = d_[i_];
      if (c == '\'') {
        ++i_;
        return out;
      }
      if (c == '\n' || c == '\r') Fail(i_, "line break in a single-line string");
      if (IsControl(c)) Fail(i_, "control character in a string");
      out += c;
      ++i_;
    }
  }

  // Multi-line strings: a line break right after the opening quotes is not part of the text; up to two
  // quotes right before the closing three are.
  bool CloseMultiLine(char quote, std::string& out) {
    std::size_t q = 0;
    while (at(i_ + q) == quote && i_ + q < d_.size()) ++q;
    if (q < 3) {
      out.append(q, quote);
      i_ += q;
      return false;
    }
    const std::size_t extra = std::min<std::size_t>(q - 3, 2);
    out.append(extra, quote);
    i_ += extra + 3;
    return true;
  }

  // CRLF is kept as CRLF in the text; a lone CR fails.
  void MultiLineNewline(std::string& out) {
    if (d_[i_] == '\r') {
      if (at(i_ + 1) != '\n') Fail(i_, "a carriage return without a line feed");
      out += "\r\n";
      i_ += 2;
      return;
    }
    out += '\n';
    ++i_;
  }

  // Past the three quotes that open a multi-line string and the line end right after them, which is not
  // part of the string.
  void OpenMultiLine() {
    i_ += 3;
    if (Next("\n")) {
      i_ += 1;
    } else if (Next("\r\n")) {
      i_ += 2;
    }
  }

  // Line breaks are kept as written, and escapes apply as in BasicString.
  std::string MultiLineBasicString() {
    const std::size_t start = i_;
    OpenMultiLine();
    std::string out;
    for (;;) {
      if (eof()) Fail(start, "unterminated multi-line string");
      const char c = d_[i_];
      if (c == '"') {
        if (CloseMultiLine('"', out)) return out;
        continue;
      }
      if (c == '\\') {
        // A backslash at the end of a line drops the line end and the blanks and line ends after it.
        std::size_t k = i_ + 1;
        while (at(k) == ' ' || at(k) == '\t') ++k;
        if (at(k) == '\n' || (at(k) == '\r' && at(k + 1) == '\n')) {
          i_ = k;
          while (!eof() && (d_[i_] == ' ' || d_[i_] == '\t' || d_[i_] == '\n' ||
                            (d_[i_] == '\r' && at(i_ + 1) == '\n'))) {
            i_ += d_[i_] == '\r' ? 2 : 1;
          }
          continue;
        }
        Escape(out);
        continue;
      }
      if (c == '\n' || c == '\r') {
        MultiLineNewline(out);
        continue;
      }
      if (IsControl(c)) Fail(i_, "control character in a string");
      out += c;
      ++i_;
    }
  }

  // No escapes, and a backslash at a line end is plain text.
  std::string MultiLineLiteralString() {
    const std::size_t start = i_;
    OpenMultiLine();
    std::string out;
    for (;;) {
      if (eof()) Fail(start, "unterminated multi-line string");
      const char c = d_[i_];
      if (c == '\'') {
        if (CloseMultiLine('\'', out)) return out;
        continue;
      }
      if (c == '\n' || c == '\r') {
        MultiLineNewline(out);
        continue;
      }
      if (IsControl(c)) Fail(i_, "control character in a string");
      out += c;
      ++i_;
    }
  }

  // ---- numbers, dates and times

  static bool TokenChar(char c) { return IsBare(c) || c == '+' || c == '.' || c == ':'; }

  // HH:MM:SS with an optional fraction, at the start of s; the rest goes to rest.
  static bool TimePart(std::string_view s, std::string_view* rest) {
    int h, m, sec;
    if (!FixedDigits(s, 0, 2, &h) || s.size() < 8 || s[2] != ':' || !FixedDigits(s, 3, 2, &m) ||
        s[5] != ':' || !FixedDigits(s, 6, 2, &sec)) {
      return false;
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    std::size_t k = 8;
    if (k < s.size() && s[k] == '.') {
      ++k;
      const std::size_t digits = k;
      while (k < s.size() && IsDigit(s[k])) ++k;
      if (k == digits) return false;
    }
    *rest = s.substr(k);
    return true;
  }

  // Z or z, or +HH:MM or -HH:MM.
  static bool Offset(std::string_view s) {
    if (s == "Z" || s == "z") return true;
    int h, m;
    return s.size() == 6 && (s[0] == '+' || s[0] == '-') && FixedDigits(s, 1, 2, &h) && s[3] == ':' &&
           FixedDigits(s, 4, 2, &m) && h <= 23 && m <= 59;
  }

  // Checks the shape only; the caller checks month and day.
  static bool LooksLikeDate(std::string_view s) {
    int v;
    return s.size() >= 10 && FixedDigits(s, 0, 4, &v) && s[4] == '-' && FixedDigits(s, 5, 2, &v) &&
           s[7] == '-' && FixedDigits(s, 8, 2, &v);
  }

  // For "1979-05-27 07:32:00Z" the first scan stops at the blank after 10 characters; because two
  // digits and a colon follow it, the scan goes on to the end of the time. Checks run in order:
  // date or date-time, time, inf/nan, prefixed integer, then decimal. Only integers keep a value;
  // other kinds keep their kind alone.
  void NumberOrDate(Node& n) {
    const std::size_t start = i_;
    std::size_t j = i_;
    while (j < d_.size() && TokenChar(d_[j])) ++j;
    // A date and a time may be apart by one blank.
    if (j - start == 10 && LooksLikeDate(d_.substr(start, 10)) && at(j) == ' ' && IsDigit(at(j + 1)) &&
        IsDigit(at(j + 2)) && at(j + 3) == ':') {
      for (j += 1; j < d_.size() && TokenChar(d_[j]); ++j) {
      }
    }
    const std::string_view tok = d_.substr(start, j - start);
    if (tok.empty()) Fail(start, "expected a value, found " + Found());
    i_ = j;
    auto bad = [&](const char* what) { Fail(start, std::string(what) + " " + base::Quote(tok)); };

    if (LooksLikeDate(tok)) {
      const int year = (tok[0] - '0') * 1000 + (tok[1] - '0') * 100 + (tok[2] - '0') * 10 + (tok[3] - '0');
      const int month = (tok[5] - '0') * 10 + (tok[6] - '0');
      const int day = (tok[8] - '0') * 10 + (tok[9] - '0');
      // 2023-02-29 fails and 2024-02-29 passes.
      if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) bad("invalid date");
      if (tok.size() == 10) {
        n.kind = Kind::kDate;
        return;
      }
      std::string_view rest;
      // tok[10] is the separator. A date-time with no offset passes because rest is empty.
      if ((tok[10] != 'T' && tok[10] != 't' && tok[10] != ' ') || !TimePart(tok.substr(11), &rest) ||
          (!rest.empty() && !Offset(rest))) {
        bad("invalid date-time");
      }
      n.kind = Kind::kDateTime;
      return;
    }
    // A time of day alone, such as 07:32:00, with no offset.
    if (tok.size() >= 3 && IsDigit(tok[0]) && IsDigit(tok[1]) && tok[2] == ':') {
      std::string_view rest;
      if (!TimePart(tok, &rest) || !rest.empty()) bad("invalid time");
      n.kind = Kind::kTime;
      return;
    }

    std::string_view body = tok;
    const bool sign = body[0] == '+' || body[0] == '-';
    const bool negative = body[0] == '-';
    if (sign) body.remove_prefix(1);
    if (body == "inf" || body == "nan") {
      n.kind = Kind::kFloat;
      return;
    }
    // A sign before 0x, 0o or 0b fails, and "0x" alone fails as empty digits. The value is read as
    // non-negative, so 0xffffffffffffffff is out of range.
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      const std::string_view digits = body.substr(2);
      if (sign || !ValidDigits(digits, base)) bad("invalid integer");
      if (!DigitsValue(digits, base, false, &n.integer)) bad("integer out of range:");
      n.kind = Kind::kInteger;
      return;
    }
    // A decimal: the integer part, then a fraction and an exponent, each optional.
    std::size_t k = 0;
    while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
    const std::string_view whole = body.substr(0, k);
    if (!ValidDigits(whole, 10)) bad("invalid number");
    // "007" fails while "0" and "0.5" pass.
    if (whole.size() > 1 && whole[0] == '0') bad("leading zero in");
    // "-1_000" ends here as the integer -1000.
    if (k == body.size()) {
      if (!DigitsValue(whole, 10, negative, &n.integer)) bad("integer out of range:");
      n.kind = Kind::kInteger;
      return;
    }
    if (body[k] == '.') {
      const std::size_t from = ++k;
      while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
      // "1." fails because the fraction is empty.
      if (!ValidDigits(body.substr(from, k - from), 10)) bad("invalid float");
    }
    if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
      ++k;
      if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
      const std::size_t from = k;
      while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
      if (!ValidDigits(body.substr(from, k - from), 10)) bad("invalid float");
    }
    // Anything left over fails: "1.2.3" stops at the second dot, and "12abc" at the a.
    if (k != body.size()) bad("invalid value");
    n.kind = Kind::kFloat;
  }

  // A view of the caller's document.
  std::string_view d_;
  std::size_t i_ = 0;
  Node root_;
  // The table that key/value lines fill: the root, a header's table, or the newest element of an
  // array of tables.
  Node* current_ = &root_;
  // Section ids. 0 in Node::dotted means none; root lines are section 1, and each header or inline
  // table takes the next id.
  int ids_ = 1;
  int section_ = 1;
};

}  // namespace

// A new Parser for each call, so no state carries over between documents.
base::Result<TopLevel> ReadTopLevel(std::string_view doc, std::string_view path) {
  try {
    return Parser(doc).Run();
  } catch (const Failure& f) {
    return base::Error(Position(doc, path, f.at) + ": " + f.what);
  }
}

}  // namespace orvidel::config::toml
