#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "kv/db.h"
#include "kv/format.h"
#include "kv/node.h"
#include "kv/page_cache.h"

namespace orvidel::kv::detail {

struct TxState;

// The keys a child page may hold: from its branch element's key up to, not including, the next element's
// key, or the bound its parent had when it is the last child. A search in a tree that breaks this misses
// keys that are there, and a write then loses them.
struct KeyBounds {
  std::string lo;
  std::optional<std::string> hi;
};

// A bucket as a transaction sees it: its record, the pages it reads (or its inline image), the nodes it
// has changed, and the sub-buckets opened through it, which it owns. Made by its transaction or its parent
// bucket and valid until the transaction ends; used only by the transaction's thread (even a read
// transaction's lookups fill children).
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

  // The bucket's part of a commit, sub-buckets included: empty nodes leave the tree, then every changed
  // node is written into pages of the transaction (and rec names the new root).
  base::Error Rebalance();
  base::Error Spill();

 private:
  struct Level;
  base::Result<Level> RootLevel();
  base::Result<Level> LevelAt(uint64_t pgid);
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

}  // namespace orvidel::kv::detail
