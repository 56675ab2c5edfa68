#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A structural check of a store file, written apart from the engine so that the two cannot share a
// mistake: it reads the file's bytes on its own and reports every broken rule of the layout.
namespace orvidel::testing {

struct KvCheckResult {
  bool metaValid = false;
  uint32_t pageSize = 0;
  uint64_t txid = 0;
  uint64_t pgid = 0;
  uint64_t freeCount = 0;
  // Each top-level bucket with its plain keys and values (nested buckets are walked but not listed).
  std::map<std::string, std::map<std::string, std::string>> buckets;
  std::vector<std::string> problems;  // empty when the file is sound

  std::string Report() const;  // the problems, one a line
};

// Checks the state of the current meta: both metas' validity, every page below the high-water mark
// reached once from the root or listed free (never both), page headers, element bounds, key order within
// pages and across branches, inline buckets, the free list's order and range.
KvCheckResult CheckKvFile(const std::string& bytes);

}  // namespace orvidel::testing
