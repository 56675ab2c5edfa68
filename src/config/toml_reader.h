#pragma once

// A reader of TOML 1.0 documents that keeps only what the configuration file needs: the kind of every
// top-level key, with the text of top-level strings and the number of top-level integers. The whole
// document is still checked against TOML 1.0 (syntax, UTF-8, escapes, number and date forms, duplicate keys
// and the rules for defining tables), so a file that this reader takes is one that any TOML reader takes.
//
// It never ends the process on any input: every fault is a failure that names its line and column. It is
// a plain function over the bytes, safe to call from any thread; its recursion is bounded by the nesting
// limit, so it runs on a task's small stack.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::config::toml {

enum class Kind { kString, kInteger, kFloat, kBoolean, kDate, kTime, kDateTime, kArray, kTable };

// "a string", "an integer", ... "a table".
const char* KindName(Kind k);

// Arrays, inline tables and the parts of one dotted key may nest this deep; deeper is a failure.
inline constexpr int kMaxNesting = 32;

struct Item {
  Kind kind = Kind::kTable;
  std::size_t offset = 0;  // where the value (or the table's header or key) begins
  std::string text;        // kString only
  int64_t integer = 0;     // kInteger only
};

// The top-level keys, unescaped, in byte order.
using TopLevel = std::map<std::string, Item>;

// Failures read "<path>:<line>:<column>: <what>", lines and columns counted from 1, columns in bytes.
base::Result<TopLevel> ReadTopLevel(std::string_view doc, std::string_view path);

// "<path>:<line>:<column>" of a byte offset in doc.
std::string Position(std::string_view doc, std::string_view path, std::size_t offset);

}  // namespace orvidel::config::toml
