/*
 * Serves files from a FileTree, either a directory on disk read on every request or a map of
 * embedded files built once. FileServer cleans the request path and opens it in the tree. It
 * redirects when the trailing slash and the node kind disagree, lists directories as HTML links,
 * and sends files typed by extension, falling back to sniffing the content.
 */
#include "web/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/path.h"
#include "web/router.h"
#include "web/sniff.h"

namespace orvidel::web {

namespace {

FileTree::OpenResult failed(int err) {
  FileTree::OpenResult r;
  // A missing path or non-directory component maps to 404, a permission error to 403, and anything
  // else to 500.
  r.status = (err == ENOENT || err == ENOTDIR) ? 404 : (err == EACCES || err == EPERM) ? 403 : 500;
  return r;
}

class Disk final : public FileTree {
 public:
  explicit Disk(std::string root) : root_(std::move(root)) {}

  OpenResult Open(const std::string& path) const override {
    // The path joins the root as it is: "web/static" + "/css/a.css".
    std::string full = root_ + path;
    // O_CLOEXEC keeps the descriptor out of any child process the program starts.
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    auto node = std::make_shared<Node>();
    if (S_ISDIR(st.st_mode)) {
      node->dir = true;
      // On success the DIR owns fd and closedir closes it; only the failure path closes fd itself.
      DIR* d = ::fdopendir(fd);
      if (!d) {
        int err = errno;
        ::close(fd);
        return failed(err);
      }
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat es;
        // fstatat follows symbolic links, so a link to a directory is listed as a directory; an
        // entry whose stat fails is listed as a file.
        bool dir = ::fstatat(::dirfd(d), e->d_name, &es, 0) == 0 && S_ISDIR(es.st_mode);
        node->entries.push_back({name, dir});
      }
      ::closedir(d);
      // Sorted by name so the listing's order does not depend on readdir's.
      std::sort(node->entries.begin(), node->entries.end(),
                [](const Entry& a, const Entry& b) { return a.name < b.name; });
    } else {
      // The whole file is read into memory in 64 KiB chunks, and a read interrupted by a signal is
      // retried.
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int err = errno;
          ::close(fd);
          return failed(err);
        }
        if (n == 0) break;
        node->data.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    OpenResult r;
    r.node = std::move(node);
    return r;
  }

 private:
  std::string root_;
};

class Embedded final : public FileTree {
 public:
  explicit Embedded(std::span<const EmbeddedFile> files) {
    // Every directory with its entries, made once: the tree never changes.
    std::map<std::string, std::map<std::string, bool>> dirs;
    dirs["/"];
    for (const EmbeddedFile& f : files) {
      std::string p = "/" + std::string(f.path);
      auto file = std::make_shared<Node>();
      file->data = std::string(f.data);
      nodes_[p] = file;
      std::string child = p;
      // Walks each ancestor up to the root, registering the child in its parent. For "css/a.css",
      // "/css" gets "a.css" as a file, then "/" gets "css" as a directory. The maps keep entries
      // unique and sorted.
      for (std::size_t slash = p.rfind('/');; slash = p.rfind('/', slash - 1)) {
        std::string parent = slash == 0 ? "/" : p.substr(0, slash);
        dirs[parent][base::path::Base(child)] = child != p;
        child = parent;
        if (slash == 0) break;
      }
    }
    for (auto& [d, entries] : dirs) {
      auto node = std::make_shared<Node>();
      node->dir = true;
      for (auto& [name, isDir] : entries) node->entries.push_back({name, isDir});
      nodes_[d] = node;
    }
  }

  OpenResult Open(const std::string& path) const override {
    auto it = nodes_.find(path);
    // Any path that is not a key, unclean forms included, is reported as not found.
    if (it == nodes_.end()) return failed(ENOENT);
    OpenResult r;
    r.node = it->second;
    return r;
  }

 private:
  std::map<std::string, std::shared_ptr<const Node>> nodes_;
};

void localRedirect(ResponseWriter& w, Request& r, std::string to) {
  // The query string is carried over to the redirect target.
  if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
  // When TooLongForLocation reports the target too long, no Location header and no 301 are set
  // here.
  if (TooLongForLocation(w, to)) return;
  w.Header().set("Location", to);
  w.WriteHeader(301);
}

}  // namespace

std::shared_ptr<FileTree> DiskTree(std::string root) {
  return std::make_shared<Disk>(std::move(root));
}

std::shared_ptr<FileTree> EmbeddedFileTree(std::span<const EmbeddedFile> files) {
  return std::make_shared<Embedded>(files);
}

Handler FileServer(std::shared_ptr<FileTree> tree) {
  return [tree](ResponseWriter& w, Request& r) {
    std::string url = r.path;
    // Clean always gets an absolute path, matching the tree's keys such as "/css/a.css".
    if (url.empty() || url[0] != '/') url = "/" + url;
    std::string name = base::path::Clean(url);
    auto opened = tree->Open(name);
    if (!opened.node) {
      if (opened.status == 404) return NotFound(w, r);
      return Error(w, std::to_string(opened.status) + " " + StatusText(opened.status), opened.status);
    }
    const FileTree::Node& node = *opened.node;
    // The redirect targets are relative: a directory at "/docs/css" redirects to "css/", which the
    // browser resolves to "/docs/css/".
    if (node.dir && url.back() != '/') return localRedirect(w, r, base::path::Base(url) + "/");
    if (!node.dir && url.back() == '/') return localRedirect(w, r, "../" + base::path::Base(url));
    if (node.dir) {
      w.Header().set("Content-Type", "text/html; charset=utf-8");
      std::string out = "<pre>\n";
      for (const auto& e : node.entries) {
        std::string n = e.name + (e.dir ? "/" : "");
        // The href is escaped as a path and then for HTML; the visible name is escaped only for
        // HTML.
        out += "<a href=\"" + HtmlEscape(EscapeLocationPath(n)) + "\">" + HtmlEscape(n) + "</a>\n";
      }
      out += "</pre>\n";
      w.Write(out);
      return;
    }
    // The extension is taken from the cleaned name, and the content is sniffed only when the
    // extension is unknown.
    std::string type = TypeByExtension(name);
    if (type.empty()) type = DetectContentType(node.data);
    w.Header().set("Content-Type", type);
    w.WriteHeader(200);
    w.Write(node.data);
  };
}

}  // namespace orvidel::web
