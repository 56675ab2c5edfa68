/*
 * Helpers shared by the store's unit tests. They build exact file images by hand and drive a DB
 * over an in-memory disk. Page lays down the 16-byte header and pads it to P zero bytes; the meta
 * and free-list builders then overwrite from offset 16, so tests can compare whole files page by
 * page. The wrappers report failures through gtest expectations and hand back empty results
 * instead of aborting.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "kv/db.h"
#include "support/kv_check.h"
#include "support/kv_mem_file.h"

namespace kvtest {

using orvidel::base::Error;
using orvidel::kv::Bucket;
using orvidel::kv::DB;
using orvidel::kv::Options;
using orvidel::kv::Tx;

// The page size of every builder here, also written into each meta record.
inline constexpr size_t P = 4096;

// Little-endian bytes of an n-byte integer.
inline std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// FNV-1a 64: start from the offset basis, then for each byte xor it in and multiply by the prime;
// the format tests expect this hash over the 56-byte meta record.
inline uint64_t Fnv(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A page of P bytes with its header.
inline std::string Page(uint64_t id, uint16_t flags, uint16_t count = 0, uint32_t overflow = 0) {
  std::string p = LE(id, 8) + LE(flags, 2) + LE(count, 2) + LE(overflow, 4);
  // Padding with zeros means that any byte not written later reads as zero.
  p.resize(P, '\0');
  return p;
}

// A meta page as the format defines it, checksum computed here.
inline std::string MetaPage(uint64_t slot, uint64_t root, uint64_t freelist, uint64_t pgid, uint64_t txid,
                            uint32_t version = 2) {
  // The version parameter lets tests build version-1 metas; the zero fields match the meta layout.
  std::string rec = LE(0xED0CDAED, 4) + LE(version, 4) + LE(P, 4) + LE(0, 4) + LE(root, 8) + LE(0, 8) +
                    LE(freelist, 8) + LE(pgid, 8) + LE(txid, 8);
  // The checksum covers the record as built, so editing a field afterwards needs a new hash.
  rec += LE(Fnv(rec), 8);
  // Flags 0x04 mark a meta page; its header id is the slot, 0 or 1.
  std::string p = Page(slot, 0x04);
  p.replace(16, rec.size(), rec);
  return p;
}

inline std::string Freelist(uint64_t id, const std::vector<uint64_t>& ids) {
  // The count is cast to 16 bits, so this builder has no form for the extended count used from
  // 65535 ids on.
  std::string p = Page(id, 0x10, static_cast<uint16_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); i++) p.replace(16 + 8 * i, 8, LE(ids[i], 8));
  return p;
}

// The whole content of a file as "bucket/path key = value" lines, sub-buckets included.
inline void DumpBucket(Bucket* b, const std::string& path, std::map<std::string, std::string>& out) {
  std::vector<std::string> subs;
  // A null value marks a sub-bucket; their names are gathered and walked only after ForEach
  // returns.
  Error err = b->ForEach([&](std::string_view k, const std::string_view* v) -> Error {
    if (v) {
      out[path + "\t" + std::string(k)] = std::string(*v);
    } else {
      subs.emplace_back(k);
      out[path + "\t" + std::string(k)] = "<bucket>";
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  for (const auto& s : subs) {
    auto c = b->Child(s);
    ASSERT_TRUE(c.ok() && *c) << s;
    // Paths join with "/" and keys with a tab, as in "/store/nested\tbig".
    DumpBucket(*c, path + "/" + s, out);
  }
}

inline std::map<std::string, std::string> Dump(DB& db) {
  std::map<std::string, std::string> out;
  Error err = db.View([&](Tx& tx) -> Error {
    std::vector<std::string> names;
    if (auto e = tx.ForEach([&](std::string_view n) -> Error {
          names.emplace_back(n);
          return {};
        })) {
      return e;
    }
    for (const auto& n : names) {
      auto b = tx.Child(n);
      if (!b.ok()) return b.error();
      out["/" + n] = "<bucket>";
      DumpBucket(*b, "/" + n, out);
    }
    return {};
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

inline std::unique_ptr<DB> OpenMem(const std::shared_ptr<orvidel::testing::MemDisk>& disk,
                                   Options opts = {}) {
  auto db = DB::Open(std::make_unique<orvidel::testing::MemFile>(disk), opts);
  // On failure this records the error and returns nullptr, so callers ASSERT_TRUE on the result.
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

inline Error Put(DB& db, const std::string& bucket, const std::string& key, const std::string& value) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b.ok()) return b.error();
    return (*b)->Put(key, value);
  });
}

inline std::optional<std::string> Get(DB& db, const std::string& bucket, const std::string& key) {
  std::optional<std::string> out;
  Error err = db.View([&](Tx& tx) -> Error {
    auto b = tx.Child(bucket);
    if (!b.ok()) return b.error();
    // A missing bucket gives an empty optional and no error.
    if (!*b) return {};
    auto v = (*b)->Get(key);
    if (!v.ok()) return v.error();
    out = *v;
    return {};
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

inline orvidel::testing::KvCheckResult CheckDisk(const orvidel::testing::MemDisk& d) {
  // It checks current, the bytes as written, not durable.
  return orvidel::testing::CheckKvFile(d.current);
}

}  // namespace kvtest
