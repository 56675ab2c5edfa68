#pragma once

#include <string>
#include <string_view>

namespace orvidel::base {

// The operating system's text for an error number in lower case, as in "no such file or directory".
std::string ErrnoText(int err);

// "op path: text", as in "open /x: permission denied".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace orvidel::base
