/*
 * Checks a byte image of a paged key-value file for structural faults. It reads the two meta
 * records at pages 0 and 1 and takes the valid one with the higher txid. It then walks the bucket
 * tree from that meta's root, claiming every page it reaches in an owner map. After the walk it
 * reads the freelist and checks that each page from 2 up to pgid is either reached once or free,
 * never both. Faults are collected as text in the result rather than stopping the check; only a
 * page that cannot be read cuts its own subtree short.
 */
#include "support/kv_check.h"

#include <cstring>
#include <optional>
#include <set>
#include <sstream>

namespace orvidel::testing {
namespace {

// Reads n bytes little-endian, folding from the highest byte down: bytes 01 02 at off give 0x0201.
// It does no bounds check, so callers check sizes first.
uint64_t Le(const std::string& b, uint64_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

struct MetaRec {
  bool valid = false;
  uint32_t pageSize = 0;
  uint64_t root = 0, freelist = 0, pgid = 0, txid = 0;
};

// The meta record sits 16 bytes into its page, after the page header, and needs 64 bytes; a
// shorter file gives an invalid record.
MetaRec ReadMetaAt(const std::string& b, uint64_t off) {
  MetaRec m;
  if (off + 16 + 64 > b.size()) return m;
  const uint64_t r = off + 16;
  // Hashes the 56 bytes before the checksum field so the stored checksum at byte 56 can be
  // compared.
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 56; i++) {
    h ^= static_cast<uint8_t>(b[r + i]);
    h *= 1099511628211ull;
  }
  const uint64_t sum = Le(b, r + 56, 8);
  // A stored checksum of zero is accepted as well as a matching one.
  m.valid = Le(b, r, 4) == 0xED0CDAED && Le(b, r + 4, 4) == 2 && (sum == 0 || sum == h);
  m.pageSize = static_cast<uint32_t>(Le(b, r + 8, 4));
  m.root = Le(b, r + 16, 8);
  m.freelist = Le(b, r + 32, 8);
  m.pgid = Le(b, r + 40, 8);
  m.txid = Le(b, r + 48, 8);
  return m;
}

// P is the page size. Valid page ids run from 2 to pgid minus 1, and owner names the first path
// that reached each page so a second reach can name both.
struct Checker {
  const std::string& b;
  uint64_t P = 0;
  uint64_t pgid = 0;
  std::map<uint64_t, std::string> owner;  // page -> what reached it
  KvCheckResult& out;

  void Problem(const std::string& s) { out.problems.push_back(s); }

  // A page image: a leaf or branch with its elements; returns false when it cannot be read.
  struct Elem {
    uint32_t flags = 0;
    std::string key, value;
    uint64_t child = 0;
  };
  // Elements are 16 bytes each after the 16-byte header, with flags at byte 8 and count at byte
  // 10. A leaf element holds flags, position, key size and value size; a branch element holds
  // position, key size and child page. The position counts from the element's own start, so
  // element 0 at byte 16 with position 32 and key size 3 has its key at bytes 48 to 50.
  bool ParseTree(const std::string& img, const std::string& what, bool& leaf, std::vector<Elem>& elems) {
    if (img.size() < 16) {
      Problem(what + ": shorter than a page header");
      return false;
    }
    const uint64_t flags = Le(img, 8, 2), count = Le(img, 10, 2);
    if (flags != 1 && flags != 2) {
      Problem(what + ": flags " + std::to_string(flags) + " is no branch or leaf");
      return false;
    }
    leaf = flags == 2;
    if (16 + 16 * count > img.size()) {
      Problem(what + ": elements beyond the page");
      return false;
    }
    for (uint64_t i = 0; i < count; i++) {
      const uint64_t e = 16 + 16 * i;
      Elem el;
      uint64_t pos, ks, vs = 0;
      if (leaf) {
        el.flags = static_cast<uint32_t>(Le(img, e, 4));
        pos = Le(img, e + 4, 4);
        ks = Le(img, e + 8, 4);
        vs = Le(img, e + 12, 4);
      } else {
        pos = Le(img, e, 4);
        ks = Le(img, e + 4, 4);
        el.child = Le(img, e + 8, 8);
      }
      // vs stays 0 for a branch, so only the key is bounded there.
      if (e + pos + ks + vs > img.size()) {
        Problem(what + ": element " + std::to_string(i) + " beyond the page");
        return false;
      }
      if (ks == 0) Problem(what + ": empty key in element " + std::to_string(i));
      el.key = img.substr(e + pos, ks);
      el.value = img.substr(e + pos + ks, vs);
      // Keys must rise strictly, so two equal keys are reported too.
      if (!elems.empty() && !(elems.back().key < el.key)) {
        Problem(what + ": keys out of order at element " + std::to_string(i));
      }
      elems.push_back(std::move(el));
    }
    return true;
  }

  // The whole run of page plus overflow pages must lie below pgid: with pgid 10, page 8 with 1
  // overflow ends at 9 and passes, while 2 overflow pages reach 10 and fail.
  bool Claim(uint64_t id, uint64_t overflow, const std::string& what) {
    if (id < 2 || id + overflow >= pgid) {
      Problem(what + ": page " + std::to_string(id) + " outside 2.." + std::to_string(pgid - 1));
      return false;
    }
    if ((id + overflow + 1) * P > b.size()) {
      Problem(what + ": page " + std::to_string(id) + " beyond the end of the file");
      return false;
    }
    for (uint64_t p = id; p <= id + overflow; p++) {
      auto [it, fresh] = owner.emplace(p, what);
      if (!fresh) {
        Problem("page " + std::to_string(p) + ": reached twice (" + it->second + ", " + what + ")");
        return false;
      }
    }
    return true;
  }

  // Walks a bucket tree; keys must lie in [lo, hi). Plain values go into sink when given.
  void Tree(uint64_t id, const std::optional<std::string>& lo, const std::optional<std::string>& hi,
            int depth, std::map<std::string, std::string>* sink, const std::string& bucketPath) {
    const std::string what = "page " + std::to_string(id);
    if (depth > 64) {
      Problem(what + ": tree too deep");
      return;
    }
    // Checked before the header is read, so Le never reads past the image.
    if (id < 2 || id >= pgid || (id + 1) * P > b.size()) {
      Problem(bucketPath + ": child page " + std::to_string(id) + " out of range");
      return;
    }
    if (Le(b, id * P, 8) != id) Problem(what + ": header names page " + std::to_string(Le(b, id * P, 8)));
    const uint64_t overflow = Le(b, id * P + 12, 4);
    if (!Claim(id, overflow, bucketPath)) return;
    // The image includes the overflow pages, so elements may point into them.
    const std::string img = b.substr(id * P, (overflow + 1) * P);
    bool leaf = false;
    std::vector<Elem> elems;
    if (!ParseTree(img, what, leaf, elems)) return;
    for (size_t i = 0; i < elems.size(); i++) {
      if ((lo && elems[i].key < *lo) || (hi && !(elems[i].key < *hi))) {
        Problem(what + ": key of element " + std::to_string(i) + " outside its branch's range");
      }
    }
    if (leaf) {
      Leaf(elems, what, sink, bucketPath);
      return;
    }
    if (elems.empty()) Problem(what + ": empty branch");
    for (size_t i = 0; i < elems.size(); i++) {
      // Child i gets the keys from its own key up to the next element's key; the last child takes
      // the parent's upper bound.
      std::optional<std::string> clo = elems[i].key;
      std::optional<std::string> chi =
          i + 1 < elems.size() ? std::optional<std::string>(elems[i + 1].key) : hi;
      if (i == 0) clo = lo;  // lookups send smaller keys to the first child
      Tree(elems[i].child, clo, chi, depth + 1, sink, bucketPath);
    }
  }

  void Leaf(const std::vector<Elem>& elems, const std::string& what, std::map<std::string, std::string>* sink,
            const std::string& bucketPath) {
    for (const auto& e : elems) {
      if (!(e.flags & 1)) {
        if (sink) (*sink)[e.key] = e.value;
        continue;
      }
      // Flag bit 1 marks a nested bucket. Only top-level buckets, whose path is still empty, get a
      // sink in out.buckets, so values inside deeper buckets are walked but not collected.
      Bucket(e.value, what, bucketPath + "/" + e.key, bucketPath.empty() ? &out.buckets[e.key] : nullptr);
    }
  }

  // The first 8 bytes of the record are the bucket's root page. Zero means the bucket is inline,
  // and its page image follows the 16-byte record in the value itself.
  void Bucket(const std::string& value, const std::string& what, const std::string& path,
              std::map<std::string, std::string>* sink) {
    if (value.size() < 16) {
      Problem(what + ": bucket " + path + " value shorter than a bucket record");
      return;
    }
    const uint64_t root = Le(value, 0, 8);
    if (root != 0) {
      Tree(root, std::nullopt, std::nullopt, 0, sink, path);
      return;
    }
    const std::string img = value.substr(16);
    bool leaf = false;
    std::vector<Elem> elems;
    if (!ParseTree(img, "inline bucket " + path, leaf, elems)) return;
    if (!leaf) {
      Problem("inline bucket " + path + ": not a leaf");
      return;
    }
    Leaf(elems, "inline bucket " + path, sink, path);
  }
};

}  // namespace

std::string KvCheckResult::Report() const {
  std::ostringstream s;
  for (const auto& p : problems) s << p << "\n";
  return s.str();
}

KvCheckResult CheckKvFile(const std::string& b) {
  KvCheckResult out;
  MetaRec m0 = ReadMetaAt(b, 0);
  // Meta 0 gives the page size used to find meta 1; when meta 0 is invalid, 4096 is assumed.
  const uint64_t P = m0.valid ? m0.pageSize : 4096;
  MetaRec m1 = ReadMetaAt(b, P);
  if (!m0.valid && !m1.valid) {
    out.problems.push_back("no valid meta");
    return out;
  }
  // On equal txids meta 0 wins, and the tie is reported below.
  const MetaRec& m = (!m0.valid || (m1.valid && m1.txid > m0.txid)) ? m1 : m0;
  out.metaValid = true;
  out.pageSize = static_cast<uint32_t>(P);
  out.txid = m.txid;
  out.pgid = m.pgid;
  if (m1.valid && m0.valid && m0.txid == m1.txid) out.problems.push_back("both metas have the same txid");

  Checker c{b, P, m.pgid, {}, out};
  // The root tree is walked with no sink and an empty path, so its leaf holds only bucket entries
  // that lead to collection.
  c.Tree(m.root, std::nullopt, std::nullopt, -1, nullptr, "");

  std::set<uint64_t> free;
  // A freelist id of all ones means no freelist was written.
  if (m.freelist == ~uint64_t{0}) {
    out.problems.push_back("no freelist stored");
  } else if (m.freelist < 2 || m.freelist >= m.pgid || (m.freelist + 1) * P > b.size()) {
    out.problems.push_back("freelist page " + std::to_string(m.freelist) + " out of range");
  } else {
    const uint64_t off = m.freelist * P;
    const uint64_t overflow = Le(b, off + 12, 4);
    if (Le(b, off + 8, 2) != 0x10) out.problems.push_back("freelist page has wrong flags");
    if (Le(b, off, 8) != m.freelist) out.problems.push_back("freelist page header names another page");
    if (c.Claim(m.freelist, overflow, "freelist")) {
      uint64_t n = Le(b, off + 10, 2), first = off + 16;
      // A count of 0xFFFF means the real count is stored in the first 8 bytes of the data, and the
      // ids start after it.
      if (n == 0xFFFF) {
        n = Le(b, off + 16, 8);
        first += 8;
        if (n < 0xFFFF) out.problems.push_back("freelist count form used for fewer than 65535 ids");
      }
      if (first + 8 * n > off + (overflow + 1) * P) {
        out.problems.push_back("freelist ids beyond its pages");
      } else {
        uint64_t prev = 0;
        for (uint64_t i = 0; i < n; i++) {
          const uint64_t id = Le(b, first + 8 * i, 8);
          if (i > 0 && id <= prev) out.problems.push_back("freelist not ascending at " + std::to_string(id));
          prev = id;
          if (id < 2 || id >= m.pgid)
            out.problems.push_back("free page " + std::to_string(id) + " out of range");
          // A page on the freelist that the tree also reached is reported as both.
          if (c.owner.count(id))
            out.problems.push_back("page " + std::to_string(id) + ": reachable and free");
          free.insert(id);
        }
        // The ids past the count must be zero only where the writer leaves them so; nothing to check.
      }
    }
  }
  out.freeCount = free.size();
  // Every page from 2 up to pgid must be either reached or free. Pages 0 and 1 hold the metas and
  // are left out.
  for (uint64_t p = 2; p < m.pgid; p++) {
    if (!c.owner.count(p) && !free.count(p))
      out.problems.push_back("page " + std::to_string(p) + ": unreachable and not free");
  }
  return out;
}

}  // namespace orvidel::testing
