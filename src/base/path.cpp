/*
 * Handles slash-separated paths purely as text. Join, Abs and Dir all finish through Clean, so
 * their results carry no repeated separators, no "." elements and no resolvable ".." elements.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/oserror.h"

namespace orvidel::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it unless that is itself an unresolved "..". At the root
      // it is dropped, and in a relative path it is kept, so "../a/../.." cleans to "../..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096 bytes
  // until the directory fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error("getwd: " + ErrnoText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join({cwd, p});
}

std::string Dir(std::string_view p) {
  std::size_t i = p.rfind('/');
  // Keeping the final slash makes "/a" give "/" rather than an empty part; with no slash at all,
  // Clean turns the empty part into ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(dir);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

}  // namespace orvidel::base::path
