#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace orvidel::util {

namespace {

constexpr int64_t kChunkSize = 1024;
constexpr std::size_t kMaxPartialLine = 1024 * 1024;

// Reads exactly len bytes at off; a file that shrank meanwhile gives what is there.
base::Error ReadAt(int fd, const std::string& path, int64_t off, std::size_t len, std::string& out) {
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t k = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Error(base::PathErrorText("read", path, errno));
    }
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return {};
}

void DropCR(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Bytes that grow at the front: the tail reader prepends chunk after chunk, and copying the whole partial
// line for every chunk would cost a quadratic amount of work on long lines.
class FrontBuffer {
 public:
  std::string_view view() const { return std::string_view(store_).substr(begin_, end_ - begin_); }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return size() == 0; }
  void Prepend(std::string_view data) {
    if (data.size() > begin_) {
      std::size_t used = size();
      std::size_t cap = std::max(store_.size() * 2, used + data.size());
      std::string grown(cap, '\0');
      std::copy(store_.begin() + static_cast<std::ptrdiff_t>(begin_),
                store_.begin() + static_cast<std::ptrdiff_t>(end_),
                grown.begin() + static_cast<std::ptrdiff_t>(cap - used));
      store_ = std::move(grown);
      begin_ = cap - used;
      end_ = cap;
    }
    begin_ -= data.size();
    std::copy(data.begin(), data.end(), store_.begin() + static_cast<std::ptrdiff_t>(begin_));
  }
  // Keeps the first n bytes.
  void Truncate(std::size_t n) { end_ = begin_ + n; }

 private:
  std::string store_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

base::Result<std::vector<std::string>> TailFile(const std::string& path, int n) {
  std::vector<std::string> lines;
  if (n > 0) lines.reserve(static_cast<std::size_t>(std::min(n, 4096)));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return base::Error(base::PathErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error(base::PathErrorText("stat", path, errno));

  int64_t pos = static_cast<int64_t>(st.st_size);
  // The bytes not yet handed out as lines: always the tail of one partial line, since whole lines are taken
  // out as soon as a line feed shows up.
  FrontBuffer buf;
  std::size_t clean = 0;  // bytes at the end of buf known to hold no line feed
  std::string chunk;
  while (static_cast<int>(lines.size()) < n) {
    std::size_t nl = buf.view().substr(0, buf.size() - clean).rfind('\n');
    if (nl != std::string_view::npos) {
      std::string line(buf.view().substr(nl + 1));
      buf.Truncate(nl);
      clean = 0;
      DropCR(line);
      lines.push_back(std::move(line));
      continue;
    }
    clean = buf.size();
    if (pos == 0) {
      if (!buf.empty()) {
        std::string line(buf.view());
        DropCR(line);
        lines.push_back(std::move(line));
      }
      break;
    }
    int64_t size = std::min(kChunkSize, pos);
    if (buf.size() + static_cast<std::size_t>(size) > kMaxPartialLine) return base::Error("line too long");
    pos -= size;
    if (base::Error err = ReadAt(fd.get(), path, pos, static_cast<std::size_t>(size), chunk)) return err;
    buf.Prepend(chunk);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace orvidel::util
