#pragma once

// Hand-made tar archives for the reader and installer tests: every header byte as the test wants it,
// including the forms GNU tar never writes (NUL types with a trailing "/", base-256 numbers, signed
// checksums, odd type bytes).

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/reader.h"

namespace orvidel::updatetest {

// One gzip member holding the data.
inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Header {
  std::string name = "";
  char type = '0';
  int64_t size = -1;  // -1: the size of the data given
  int64_t mode = 0644;
  int64_t mtime = 1700000000;
  std::string linkname = "";
  std::string prefix = "";  // the USTAR name prefix
  enum Magic { kUstar, kGnu, kV7 } magic = kUstar;
  bool base256 = false;  // size and mtime in base-256
  bool signedChecksum = false;
  bool badChecksum = false;
  std::map<std::size_t, std::string> raw = {};  // bytes put at offsets, before the checksum is made
};

class TarBuilder {
 public:
  TarBuilder& Entry(const Header& h, std::string_view data = "") {
    char b[512] = {};
    auto put = [&](std::size_t off, std::string_view s) { std::memcpy(b + off, s.data(), s.size()); };
    auto octal = [&](std::size_t off, std::size_t len, int64_t v) {
      std::snprintf(b + off, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    };
    auto base256 = [&](std::size_t off, std::size_t len, int64_t v) {
      auto u = static_cast<uint64_t>(v);
      for (std::size_t i = len; i-- > 0;) {
        b[off + i] = static_cast<char>(u & 0xff);
        u = v < 0 ? (u >> 8) | (uint64_t{0xff} << 56) : u >> 8;
      }
      b[off] = static_cast<char>(static_cast<unsigned char>(b[off]) | 0x80);
    };
    int64_t size = h.size < 0 ? static_cast<int64_t>(data.size()) : h.size;
    put(0, h.name.substr(0, 100));
    octal(100, 8, h.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    if (h.base256) {
      base256(124, 12, size);
      base256(136, 12, h.mtime);
    } else {
      octal(124, 12, size);
      octal(136, 12, h.mtime);
    }
    b[156] = h.type;
    put(157, h.linkname.substr(0, 100));
    if (h.magic == Header::kUstar)
      put(257, std::string_view("ustar\0"
                                "00",
                                8));
    if (h.magic == Header::kGnu) put(257, std::string_view("ustar  \0", 8));
    put(345, h.prefix.substr(0, 155));
    for (const auto& [off, bytes] : h.raw) put(off, bytes);
    int64_t sum = 0;
    std::memset(b + 148, ' ', 8);
    for (char c : b) sum += h.signedChecksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    if (h.badChecksum) sum += 1;
    std::snprintf(b + 148, 8, "%06llo", static_cast<unsigned long long>(sum));
    b[155] = ' ';
    out_.append(b, 512);
    Data(data);
    return *this;
  }

  // Content followed by the padding to the next block.
  TarBuilder& Data(std::string_view data) {
    out_.append(data);
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }

  // A PAX extended ('x') or global ('g') header with its records.
  TarBuilder& Pax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [k, v] : records) {
      std::string rest = " " + k + "=" + v + "\n";
      std::size_t n = rest.size() + 1;
      while (std::to_string(n).size() + rest.size() != n) ++n;
      body += std::to_string(n) + rest;
    }
    return Entry({.name = "PaxHeaders/x", .type = type}, body);
  }

  // A GNU long name ('L') or long link name ('K').
  TarBuilder& Long(char type, const std::string& name) {
    return Entry({.name = "././@LongLink", .type = type, .magic = Header::kGnu}, name + '\0');
  }

  TarBuilder& Raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }

  TarBuilder& End() {
    out_.append(1024, '\0');
    return *this;
  }

  const std::string& Tar() const { return out_; }
  std::string Gz() const { return Gzip(out_); }

 private:
  std::string out_;
};

// Bytes from memory, at most `chunk` at a time, so that readers meet short reads everywhere.
class StringReader final : public orvidel::update::Reader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
  orvidel::base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, chunk_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

}  // namespace orvidel::updatetest
