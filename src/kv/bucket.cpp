/*
 * Reads and changes one bucket of a page-based B+tree store inside a transaction, and writes its
 * changes back as pages. Reads go through Level, which shows a node changed in this transaction, a
 * page of the file or an inline bucket's image behind the same accessors, so Seek and Walk descend
 * alike and check each page's keys against the range its parent's separators allow. Writes first
 * load the path to a leaf into Node objects, kept alive in owned and found by page id in nodes.
 * Rebalance removes emptied nodes, and Spill writes sub-buckets, splits large nodes and gives each
 * changed node a fresh page. Bucket is a thin handle that forwards to its state.
 */
#include "kv/bucket.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/text.h"
#include "kv/tx.h"

namespace orvidel::kv {

using base::Error;
using base::Result;
using base::Str;

namespace detail {

namespace {

// No tree of any real file is this deep; a deeper one is a loop in a damaged file.
constexpr int kMaxDepth = 64;

// An empty key is refused; a key of exactly kMaxKeySize bytes passes.
Error CheckKey(std::string_view key) {
  if (key.empty()) return Error("key required");
  if (key.size() > format::kMaxKeySize) return Error("key too large");
  return {};
}

// The child under separator i covers [key i, key i+1); the last child takes the parent's upper
// bound. Example: branch keys "b","m" under a parent bounded above by "t" give child 0 [b, m) and
// child 1 [m, t). The parent's lower bound is not used, since the child's own separator is
// tighter.
KeyBounds ChildBounds(const KeyBounds& parent, std::string_view key, std::optional<std::string_view> next) {
  KeyBounds b;
  b.lo = std::string(key);
  if (next) {
    b.hi = std::string(*next);
  } else {
    b.hi = parent.hi;
  }
  return b;
}

// Only the first and last keys are compared, which holds as a range check because a page's keys
// are sorted; an empty page passes. The upper bound is exclusive: under [b, m) a page ending at
// "l" passes and one ending at "m" fails.
Error CheckBounds(const KeyBounds& b, size_t count, std::string_view first, std::string_view last,
                  const std::string& where) {
  if (count == 0) return {};
  if (first < b.lo || (b.hi && last >= *b.hi))
    return Error(where + ": keys outside the range its parent gives");
  return {};
}

}  // namespace

// ---- reading -------------------------------------------------------------------------------------------

// One level of a descent: a changed node, or a page (or an inline bucket's image).
struct BucketState::Level {
  // When node is set, every read comes from that changed node; otherwise tp reads page bytes that
  // hold keeps alive.
  Node* node = nullptr;
  PageBuf hold;
  format::TreePage tp;
  uint64_t id = 0;  // page id; 0 for an inline image or a new node

  // Each accessor picks the node when there is one and the page otherwise, so a descent reads both
  // alike.
  bool leaf() const { return node ? node->isLeaf : tp.leaf(); }
  size_t count() const { return node ? node->inodes.size() : tp.count(); }
  std::string_view key(size_t i) const { return node ? std::string_view(node->inodes[i].key) : tp.key(i); }
  uint32_t flags(size_t i) const { return node ? node->inodes[i].flags : tp.flags(i); }
  std::string_view value(size_t i) const {
    return node ? std::string_view(node->inodes[i].value) : tp.value(i);
  }
  uint64_t child(size_t i) const { return node ? node->inodes[i].pgid : tp.child(i); }
  size_t lowerBound(std::string_view k) const {
    if (!node) return tp.LowerBound(k);
    return node->Find(k);
  }
  size_t branchIndex(std::string_view k) const { return node ? node->BranchIndex(k) : tp.BranchIndex(k); }
  std::string where() const {
    if (id != 0) return Str("page ", id);
    return node ? std::string("a new page") : std::string("an inline bucket");
  }
};

BucketState::BucketState(TxState* t, BucketState* p, std::string n, format::BucketRec r)
    : tx(t), parent(p), name(std::move(n)), rec(r) {}

// A node already changed in this transaction wins over the page on file, so reads see this
// transaction's own writes.
Result<BucketState::Level> BucketState::LevelAt(uint64_t pgid) {
  Level lv;
  lv.id = pgid;
  if (!nodes.empty()) {
    if (auto it = nodes.find(pgid); it != nodes.end()) {
      lv.node = it->second;
      return lv;
    }
  }
  auto page = tx->Page(pgid);
  if (!page.ok()) return page.error();
  lv.hold = std::move(*page);
  lv.tp = format::TreePage(format::U8(lv.hold->data()), lv.hold->size());
  return lv;
}

// Order: the changed root node, then the inline image from the bucket's value, then the page in
// rec.root. An inline level keeps id 0.
Result<BucketState::Level> BucketState::RootLevel() {
  if (rootNode) {
    Level lv;
    lv.node = rootNode;
    lv.id = rootNode->pgid;
    return lv;
  }
  if (isInline) {
    Level lv;
    lv.hold = imageHold;
    lv.tp = format::TreePage(format::U8(image.data()), image.size());
    return lv;
  }
  return LevelAt(rec.root);
}

// Descends by branchIndex to a leaf, checking each page against its parent's separators; changed
// nodes skip the check. f.hold keeps the page alive, since f.value is a view into it.
Result<BucketState::Found> BucketState::Seek(std::string_view key) {
  auto lv = RootLevel();
  KeyBounds bounds;
  for (int depth = 0;; depth++) {
    if (!lv.ok()) return lv.error();
    // A damaged file whose pages loop fails here instead of descending forever.
    if (depth > kMaxDepth) return Error(Str(lv->where(), ": tree deeper than ", kMaxDepth, " levels"));
    if (lv->leaf()) break;
    if (lv->count() == 0) return Error(lv->where() + ": empty branch page");
    const size_t i = lv->branchIndex(key);
    KeyBounds child =
        ChildBounds(bounds, lv->key(i), i + 1 < lv->count() ? std::optional(lv->key(i + 1)) : std::nullopt);
    lv = LevelAt(lv->child(i));
    if (!lv.ok()) return lv.error();
    if (!lv->node) {
      const size_t n = lv->count();
      if (auto err = CheckBounds(child, n, n ? lv->key(0) : "", n ? lv->key(n - 1) : "", lv->where()))
        return err;
    }
    bounds = std::move(child);
  }
  Found f;
  const size_t i = lv->lowerBound(key);
  // lowerBound gives the first key not below the one sought; only an equal key counts as found.
  if (i < lv->count() && lv->key(i) == key) {
    f.found = true;
    f.flags = lv->flags(i);
    f.value = lv->value(i);
    f.hold = lv->hold;
    f.where = lv->where();
  }
  return f;
}

// A key naming a sub-bucket reads as absent, the same as a missing key.
Result<std::optional<std::string>> BucketState::Get(std::string_view key) {
  auto f = Seek(key);
  if (!f.ok()) return f.error();
  if (!f->found || (f->flags & format::kBucketLeafFlag)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(f->value));
}

// A cached child is returned first, so repeated calls give the same pointer and see its pending
// changes. A plain value under the name gives nullptr, not an error.
Result<BucketState*> BucketState::Child(std::string_view childName) {
  if (auto it = children.find(childName); it != children.end()) return it->second.get();
  auto f = Seek(childName);
  if (!f.ok()) return f.error();
  if (!f->found || !(f->flags & format::kBucketLeafFlag)) return static_cast<BucketState*>(nullptr);
  auto bv = format::ParseBucketValue(f->value, f->where);
  if (!bv.ok()) return bv.error();
  // A bucket whose root is the root of one around it would hold itself without end; in a sound file every
  // page has one parent, so the buckets that nest are bounded by the file's pages.
  for (const BucketState* around = this; bv->rec.root != 0 && around; around = around->parent) {
    if (around->rec.root == bv->rec.root) {
      return Error(Str("page ", bv->rec.root, ": a bucket inside itself"));
    }
  }
  auto child = std::make_unique<BucketState>(tx, this, std::string(childName), bv->rec);
  // Root 0 marks an inline bucket, whose whole tree lives in the value image.
  if (bv->rec.root == 0) {
    child->isInline = true;
    if (tx->writable) {
      // A changed node's values move as the node changes; keep a copy of the image.
      child->imageOwned = std::string(bv->image);
      child->image = child->imageOwned;
    } else {
      // Read-only: image stays a view into the parent's page, which imageHold keeps alive.
      child->imageHold = f->hold;
      child->image = bv->image;
    }
  }
  BucketState* raw = child.get();
  children.emplace(std::string(childName), std::move(child));
  return raw;
}

// Visits leaf entries in key order, passing nullptr as the value of a sub-bucket entry; the first
// error from fn stops the walk and is returned.
Error BucketState::Walk(const Level& lv, int depth, const KeyBounds& bounds,
                        std::unordered_set<uint64_t>& seen,
                        const std::function<Error(std::string_view, const std::string_view*)>& fn) {
  if (depth > kMaxDepth) return Error(Str(lv.where(), ": tree deeper than ", kMaxDepth, " levels"));
  if (!lv.node) {
    const size_t n = lv.count();
    if (auto err = CheckBounds(bounds, n, n ? lv.key(0) : "", n ? lv.key(n - 1) : "", lv.where())) return err;
  }
  for (size_t i = 0; i < lv.count(); i++) {
    if (lv.leaf()) {
      const std::string_view v = lv.value(i);
      if (auto err = fn(lv.key(i), (lv.flags(i) & format::kBucketLeafFlag) ? nullptr : &v)) return err;
      continue;
    }
    const uint64_t id = lv.child(i);
    // A page reached a second time fails instead of being listed again.
    if (!seen.insert(id).second) return Error(Str("page ", id, ": referenced twice"));
    auto child = LevelAt(id);
    if (!child.ok()) return child.error();
    const KeyBounds cb =
        ChildBounds(bounds, lv.key(i), i + 1 < lv.count() ? std::optional(lv.key(i + 1)) : std::nullopt);
    if (auto err = Walk(*child, depth + 1, cb, seen, fn)) return err;
  }
  return {};
}

Error BucketState::ForEach(const std::function<Error(std::string_view, const std::string_view*)>& fn) {
  auto lv = RootLevel();
  if (!lv.ok()) return lv.error();
  // In a sound tree every page has one parent; seen keeps a damaged one that names a page twice from being
  // listed twice, or walked over and over.
  std::unordered_set<uint64_t> seen;
  if (lv->id != 0) seen.insert(lv->id);
  return Walk(*lv, 0, KeyBounds(), seen, fn);
}

// ---- changing ------------------------------------------------------------------------------------------

Node* BucketState::NewNode() {
  // Nodes stay alive in owned until the BucketState goes, even after being marked removed.
  owned.push_back(std::make_unique<Node>());
  return owned.back().get();
}

// Loads the root into a node on the first change. An inline root gets no pgid and no entry in
// nodes; a page root is entered there so later reads use the node.
Result<Node*> BucketState::RootNode() {
  if (rootNode) return rootNode;
  Node* n = NewNode();
  if (isInline) {
    n->Load(format::TreePage(format::U8(image.data()), image.size()));
  } else {
    auto page = tx->Page(rec.root);
    if (!page.ok()) return page.error();
    n->Load(format::TreePage(format::U8((*page)->data()), (*page)->size()));
    n->pgid = rec.root;
    n->overflow = format::ReadHeader(format::U8((*page)->data())).overflow;
    nodes[n->pgid] = n;
  }
  rootNode = n;
  return n;
}

// A loaded node is reused only under the same parent; another parent means a page named twice. A
// new page is checked against its parent's separators and upper, and key keeps the separator it
// hangs under so spilling can replace that entry.
Result<Node*> BucketState::ChildNode(Node* parentNode, size_t index) {
  const uint64_t pgid = parentNode->inodes[index].pgid;
  if (auto it = nodes.find(pgid); it != nodes.end()) {
    if (it->second->parent != parentNode) return Error(Str("page ", pgid, ": referenced twice"));
    return it->second;
  }
  auto page = tx->Page(pgid);
  if (!page.ok()) return page.error();
  const format::TreePage tp(format::U8((*page)->data()), (*page)->size());
  KeyBounds parentBounds;
  parentBounds.hi = parentNode->upper;
  const KeyBounds bounds =
      ChildBounds(parentBounds, parentNode->inodes[index].key,
                  index + 1 < parentNode->inodes.size()
                      ? std::optional<std::string_view>(parentNode->inodes[index + 1].key)
                      : std::nullopt);
  const size_t count = tp.count();
  if (auto err = CheckBounds(bounds, count, count ? tp.key(0) : "", count ? tp.key(count - 1) : "",
                             Str("page ", pgid))) {
    return err;
  }
  Node* n = NewNode();
  n->Load(tp);
  n->upper = bounds.hi;
  n->pgid = pgid;
  n->overflow = format::ReadHeader(format::U8((*page)->data())).overflow;
  n->parent = parentNode;
  n->hasKey = true;
  n->key = parentNode->inodes[index].key;
  parentNode->children.push_back(n);
  nodes[pgid] = n;
  return n;
}

// Like Seek, but loads each level into a node so the leaf returned can be changed. A failure from
// ChildNode is returned at the top of the next turn.
Result<Node*> BucketState::LeafFor(std::string_view key) {
  auto n = RootNode();
  for (int depth = 0;; depth++) {
    if (!n.ok()) return n;
    Node* node = *n;
    if (node->isLeaf) return node;
    const std::string where = node->pgid ? Str("page ", node->pgid) : std::string("a new page");
    if (depth > kMaxDepth) return Error(Str(where, ": tree deeper than ", kMaxDepth, " levels"));
    if (node->inodes.empty()) return Error(where + ": empty branch page");
    n = ChildNode(node, node->BranchIndex(key));
  }
}

// A key already naming a sub-bucket cannot be overwritten with a plain value; otherwise the leaf
// inserts or replaces.
Error BucketState::Put(std::string_view key, std::string_view value) {
  if (!tx->writable) return Error("tx not writable");
  if (auto err = CheckKey(key)) return err;
  if (value.size() > format::kMaxValueSize) return Error("value too large");
  auto leaf = LeafFor(key);
  if (!leaf.ok()) return leaf.error();
  const size_t i = (*leaf)->Find(key);
  if (i < (*leaf)->inodes.size() && (*leaf)->inodes[i].key == key &&
      ((*leaf)->inodes[i].flags & format::kBucketLeafFlag)) {
    return Error("incompatible value");
  }
  (*leaf)->Put(key, key, std::string(value), 0, 0);
  return {};
}

// Seek runs first so a missing key returns at once and loads no node. The leaf is marked
// unbalanced so Rebalance can drop it once empty.
Error BucketState::Delete(std::string_view key) {
  if (!tx->writable) return Error("tx not writable");
  auto f = Seek(key);
  if (!f.ok()) return f.error();
  if (!f->found) return {};
  if (f->flags & format::kBucketLeafFlag) return Error("incompatible value");
  auto leaf = LeafFor(key);
  if (!leaf.ok()) return leaf.error();
  (*leaf)->Del(key);
  (*leaf)->unbalanced = true;
  return {};
}

// An existing sub-bucket is returned rather than refused. A new one is stored as an empty inline
// bucket and opened through Child, so it starts inline.
Result<BucketState*> BucketState::CreateChild(std::string_view childName) {
  if (!tx->writable) return Error("tx not writable");
  if (childName.empty()) return Error("bucket name required");
  if (childName.size() > format::kMaxKeySize) return Error("key too large");
  if (auto it = children.find(childName); it != children.end()) return it->second.get();
  auto f = Seek(childName);
  if (!f.ok()) return f.error();
  if (f->found && !(f->flags & format::kBucketLeafFlag)) return Error("incompatible value");
  if (!f->found) {
    auto leaf = LeafFor(childName);
    if (!leaf.ok()) return leaf.error();
    (*leaf)->Put(childName, childName, format::EmptyInlineBucket(), 0, format::kBucketLeafFlag);
  }
  auto child = Child(childName);
  if (!child.ok()) return child;
  if (!*child) return Error("bucket not found");
  return child;
}

// ---- commit: rebalance and spill -----------------------------------------------------------------------

// Deletions can leave empty nodes; they leave the tree, and a root branch with a single child gives way
// to that child. Underfull nodes are left as they are.
Error BucketState::Rebalance() {
  // By index, not iterator: RebalanceNode can load nodes through ChildNode, which appends to
  // owned.
  for (size_t i = 0; i < owned.size(); i++) {
    Node* n = owned[i].get();
    if (n->removed) continue;
    // A non-root node left empty is handled even when not marked; a root only when marked
    // unbalanced.
    if (n->unbalanced || (n->parent && n->inodes.empty())) {
      if (auto err = RebalanceNode(n)) return err;
    }
  }
  for (auto& [_, child] : children) {
    if (auto err = child->Rebalance()) return err;
  }
  return {};
}

// A root branch with a single entry takes over its child's entries and children and frees the
// child's page, repeatedly; for example a root pointing at one leaf becomes that leaf. A non-root
// node is removed only when empty: its separator leaves the parent, its page is freed, and the
// parent is checked in turn.
Error BucketState::RebalanceNode(Node* n) {
  n->unbalanced = false;
  if (!n->parent) {
    while (!n->isLeaf && n->inodes.size() == 1) {
      auto c = ChildNode(n, 0);
      if (!c.ok()) return c.error();
      Node* child = *c;
      n->isLeaf = child->isLeaf;
      n->inodes = std::move(child->inodes);
      n->children = std::move(child->children);
      for (Node* gc : n->children) gc->parent = n;
      nodes.erase(child->pgid);
      child->removed = true;
      if (auto err = tx->Free(child->pgid, child->overflow)) return err;
    }
    // A branch left with no entries becomes an empty leaf.
    if (!n->isLeaf && n->inodes.empty()) n->isLeaf = true;
    return {};
  }
  if (!n->inodes.empty()) return {};
  Node* p = n->parent;
  if (n->hasKey) p->Del(n->key);
  p->children.erase(std::remove(p->children.begin(), p->children.end(), n), p->children.end());
  n->removed = true;
  if (n->pgid) {
    nodes.erase(n->pgid);
    if (auto err = tx->Free(n->pgid, n->overflow)) return err;
  }
  p->unbalanced = true;
  // Climbs one frame per level toward the root, so the recursion is bounded by the tree's depth.
  return RebalanceNode(p);
}

// Only a loaded leaf root holding no sub-buckets qualifies, and its header plus elements must stay
// within pageSize / kInlineFraction.
bool BucketState::Inlineable() const {
  const Node* n = rootNode;
  if (!n || !n->isLeaf) return false;
  size_t size = format::kPageHeaderSize;
  for (const auto& in : n->inodes) {
    size += format::ElementSize(in);
    if (in.flags & format::kBucketLeafFlag) return false;
    if (size > tx->db->pageSize / format::kInlineFraction) return false;
  }
  return true;
}

// The bucket header with rec, then the node's image; rootNode must be set, which Inlineable
// ensures.
std::string BucketState::InlineValue() const {
  std::string v(format::kBucketHeaderSize + rootNode->Size(), '\0');
  format::WriteBucketRec(format::U8(v.data()), rec);
  // Cannot fail: an inlineable node fills at most a quarter of a page, far fewer elements than a page counts.
  (void)format::WriteNode(format::U8(v.data()) + format::kBucketHeaderSize, true, rootNode->inodes);
  return v;
}

Error BucketState::Spill() {
  // Sub-buckets first: each changed one goes back into this bucket, inline when it is small enough.
  for (auto& [childName, child] : children) {
    std::string value;
    if (child->Inlineable()) {
      // A child that had its own page becomes inline: the page is freed and rec.root set to 0
      // before the value is built, so the header says inline.
      if (child->rec.root != 0) {
        if (auto err = tx->Free(child->rootNode->pgid, child->rootNode->overflow)) return err;
        child->nodes.erase(child->rootNode->pgid);
        child->rootNode->pgid = 0;
        child->rec.root = 0;
      }
      value = child->InlineValue();
    } else {
      if (auto err = child->Spill()) return err;
      value.assign(format::kBucketHeaderSize, '\0');
      format::WriteBucketRec(format::U8(value.data()), child->rec);
    }
    // A child never changed has no rootNode; its existing entry in this bucket stays as it is.
    if (!child->rootNode) continue;
    auto leaf = LeafFor(childName);
    if (!leaf.ok()) return leaf.error();
    (*leaf)->Put(childName, childName, std::move(value), 0, format::kBucketLeafFlag);
  }
  if (!rootNode) return {};
  if (auto err = SpillNode(rootNode)) return err;
  while (rootNode->parent) rootNode = rootNode->parent;
  // After a split the root may have gained parents; the topmost one's page becomes the bucket's
  // root.
  rec.root = rootNode->pgid;
  return {};
}

// Children are written first, in key order, so their separators in n are current before n is split
// and written. spilled keeps a node reached again through its parent from being written twice.
Error BucketState::SpillNode(Node* n) {
  if (n->spilled) return {};
  std::sort(n->children.begin(), n->children.end(), [](const Node* a, const Node* b) {
    // An emptied child sorts by the separator it hung under.
    const std::string& ka = a->inodes.empty() ? a->key : a->inodes[0].key;
    const std::string& kb = b->inodes.empty() ? b->key : b->inodes[0].key;
    return ka < kb;
  });
  for (size_t i = 0; i < n->children.size(); i++) {
    if (auto err = SpillNode(n->children[i])) return err;
  }
  n->children.clear();

  // Split into parts of about half a page while the node is a page or more and has over four elements.
  const size_t P = tx->db->pageSize;
  // Example: a 4096-byte page with a fill of 0.5 gives a threshold of 2048 bytes per part.
  const auto threshold = static_cast<size_t>(static_cast<double>(P) * format::kFillPercent);
  std::vector<Node*> parts{n};
  for (Node* cur = n;;) {
    if (cur->inodes.size() <= format::kMinKeysPerPage * 2 || cur->Size() < P) break;
    size_t index = 0, sz = format::kPageHeaderSize;
    // Both halves keep at least kMinKeysPerPage elements: the scan stops before the last
    // kMinKeysPerPage and cannot cut before index kMinKeysPerPage.
    for (size_t i = 0; i < cur->inodes.size() - format::kMinKeysPerPage; i++) {
      index = i;
      const size_t elsize = format::ElementSize(cur->inodes[i]);
      if (i >= format::kMinKeysPerPage && sz + elsize > threshold) break;
      sz += elsize;
    }
    // A root being split gets a new branch parent with no page yet; it is written by the final
    // tail call.
    if (!cur->parent) {
      Node* np = NewNode();
      np->isLeaf = false;
      np->children.push_back(cur);
      cur->parent = np;
    }
    Node* next = NewNode();
    next->isLeaf = cur->isLeaf;
    next->parent = cur->parent;
    cur->parent->children.push_back(next);
    next->inodes.assign(std::make_move_iterator(cur->inodes.begin() + static_cast<std::ptrdiff_t>(index)),
                        std::make_move_iterator(cur->inodes.end()));
    cur->inodes.resize(index);
    parts.push_back(next);
    cur = next;
  }

  for (Node* part : parts) {
    // Each part gets a fresh page and its old page is freed, so a node is never written back in
    // place.
    if (part->pgid > 0) {
      nodes.erase(part->pgid);
      if (auto err = tx->Free(part->pgid, part->overflow)) return err;
      part->pgid = 0;
    }
    // Size rounded up to whole pages: a 5000-byte node on 4096-byte pages takes 2.
    auto id = tx->Allocate((part->Size() + P - 1) / P);
    if (!id.ok()) return id.error();
    part->pgid = *id;
    part->overflow = 0;
    if (auto err = format::WriteNode(format::U8(tx->dirty[*id].data()), part->isLeaf, part->inodes))
      return err;
    part->spilled = true;
    if (part->parent) {
      // The parent's entry is found by the separator the part hung under, or its first key when
      // new, and replaced with its current first key and page id.
      const std::string oldKey = part->hasKey ? part->key : part->inodes[0].key;
      part->parent->Put(oldKey, part->inodes[0].key, std::string(), part->pgid, 0);
      part->key = part->inodes[0].key;
      part->hasKey = true;
    }
  }
  // A split root has a new parent, which is written last.
  if (n->parent && n->parent->pgid == 0 && !n->parent->spilled) return SpillNode(n->parent);
  return {};
}

}  // namespace detail

// ---- Bucket handle ---------------------------------------------------------------------------------------

Result<std::optional<std::string>> Bucket::Get(std::string_view key) {
  return s_->Get(key);
}
Error Bucket::Put(std::string_view key, std::string_view value) {
  return s_->Put(key, value);
}
Error Bucket::Delete(std::string_view key) {
  return s_->Delete(key);
}

// Absent or a plain value gives nullptr; the handle lives inside the child's state, which its
// parent's children map owns.
Result<Bucket*> Bucket::Child(std::string_view name) {
  auto b = s_->Child(name);
  if (!b.ok()) return b.error();
  return *b ? &(*b)->handle : nullptr;
}

// Unlike Child, success never gives nullptr.
Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto b = s_->CreateChild(name);
  if (!b.ok()) return b.error();
  return &(*b)->handle;
}

Error Bucket::ForEach(const std::function<Error(std::string_view, const std::string_view*)>& fn) {
  return s_->ForEach(fn);
}

}  // namespace orvidel::kv
