#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace orvidel::util {

// The keys of a map with text keys, in ascending byte order (a proper prefix first), whatever order the map
// keeps them in.
template <class Map>
std::vector<std::string> SortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& entry : m) keys.emplace_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace orvidel::util
