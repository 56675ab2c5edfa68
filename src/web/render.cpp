/*
 * Builds view models and parsed mustache templates for the console pages and renders them into
 * responses. A Page finds its file in kPages and calls prepareTemplate, which splices the page's
 * blocks into the embedded base layout and parses the result once. Render copies that parsed
 * template per request. renderTemplate adds csrfField and a Base model from NewBaseData to the
 * page's View before writing. A template defect found on this path is logged and passed to
 * base::AbortQuiet.
 */
#include "web/render.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "base/panic.h"
#include "config/config.h"
#include "web/embedded.h"

namespace orvidel::web {

namespace mu = kainjow::mustache;

View& View::Set(const std::string& key, std::string_view text) {
  d_.set(key, mu::data(std::string(text)));
  return *this;
}

// Numbers are stored as their decimal text, so the template sees 42 as "42".
View& View::Set(const std::string& key, int64_t n) {
  d_.set(key, mu::data(std::to_string(n)));
  return *this;
}

// Stored as a boolean, so a mustache section on this key shows only when on is true.
View& View::Flag(const std::string& key, bool on) {
  d_.set(key, mu::data(on));
  return *this;
}

View& View::Set(const std::string& key, const View& nested) {
  d_.set(key, nested.d_);
  return *this;
}

View& View::Set(const std::string& key, const std::vector<View>& list) {
  mu::data l{mu::data::type::list};
  for (const View& v : list) l.push_back(v.d_);
  d_.set(key, l);
  return *this;
}

View& View::Set(const std::string& key, const TrustedHtml& html) {
  d_.set(key, mu::data(html.html()));
  return *this;
}

namespace {

struct Block {
  std::size_t open, innerBegin, innerEnd, close;  // offsets: marker start, inner text, end marker end
};

std::string openMarker(std::string_view name) {
  return "{{!block " + std::string(name) + "}}";
}
std::string closeMarker(std::string_view name) {
  return "{{!endblock " + std::string(name) + "}}";
}

// The first opening marker is taken, and its closing marker is searched for only after it.
// innerBegin..innerEnd is the text between them, which spliceBlocks replaces.
base::Result<Block> findBlock(std::string_view text, std::string_view name) {
  std::string o = openMarker(name), c = closeMarker(name);
  std::size_t a = text.find(o);
  if (a == std::string_view::npos) return base::Error("no block " + std::string(name));
  std::size_t b = text.find(c, a);
  if (b == std::string_view::npos) return base::Error("block " + std::string(name) + " is not closed");
  return Block{a, a + o.size(), b, b + c.size()};
}

// The names of the blocks a text opens, in order.
std::vector<std::string> blockNames(std::string_view text) {
  std::vector<std::string> out;
  const std::string_view tag = "{{!block ";
  // A name runs from the tag to the next "}}"; a tag with no "}}" after it ends the scan.
  for (std::size_t p = text.find(tag); p != std::string_view::npos; p = text.find(tag, p + 1)) {
    std::size_t e = text.find("}}", p);
    if (e == std::string_view::npos) break;
    out.emplace_back(text.substr(p + tag.size(), e - p - tag.size()));
  }
  return out;
}

}  // namespace

// Each block the page opens replaces the inner text of the layout's block of the same name. The
// markers stay, and as mustache comments they render to nothing. A layout block the page does not
// open keeps its default text.
base::Result<std::string> spliceBlocks(std::string_view layout, std::string_view page) {
  std::string out(layout);
  for (const std::string& name : blockNames(page)) {
    auto pb = findBlock(page, name);
    if (!pb.ok()) return base::Error("page: " + pb.error().message());
    // The block is looked up in out rather than in layout, because each earlier replacement shifts
    // the offsets.
    auto lb = findBlock(out, name);
    if (!lb.ok()) return base::Error("layout: " + lb.error().message());
    std::string inner(page.substr(pb->innerBegin, pb->innerEnd - pb->innerBegin));
    out.replace(lb->innerBegin, lb->innerEnd - lb->innerBegin, inner);
  }
  return out;
}

PreparedTemplate prepareTemplate(const std::string& name, const base::Logger& logger) {
  auto fail = [&](const std::string& text) {
    logger.Print(text);
    base::AbortQuiet(text);
  };
  const EmbeddedFile* layout = FindEmbedded(TemplatesTree(), "base.mustache");
  const EmbeddedFile* page = FindEmbedded(TemplatesTree(), name + ".mustache");
  if (!layout) fail("template: templates/base: no such file");
  if (!page) fail("template: templates/" + name + ": no such file");
  auto text = spliceBlocks(layout->data, page->data);
  if (!text.ok()) fail("template: " + name + ": " + text.error().message());
  PreparedTemplate p;
  p.tmpl = mu::mustache(*text);
  p.name = name;
  if (!p.tmpl.is_valid()) fail("template: " + name + ": " + p.tmpl.error_message());
  return p;
}

View NewBaseData(const std::string& section, const std::string& title,
                 std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  View b;
  b.Set("Version", config::Version());
  b.Flag("Debug", config::Debug());
  b.Set("ComputerName", config::ComputerName());
  b.Set("Section", section);
  b.Set("Title", title + " \u00b7 Kestrovan Agent");
  // tm_year counts years from 1900. The cast selects the int64_t overload of Set.
  b.Set("Copyright", static_cast<int64_t>(tm.tm_year) + 1900);
  b.Flag("SectionStatus", section == "status");
  b.Flag("SectionLog", section == "log");
  b.Flag("SectionConfig", section == "config");
  return b;
}

void renderTemplate(const PageContext& pc, const PreparedTemplate& prepared, ResponseWriter& w, Request& r,
                    const std::string& section, const std::string& title, View data) {
  data.Set("csrfField", r.csrfField);
  // An empty pc.now falls back to the system clock.
  data.Set("Base", NewBaseData(section, title, pc.now ? pc.now() : std::chrono::system_clock::now()));
  w.Header().set("Content-Type", "text/html; charset=utf-8");
  // Status and headers go out before rendering and chunks stream as they are produced, so the
  // error check below can no longer change the status.
  w.WriteHeader(200);
  mu::mustache tmpl = prepared.tmpl;  // the engine's rendering is not const
  tmpl.render(data.data(), [&w](const std::string& chunk) { w.Write(chunk); });
  if (!tmpl.error_message().empty()) {
    pc.logger->Print(tmpl.error_message());
    base::AbortQuiet(tmpl.error_message());
  }
}

Page::Page(const PageContext& pc, std::string_view file) : pc_(pc) {
  const PageInfo* found = nullptr;
  for (const PageInfo& p : kPages) {
    if (p.file == file) found = &p;
  }
  if (!found) {
    std::string text = "template: " + std::string(file) + ": not in the page table";
    pc.logger->Print(text);
    base::AbortQuiet(text);
  }
  info_ = *found;
  // Held through a shared_ptr, so copies of this Page, such as the one each handler captures,
  // share one parsed template.
  prepared_ = std::make_shared<const PreparedTemplate>(prepareTemplate(std::string(file), *pc.logger));
}

void Page::Render(ResponseWriter& w, Request& r, View data) const {
  renderTemplate(pc_, *prepared_, w, r, std::string(info_.section), std::string(info_.title),
                 std::move(data));
}

// n is divided by 1000 until the quotient is below 1000, and exp counts the extra steps to pick
// the letter. For n = 1536000, q goes 1536 then 1, div becomes 1000000 and exp becomes 1, giving
// "1.5 MiB". The largest int64_t stops at exp 5, the letter "E".
std::string humanBytes(int64_t n) {
  char buf[64];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
    return buf;
  }
  int64_t div = 1000, q = n / 1000;
  int exp = 0;
  while (q >= 1000) {
    q /= 1000;
    div *= 1000;
    ++exp;
  }
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(div),
                "KMGTPE"[exp]);
  return buf;
}

}  // namespace orvidel::web
