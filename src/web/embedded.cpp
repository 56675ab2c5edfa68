/*
 * Finds a file by binary search, so the tree must be sorted by path in string_view order or
 * existing files can be missed.
 */
#include "web/embedded.h"

#include <algorithm>

namespace orvidel::web {

const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> tree, std::string_view path) {
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == tree.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace orvidel::web
