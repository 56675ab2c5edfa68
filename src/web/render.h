#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <kainjow/mustache.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "web/http.h"

// Page rendering: a page is the layout ("base") with the page file's blocks spliced in, parsed once when
// the console is built and rendered per request from a view model made in C++. Templates are logic-free
// (mustache): a view model holds only texts, flags, nested models and lists, and every value is escaped
// for HTML text and double-quoted attributes. The forgery-protection field is the only markup inserted
// as it is; it reaches the page as TrustedHtml under "csrfField".
namespace orvidel::web {

// The data of one page.
class View {
 public:
  View() = default;
  View& Set(const std::string& key, std::string_view text);
  View& Set(const std::string& key, const char* text) { return Set(key, std::string_view(text)); }
  View& Set(const std::string& key, int64_t n);
  View& Flag(const std::string& key, bool on);
  View& Set(const std::string& key, const View& nested);
  View& Set(const std::string& key, const std::vector<View>& list);

  // Markup as it is: only the forgery protection makes TrustedHtml.
  View& Set(const std::string& key, const TrustedHtml& html);

  const kainjow::mustache::data& data() const { return d_; }

 private:
  kainjow::mustache::data d_;
};

// One page's parsed template: the layout with the page's blocks. Shared by every request of the page and
// only copied from (rendering is not const in the template engine).
struct PreparedTemplate {
  kainjow::mustache::mustache tmpl{""};
  std::string name;
};

// The layout "templates/base" with the blocks of "templates/<name>" in place of its defaults, parsed.
// A block is written {{!block NAME}}...{{!endblock NAME}} in both files; a page may define "extraheader",
// "header", "header-title", "content" and "extrabody". A template that does not parse (or a page block the
// layout lacks) writes its failure to the log and aborts: a defect of the built-in templates.
PreparedTemplate prepareTemplate(const std::string& name, const base::Logger& logger);
// The splice of the page's blocks into the layout, before parsing; a failure names the block.
base::Result<std::string> spliceBlocks(std::string_view layout, std::string_view page);

// What every page of the layout gets besides its own data.
struct PageContext {
  const base::Logger* logger;
  std::function<std::chrono::system_clock::time_point()> now;  // the footer's year
};

// BaseData: "Version" (the version text), "Debug", "ComputerName" (the setting), "Section", "Title" (title
// + " · Kestrovan Agent"), "Copyright" (the local year), plus the flags "SectionStatus", "SectionLog" and
// "SectionConfig" that mark the active navigation link.
View NewBaseData(const std::string& section, const std::string& title,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Renders the page with "csrfField" (the request's hidden field) and "Base" added: status 200,
// "text/html; charset=utf-8". A failure of the template writes its text untagged to the log and aborts
// the request; what was written stays.
void renderTemplate(const PageContext& pc, const PreparedTemplate& prepared, ResponseWriter& w, Request& r,
                    const std::string& section, const std::string& title, View data);

// The page table: each page of the layout, its template file, its navigation section and its title. A new
// page adds its row here and its file to templates/.
struct PageInfo {
  std::string_view file, section, title;
};
inline constexpr PageInfo kPages[] = {
    {"status", "status", "Status"}, {"config", "config", "Config"}, {"config_form", "config", "Edit Config"},
    {"log", "log", "Log"},          {"restart", "", "Restart"},     {"update", "", "Update"},
};

// One page of the layout, ready to render: its template prepared when the console is built (a page file
// missing from kPages or from templates/ aborts the start) and shared by every request of the page.
class Page {
 public:
  Page(const PageContext& pc, std::string_view file);
  void Render(ResponseWriter& w, Request& r, View data) const;

 private:
  PageContext pc_;
  PageInfo info_;
  std::shared_ptr<const PreparedTemplate> prepared_;
};

// The display text of a byte count: below 1000 "%d B", else steps of 1000 with one decimal and the letters
// of KiB, MiB, ... EiB.
std::string humanBytes(int64_t n);

}  // namespace orvidel::web
