#pragma once

#include <string>
#include <string_view>

namespace orvidel::base {

// Aligns tab-terminated cells into columns: every cell that ends in a tab is padded with the padding
// character to the width (in code points) of the widest cell of its column plus `padding`; the text after
// the last tab of a line is written as it stands. Lines are separated by line feeds.
std::string AlignColumns(std::string_view text, std::size_t padding = 1, char pad = ' ');

}  // namespace orvidel::base
