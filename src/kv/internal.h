#pragma once

// The engine's own state: the open file with its current commit, the free list, the page cache, and the
// transactions with their buckets and the nodes they have changed. Only the engine's sources include this.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kv/db.h"
#include "kv/file.h"
#include "kv/format.h"

namespace orvidel::kv::detail {

using format::Inode;
using format::Meta;
using PageBuf = std::shared_ptr<const std::string>;

// No tree of any real file is this deep; a deeper one is a loop in a damaged file.
inline constexpr int kMaxDepth = 64;

// Free page ids, and the ids that commits freed while older readers may still see them.
class Freelist {
 public:
  // The first run of n consecutive free ids, lowest first; 0 when there is none.
  uint64_t Allocate(size_t n);
  // Frees id and its overflow pages under the commit txid. hwm bounds valid ids.
  base::Error Free(uint64_t txid, uint64_t id, uint64_t overflow, uint64_t hwm);
  // Keeps id out of use until the commit txid is released (whether it is free now or not).
  void Reserve(uint64_t txid, uint64_t id);
  // Makes free everything that commits up to txid freed.
  void Release(uint64_t txid);
  // Free and pending ids together, ascending: what a freelist page lists.
  std::vector<uint64_t> All() const;
  size_t Count() const { return ids_.size() + pendingSet_.size(); }
  const std::vector<uint64_t>& free_ids() const { return ids_; }
  void SetFree(std::vector<uint64_t> ids) { ids_ = std::move(ids); }

 private:
  std::vector<uint64_t> ids_;
  std::map<uint64_t, std::vector<uint64_t>> pending_;
  std::unordered_set<uint64_t> pendingSet_;
};

// Checked tree pages by id. A page id's content changes only when a commit writes it again, which that
// commit does here too before any reader can reach the new version.
class PageCache {
 public:
  PageBuf Get(uint64_t id);
  void Put(uint64_t id, PageBuf page);
  void Erase(uint64_t id);

 private:
  static constexpr size_t kCapacity = 4 * 1024 * 1024;
  std::mutex mu_;
  std::unordered_map<uint64_t, PageBuf> pages_;
  size_t bytes_ = 0;
};

// The state of one open file, shared by the DB handle and its transactions.
struct Shared {
  std::unique_ptr<File> file;
  std::string path;
  uint32_t pageSize = 0;

  std::mutex writer;  // held by the write transaction from its begin to its end

  std::mutex mu;  // guards open, meta and readers
  std::condition_variable cv;
  bool open = false;
  Meta meta;                        // the current commit
  std::multiset<uint64_t> readers;  // the commits that running read transactions see

  std::atomic<int64_t> fileSize{0};  // the file's known length; it only grows

  // Owned by the writer.
  Freelist freelist;
  uint32_t freelistOverflow = 0;
  int64_t mapSize = 0;
  // Pages of a commit that failed while or after its meta was written: that meta may have reached the
  // disk, so its pages stay untouched until a later commit replaces it.
  std::vector<uint64_t> quarantine;
  uint64_t quarantineHwm = 0;

  PageCache cache;

  // A checked branch or leaf page below the high-water mark hwm.
  base::Result<PageBuf> ReadTreePage(uint64_t id, uint64_t hwm);
  // Any page with its overflow, bounds-checked.
  base::Result<PageBuf> ReadRawPage(uint64_t id, uint64_t hwm);
};

struct Node;
struct TxState;

// The keys a child page may hold: from its branch element's key up to, not including, the next element's
// key, or the bound its parent had when it is the last child. A search in a tree that breaks this misses
// keys that are there, and a write then loses them.
struct KeyBounds {
  std::string lo;
  std::optional<std::string> hi;
};

// A bucket as a transaction sees it.
struct BucketState {
  BucketState(TxState* tx, BucketState* parent, std::string name, format::BucketRec rec);

  TxState* tx;
  BucketState* parent;
  std::string name;
  format::BucketRec rec;
  // The page image of an inline bucket (never for the root bucket).
  bool isInline = false;
  PageBuf imageHold;
  std::string imageOwned;
  std::string_view image;

  Node* rootNode = nullptr;
  std::unordered_map<uint64_t, Node*> nodes;
  std::vector<std::unique_ptr<Node>> owned;
  std::map<std::string, std::unique_ptr<BucketState>, std::less<>> children;
  Bucket handle{this};

  // Where a key lives now: in a changed node or a page.
  struct Found {
    bool found = false;
    uint32_t flags = 0;
    std::string_view value;
    PageBuf hold;
    std::string where;  // names the page in failures
  };
  base::Result<Found> Seek(std::string_view key);

  base::Result<std::optional<std::string>> Get(std::string_view key);
  base::Error Put(std::string_view key, std::string_view value);
  base::Error Delete(std::string_view key);
  base::Result<BucketState*> Child(std::string_view name);
  base::Result<BucketState*> CreateChild(std::string_view name);
  base::Error ForEach(const std::function<base::Error(std::string_view, const std::string_view*)>& fn);

  // Commit steps.
  base::Error Rebalance();
  base::Error Spill();

 private:
  struct Level;
  base::Result<Level> RootLevel();
  base::Result<Level> LevelAt(uint64_t pgid);
  base::Error Walk(const Level& lv, int depth, std::unordered_set<uint64_t>& seen,
                   const std::function<base::Error(std::string_view, const std::string_view*)>& fn);
  base::Error Walk(const Level& lv, int depth, const KeyBounds& bounds, std::unordered_set<uint64_t>& seen,
                   const std::function<base::Error(std::string_view, const std::string_view*)>& fn);

  Node* NewNode();
  base::Result<Node*> RootNode();
  base::Result<Node*> ChildNode(Node* parent, size_t index);
  base::Result<Node*> LeafFor(std::string_view key);
  base::Error RebalanceNode(Node* n);
  base::Error SpillNode(Node* n);
  bool Inlineable() const;
  std::string InlineValue() const;
};

// A node of a bucket's tree that this write transaction has read for changing.
struct Node {
  bool isLeaf = true;
  bool unbalanced = false;
  bool spilled = false;
  bool removed = false;
  bool hasKey = false;
  std::string key;    // the key under which the parent lists this node
  // The key that every key of this node's subtree stays below, from its ancestors' branch elements; none
  // for the root and the last children down from it.
  std::optional<std::string> upper;
  uint64_t pgid = 0;  // the page it was read from; 0 for a new node or an inline bucket's root
  uint32_t overflow = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  size_t Size() const { return format::NodeSize(inodes); }
  size_t Find(std::string_view k) const;  // first element not less than k
  void Put(std::string_view oldKey, std::string_view newKey, std::string value, uint64_t childPgid,
           uint32_t flags);
  void Del(std::string_view k);
};

struct TxState {
  TxState(Shared* db, bool writable, const Meta& meta);

  Shared* db;
  bool writable;
  Meta meta;
  Tx handle{this};
  std::unique_ptr<BucketState> root;

  // Write transactions only.
  Freelist freelist;
  std::map<uint64_t, std::string> dirty;  // pages this commit writes, by id
  std::vector<uint64_t> allocated;
  bool metaWriteStarted = false;

  base::Result<PageBuf> Page(uint64_t id) { return db->ReadTreePage(id, meta.pgid); }
  // Takes count consecutive pages from the free list or at the high-water mark; the zeroed page buffer
  // goes into dirty.
  base::Result<uint64_t> Allocate(size_t count);
  base::Error Free(uint64_t id, uint64_t overflow);
  base::Error Commit();

 private:
  base::Error Grow(int64_t size);
};

}  // namespace orvidel::kv::detail
