#include "base/oserror.h"

#include <cctype>
#include <cstring>

namespace orvidel::base {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string s = desc ? desc : ("errno " + std::to_string(err));
  // The system's texts are capitalised sentences; ours start in lower case, keeping acronyms such as
  // "I/O" intact only when the whole first word is upper case.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += ErrnoText(err);
  return s;
}

}  // namespace orvidel::base
