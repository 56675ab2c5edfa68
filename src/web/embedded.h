#pragma once

#include <span>
#include <string_view>

namespace orvidel::web {

// A file built into the executable: its path below its tree's root ("css/app.css") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The two trees built into the executable by the build (cmake/embed.cmake), each sorted by path: the
// static files (web/static) and the page templates (web/templates).
std::span<const EmbeddedFile> StaticTree();
std::span<const EmbeddedFile> TemplatesTree();

// The file at the path in the tree; null when there is none.
const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> tree, std::string_view path);

}  // namespace orvidel::web
