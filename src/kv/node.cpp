/*
 * Fills nodes from checked pages and edits their sorted elements in place. Find and BranchIndex
 * search with the page format's own rules, so a node and the page it is written to agree on where
 * every key goes.
 */
#include "kv/node.h"

namespace orvidel::kv::detail {

// Branch elements take only a child id, and leaf elements only flags and a value.
void Node::Load(const format::TreePage& tp) {
  isLeaf = tp.leaf();
  inodes.resize(tp.count());
  for (size_t i = 0; i < tp.count(); i++) {
    format::Inode& in = inodes[i];
    in.key = std::string(tp.key(i));
    if (isLeaf) {
      in.flags = tp.flags(i);
      in.value = std::string(tp.value(i));
    } else {
      in.pgid = tp.child(i);
    }
  }
}

size_t Node::Find(std::string_view k) const {
  return format::LowerBound(inodes.size(), k, [this](size_t i) { return std::string_view(inodes[i].key); });
}

size_t Node::BranchIndex(std::string_view k) const {
  return format::BranchIndex(inodes.size(), k, [this](size_t i) { return std::string_view(inodes[i].key); });
}

void Node::Put(std::string_view oldKey, std::string_view newKey, std::string value, uint64_t childPgid,
               uint32_t flags) {
  // When oldKey is absent, an empty element goes in at its lower-bound position and every field is
  // then overwritten; putting "b" into [a, c] fills index 1.
  size_t i = Find(oldKey);
  if (i == inodes.size() || inodes[i].key != oldKey) {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(i), format::Inode{});
  }
  format::Inode& in = inodes[i];
  in.flags = flags;
  in.key = std::string(newKey);
  in.value = std::move(value);
  in.pgid = childPgid;
}

void Node::Del(std::string_view k) {
  const size_t i = Find(k);
  // A key that is not there leaves the node as it was.
  if (i < inodes.size() && inodes[i].key == k) inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace orvidel::kv::detail
