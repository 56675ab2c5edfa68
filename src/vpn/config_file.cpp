/*
 * Writes a config file only when its bytes change: updateConfigFile compares the text with the
 * current contents, read whole, before WriteWhole truncates and rewrites the file in place.
 */
#include "vpn/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/oserror.h"

namespace orvidel::vpn {

namespace {

base::Error WriteWhole(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
  base::Error err = base::WriteAll(fd, text);
  if (err) err = base::Error("write " + path + ": " + err.message());
  // A close failure is reported only when the write succeeded, so the first error wins.
  if (::close(fd) != 0 && !err) err = base::Error(base::PathErrorText("close", path, errno));
  return err;
}

}  // namespace

bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

base::Result<bool> updateConfigFile(const std::string& path, std::string_view text) {
  // An empty or missing file skips the read and is always written, even with empty text.
  if (NonEmptyFile(path)) {
    auto old = base::ReadWholeFile(path);
    if (!old.ok()) return old.error().Wrap("error reading existing config");
    if (*old == text) return false;  // untouched, so its modification time stays
  }
  if (base::Error e = WriteWhole(path, text)) return e.Wrap("error writing new config");
  return true;
}

}  // namespace orvidel::vpn
