#include "update/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

namespace orvidel::update {

namespace {

constexpr std::size_t kBlock = 512;
// Extended headers are held whole in memory; nothing a real archive carries comes near this.
constexpr int64_t kMaxExtended = 1 << 20;

// Header fields: offset and length.
struct Field {
  std::size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kPrefix{345, 155};
constexpr std::size_t kTypeflag = 156;
// GNU sparse headers: the "more sparse data follows" flag in the header and in each extension block.
constexpr std::size_t kSparseExtendedFlag = 482, kSparseExtensionFlag = 504;

std::string_view Bytes(const char* b, Field f) {
  return {b + f.off, f.len};
}

// A text field: up to its first NUL.
std::string CString(const char* b, Field f) {
  std::string_view s = Bytes(b, f);
  return std::string(s.substr(0, std::min(s.find('\0'), s.size())));
}

base::Error BadHeader(std::string_view why) {
  return base::Error("invalid tar header: " + std::string(why));
}

// A numeric field: base-256 (two's complement, big-endian) when the top bit of its first byte is set, else
// octal between optional blanks and NULs.
base::Result<int64_t> Number(const char* b, Field f, std::string_view what) {
  std::string_view s = Bytes(b, f);
  auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 & 0x80) {
    bool negative = (c0 & 0x40) != 0;
    uint64_t x = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (negative) c ^= 0xff;
      if (i == 0) c &= 0x7f;
      if (x >> 56) return BadHeader(std::string(what) + " out of range");
      x = (x << 8) | c;
    }
    if (x >> 63) return BadHeader(std::string(what) + " out of range");
    return negative ? -static_cast<int64_t>(x) - 1 : static_cast<int64_t>(x);
  }
  std::size_t a = s.find_first_not_of(std::string_view(" \0", 2));
  if (a == std::string_view::npos) return int64_t{0};
  std::size_t z = s.find_last_not_of(std::string_view(" \0", 2));
  s = s.substr(a, z - a + 1);
  uint64_t x = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '7') return BadHeader("bad number in " + std::string(what));
    if (x >> 60) return BadHeader(std::string(what) + " out of range");
    x = x * 8 + static_cast<uint64_t>(ch - '0');
  }
  if (x >> 63) return BadHeader(std::string(what) + " out of range");
  return static_cast<int64_t>(x);
}

bool Zero(const char* b) {
  return std::all_of(b, b + kBlock, [](char c) { return c == 0; });
}

bool ChecksumMatches(const char* b) {
  auto stored = Number(b, kChksum, "checksum");
  if (!stored.ok()) return false;
  // The field itself counts as eight blanks. Old writers summed signed bytes.
  int64_t u = 0, s = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool inField = i >= kChksum.off && i < kChksum.off + kChksum.len;
    u += inField ? ' ' : static_cast<unsigned char>(b[i]);
    s += inField ? ' ' : static_cast<signed char>(b[i]);
  }
  return *stored == u || *stored == s;
}

// A decimal integer as PAX records write it.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    x = x * 10 + (c - '0');
  }
  return x;
}

// A PAX time: an optional sign, seconds, and an optional fraction of which nanoseconds are kept.
bool PaxTime(std::string_view s, int64_t* sec, int32_t* nsec) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  std::string_view whole = s.substr(0, s.find('.'));
  std::string_view frac = whole.size() < s.size() ? s.substr(whole.size() + 1) : std::string_view();
  auto w = Decimal(whole);
  if (!w || (whole.size() < s.size() && frac.empty())) return false;
  int64_t ns = 0;
  for (std::size_t i = 0; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return false;
    if (i < 9) ns = ns * 10 + (frac[i] - '0');
  }
  for (std::size_t i = frac.size(); i < 9; ++i) ns *= 10;
  if (negative && ns > 0) {
    *sec = -*w - 1;
    *nsec = static_cast<int32_t>(1000000000 - ns);
  } else {
    *sec = negative ? -*w : *w;
    *nsec = static_cast<int32_t>(ns);
  }
  return true;
}

// "<length> <key>=<value>\n" records; a later record with the same key replaces an earlier one.
base::Error ParsePax(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    auto len = sp == std::string_view::npos ? std::nullopt : Decimal(data.substr(0, sp));
    if (!len || *len <= static_cast<int64_t>(sp) + 1 || *len > static_cast<int64_t>(data.size()))
      return BadHeader("bad PAX record");
    std::string_view rec = data.substr(sp + 1, static_cast<std::size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<std::size_t>(*len));
    if (rec.back() != '\n') return BadHeader("bad PAX record");
    rec.remove_suffix(1);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return BadHeader("bad PAX record");
    const std::string key(rec.substr(0, eq));
    // Names reach the file system as C strings, cut at a NUL: "bin/..\0/x" would show as a name inside the
    // directory and climb out of it.
    if ((key == "path" || key == "linkpath") && rec.find('\0', eq) != std::string_view::npos)
      return BadHeader("NUL in PAX " + key);
    out[key] = std::string(rec.substr(eq + 1));
  }
  return {};
}

bool HeaderOnly(char type) {
  return type >= '1' && type <= '6';
}

}  // namespace

TarReader::TarReader(Reader& in) : in_(in), scratch_(64 * 1024) {}

base::Error TarReader::readFull(char* buf, std::size_t n, bool* none) {
  std::size_t have = 0;
  while (have < n) {
    auto k = in_.Read(buf + have, n - have);
    if (!k.ok()) return k.error();
    if (*k == 0) {
      if (have == 0 && none) {
        *none = true;
        return {};
      }
      return base::Error("unexpected EOF");
    }
    have += *k;
  }
  if (none) *none = false;
  return {};
}

base::Error TarReader::skip(int64_t n) {
  while (n > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<int64_t>(n, static_cast<int64_t>(scratch_.size())));
    if (base::Error e = readFull(scratch_.data(), chunk)) return e;
    n -= static_cast<int64_t>(chunk);
  }
  return {};
}

base::Error TarReader::drain() {
  for (;;) {
    auto k = in_.Read(scratch_.data(), scratch_.size());
    if (!k.ok()) return k.error();
    if (*k == 0) return {};
  }
}

base::Result<std::string> TarReader::readExtended(int64_t size) {
  if (size > kMaxExtended) return BadHeader("extended header too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  if (base::Error e = readFull(data.data(), data.size())) return e;
  if (base::Error e = skip((static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) %
                           static_cast<int64_t>(kBlock)))
    return e;
  return data;
}

base::Result<std::optional<TarEntry>> TarReader::Next() {
  if (failed_) return failed_;
  if (ended_) return std::optional<TarEntry>();
  auto r = next();
  if (!r.ok()) failed_ = r.error();
  return r;
}

base::Result<std::optional<TarEntry>> TarReader::next() {
  // Apart: a size near the largest a header holds would overflow with its padding.
  if (base::Error e = skip(remaining_)) return e;
  if (base::Error e = skip(padding_)) return e;
  remaining_ = padding_ = 0;

  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  bool pending = false;  // extended headers read that wait for their entry
  char b[kBlock];
  for (;;) {
    bool none = false;
    if (base::Error e = readFull(b, kBlock, &none)) return e;
    if (none) {
      if (pending) return base::Error("unexpected EOF");
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (Zero(b)) {
      // The end marker: a zero block, normally followed by a second one.
      char b2[kBlock];
      if (base::Error e = readFull(b2, kBlock, &none)) return e;
      if (!none && !Zero(b2)) return BadHeader("zero block followed by data");
      if (pending) return base::Error("unexpected EOF");
      if (!none) {
        if (base::Error e = drain()) return e;
      }
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (!ChecksumMatches(b)) return BadHeader("checksum mismatch");

    const bool ustar = std::memcmp(b + kMagic.off, "ustar\0", 6) == 0;
    const bool gnu =
        std::memcmp(b + kMagic.off, "ustar ", 6) == 0 && std::memcmp(b + kVersion.off, " \0", 2) == 0;
    const char type = b[kTypeflag];
    auto size = Number(b, kSize, "size");
    if (!size.ok()) return size.error();
    if (*size < 0) return BadHeader("negative size");

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto data = readExtended(*size);
      if (!data.ok()) return data.error();
      if (type == 'L' || type == 'K') {
        std::string text = data->substr(0, std::min(data->find('\0'), data->size()));
        (type == 'L' ? longName : longLink) = std::move(text);
      } else {
        // Global records are checked and dropped: they describe the archive, not an entry to install.
        std::map<std::string, std::string> global;
        if (base::Error e = ParsePax(*data, type == 'x' ? pax : global)) return e;
      }
      pending = type != 'g' || pending;
      continue;
    }

    TarEntry e;
    e.name = CString(b, kName);
    if (ustar && !gnu) {
      std::string prefix = CString(b, kPrefix);
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    e.linkname = CString(b, kLinkname);
    e.type = type;
    e.size = *size;
    for (auto [field, out, what] :
         {std::tuple{kMode, &e.mode, "mode"}, std::tuple{kUid, &e.uid, "uid"},
          std::tuple{kGid, &e.gid, "gid"}, std::tuple{kMtime, &e.mtimeSec, "mtime"}}) {
      auto v = Number(b, field, what);
      if (!v.ok()) return v.error();
      *out = *v;
    }
    if (longName) e.name = *longName;
    if (longLink) e.linkname = *longLink;
    for (const auto& [key, value] : pax) {
      // An empty value takes back what the header would otherwise be overridden with.
      if (value.empty()) continue;
      if (key == "path") {
        e.name = value;
      } else if (key == "linkpath") {
        e.linkname = value;
      } else if (key == "size" || key == "uid" || key == "gid") {
        auto v = Decimal(value);
        if (!v) return BadHeader("bad PAX " + key);
        *(key == "size" ? &e.size : key == "uid" ? &e.uid : &e.gid) = *v;
      } else if (key == "mtime") {
        if (!PaxTime(value, &e.mtimeSec, &e.mtimeNsec)) return BadHeader("bad PAX mtime");
      }
    }
    if (e.type == '\0') e.type = !e.name.empty() && e.name.back() == '/' ? '5' : '0';

    if (gnu && e.type == 'S' && b[kSparseExtendedFlag] != 0) {
      // The sparse map goes on in extension blocks before the content.
      char ext[kBlock];
      do {
        if (base::Error err = readFull(ext, kBlock)) return err;
      } while (ext[kSparseExtensionFlag] != 0);
    }

    int64_t content = HeaderOnly(e.type) ? 0 : e.size;
    remaining_ = content;
    padding_ = (static_cast<int64_t>(kBlock) - content % static_cast<int64_t>(kBlock)) %
               static_cast<int64_t>(kBlock);
    return std::optional<TarEntry>(std::move(e));
  }
}

base::Result<std::size_t> TarReader::Read(char* buf, std::size_t n) {
  if (failed_) return failed_;
  if (remaining_ == 0 || n == 0) return std::size_t{0};
  std::size_t want = static_cast<std::size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto k = in_.Read(buf, want);
  if (!k.ok()) return failed_ = k.error();
  if (*k == 0) return failed_ = base::Error("unexpected EOF");
  remaining_ -= static_cast<int64_t>(*k);
  return *k;
}

}  // namespace orvidel::update
