#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

// Lexical path handling with "/" as the separator.
namespace orvidel::base::path {

// The shortest lexically equal path: repeated separators collapsed, "." elements removed, ".." resolved
// against the element before it (and dropped at the root), no trailing separator; "" becomes ".".
std::string Clean(std::string_view p);

// The non-empty parts joined with "/" and cleaned; only empty parts give "".
std::string Join(std::initializer_list<std::string_view> parts);

inline bool IsAbs(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

// The absolute form against the working directory; an absolute path is only cleaned.
Result<std::string> Abs(std::string_view p);

// Everything but the last element, cleaned ("." when there is no directory part).
std::string Dir(std::string_view p);

// The last element ("." for an empty path, "/" for the root).
std::string Base(std::string_view p);

}  // namespace orvidel::base::path
