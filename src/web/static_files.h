#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/embedded.h"
#include "web/http.h"

namespace orvidel::web {

// A read-only tree of files, as the file server sees it.
class FileTree {
 public:
  struct Entry {
    std::string name;
    bool dir = false;
  };
  struct Node {
    bool dir = false;
    std::string data;            // a file's bytes
    std::vector<Entry> entries;  // a directory's entries, sorted by name
  };
  // The HTTP status that a failed Open stands for: 404, 403 or 500.
  struct OpenResult {
    std::shared_ptr<const Node> node;
    int status = 200;
  };

  virtual ~FileTree() = default;
  // path: clean, beginning with "/".
  virtual OpenResult Open(const std::string& path) const = 0;
};

// The directory at root, resolved against the working directory at each request.
std::shared_ptr<FileTree> DiskTree(std::string root);
// A tree built into the executable.
std::shared_ptr<FileTree> EmbeddedFileTree(std::span<const EmbeddedFile> files);

// A standard file server over the tree, for the request's path: the content type by the file name's
// extension, else by the content; a directory answers a listing of its entries; a directory without its
// trailing slash, and a file with one, is redirected to the right form; a path that names nothing answers
// "404 page not found".
Handler FileServer(std::shared_ptr<FileTree> tree);

}  // namespace orvidel::web
