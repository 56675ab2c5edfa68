/*
 * Splits text into lines and tab-separated cells and measures each column in code points. It then
 * rebuilds the text with padding after every cell but the last of its line.
 */
#include "base/columns.h"

#include <vector>

#include "base/utf8.h"

namespace orvidel::base {

std::string AlignColumns(std::string_view text, std::size_t padding, char pad) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<bool> newline;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Remembers whether this line ended in a line feed, so that a final line without one is
    // written back without one.
    newline.push_back(nl != std::string_view::npos);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> cells;
    while (true) {
      std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        cells.push_back(line);
        break;
      }
      cells.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(cells));
  }
  std::vector<std::size_t> widths;
  for (const auto& cells : lines) {
    // The last cell of a line never sets a column width; with padding 1, cells "ab" and "abcd" in
    // column 0 give width 5.
    for (std::size_t j = 0; j + 1 < cells.size(); ++j) {
      if (widths.size() <= j) widths.resize(j + 1, 0);
      std::size_t w = RuneCount(cells[j]) + padding;
      if (w > widths[j]) widths[j] = w;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& cells = lines[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out += cells[j];
      if (j + 1 < cells.size()) out.append(widths[j] - RuneCount(cells[j]), pad);
    }
    if (newline[i]) out += '\n';
  }
  return out;
}

}  // namespace orvidel::base
