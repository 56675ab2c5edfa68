#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/format.h"

namespace orvidel::kv::detail {

// A node of a bucket's tree that a write transaction has read for changing, or made: the elements of one
// page, as they will be written. The bucket that reads a node owns it until the transaction ends; the
// nodes of a bucket form a tree of their own (parent and children) over the pages the transaction changed.
// Nodes belong to the transaction's thread alone.
struct Node {
  bool isLeaf = true;
  bool unbalanced = false;
  bool spilled = false;
  bool removed = false;
  bool hasKey = false;
  std::string key;  // the key under which the parent lists this node
  // The key that every key of this node's subtree stays below, from its ancestors' branch elements; none
  // for the root and the last children down from it.
  std::optional<std::string> upper;
  uint64_t pgid = 0;  // the page it was read from; 0 for a new node or an inline bucket's root
  uint32_t overflow = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<format::Inode> inodes;

  // Takes the kind and the elements of a checked page.
  void Load(const format::TreePage& tp);
  size_t Size() const { return format::NodeSize(inodes); }
  size_t Find(std::string_view k) const;  // first element not less than k
  // The branch element to descend into for k, by the rule of the pages.
  size_t BranchIndex(std::string_view k) const;
  // Replaces the element of oldKey, or inserts one in key order.
  void Put(std::string_view oldKey, std::string_view newKey, std::string value, uint64_t childPgid,
           uint32_t flags);
  void Del(std::string_view k);
};

}  // namespace orvidel::kv::detail
