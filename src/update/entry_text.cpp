/*
 * Turns a tar entry's type byte and mode into the letter-and-rwx form of the log lines, and a
 * seconds/nanoseconds time into local-time text. Letters gathers type and special-bit flags from
 * both the mode and the type byte into one bit set; FormatEntryMode prints that set in table
 * order, and EntryIsDir tests its directory flag.
 */
#include "update/entry_text.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace orvidel::update {

namespace {

// One bit per letter, so a type named by both the mode and the type byte prints once.
enum Letter : unsigned {
  kDir = 1u << 0,
  kSymlink = 1u << 1,
  kDevice = 1u << 2,
  kPipe = 1u << 3,
  kSocket = 1u << 4,
  kSetuid = 1u << 5,
  kSetgid = 1u << 6,
  kCharDevice = 1u << 7,
  kSticky = 1u << 8,
};
// In the order in which they print.
constexpr struct {
  unsigned bit;
  char c;
} kLetters[] = {{kDir, 'd'},    {kSymlink, 'L'}, {kDevice, 'D'},     {kPipe, 'p'},  {kSocket, 'S'},
                {kSetuid, 'u'}, {kSetgid, 'g'},  {kCharDevice, 'c'}, {kSticky, 't'}};

unsigned Letters(const TarEntry& e) {
  unsigned l = 0;
  if (e.mode & 04000) l |= kSetuid;
  if (e.mode & 02000) l |= kSetgid;
  if (e.mode & 01000) l |= kSticky;
  // Clears the permission and special bits, leaving the file-type bits: 0100644 leaves 0100000, a
  // regular file, which adds no letter.
  switch (e.mode & ~int64_t{07777}) {
    case 0040000:
      l |= kDir;
      break;
    case 0010000:
      l |= kPipe;
      break;
    case 0120000:
      l |= kSymlink;
      break;
    case 0060000:
      l |= kDevice;
      break;
    case 0020000:
      l |= kDevice | kCharDevice;
      break;
    case 0140000:
      l |= kSocket;
      break;
    default:
      break;
  }
  switch (e.type) {
    case '2':
      l |= kSymlink;
      break;
    case '3':
      l |= kDevice | kCharDevice;
      break;
    case '4':
      l |= kDevice;
      break;
    case '5':
      l |= kDir;
      break;
    case '6':
      l |= kPipe;
      break;
    default:
      break;
  }
  return l;
}

}  // namespace

std::string FormatEntryMode(const TarEntry& e) {
  char buf[32];
  std::size_t n = 0;
  unsigned l = Letters(e);
  for (const auto& x : kLetters)
    if (l & x.bit) buf[n++] = x.c;
  // The dash appears only when no letter was set at all.
  if (n == 0) buf[n++] = '-';
  static const char kRwx[] = "rwxrwxrwx";
  // Mode bit 8 pairs with index 0 and bit 0 with index 8, so 0644 gives rw-r--r--.
  for (int i = 0; i < 9; ++i) buf[n++] = (e.mode & (1 << (8 - i))) ? kRwx[i] : '-';
  return std::string(buf, n);
}

bool EntryIsDir(const TarEntry& e) {
  return (Letters(e) & kDir) != 0;
}

std::string FormatModTime(int64_t sec, int32_t nsec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // If local time cannot be had, the plain seconds are shown.
  if (!::localtime_r(&t, &tm)) return std::to_string(sec);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char frac[16] = "";
  if (nsec > 0) {
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(nsec));
    // Since nsec is above zero, the loop stops at a non-zero digit: 500000000 gives ".5".
    for (std::size_t n = std::strlen(frac); frac[n - 1] == '0'; --n) frac[n - 1] = '\0';
  }
  char buf[96];
  // An offset of -25200 seconds prints as "-0700".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s %c%02ld%02ld %s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, off / 3600,
                off / 60 % 60, tm.tm_zone ? tm.tm_zone : "");
  return buf;
}

}  // namespace orvidel::update
