// Every value that a page template inserts lands in HTML text or in a double-quoted attribute, where the
// engine's escaping is enough. Nothing is inserted into a script, a style, a URL attribute, an event
// handler or an unquoted attribute, and only the forgery-protection field is inserted unescaped.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/text.h"
#include "web/embedded.h"

namespace orvidel::web {
namespace {

// The places a template inserts something into, one message per finding.
std::vector<std::string> Lint(const std::string& name, const std::string& text) {
  std::vector<std::string> found;
  auto report = [&](const std::string& why, std::size_t at) {
    found.push_back(name + ": " + why + " at offset " + std::to_string(at));
  };
  // Raw insertions.
  for (std::size_t p = text.find("{{{"); p != std::string::npos; p = text.find("{{{", p + 3)) {
    if (text.compare(p, 15, "{{{csrfField}}}") != 0) report("unescaped insertion", p);
  }
  for (std::size_t p = text.find("{{&"); p != std::string::npos; p = text.find("{{&", p + 3))
    report("unescaped insertion", p);
  for (std::size_t p = text.find("{{="); p != std::string::npos; p = text.find("{{=", p + 3))
    report("delimiter change", p);
  // Script and style elements.
  std::regex element(R"(<(script|style)\b[^>]*>([\s\S]*?)</\1\s*>)", std::regex::icase);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), element); it != std::sregex_iterator();
       ++it) {
    if ((*it)[2].str().find("{{") != std::string::npos)
      report("insertion inside <" + (*it)[1].str() + ">", it->position());
  }
  // Attributes of every tag.
  std::regex tag(R"(<[a-zA-Z][^>]*>)");
  std::regex attr(R"(([a-zA-Z_:][-a-zA-Z0-9_:.]*)\s*=\s*("[^"]*"|'[^']*'|[^\s"'>]+))");
  static const std::vector<std::string> kUrlAttrs = {"href",       "src",        "action", "formaction",
                                                     "srcset",     "style",      "poster", "data",
                                                     "background", "xlink:href", "content"};
  for (auto t = std::sregex_iterator(text.begin(), text.end(), tag); t != std::sregex_iterator(); ++t) {
    std::string s = t->str();
    for (auto a = std::sregex_iterator(s.begin(), s.end(), attr); a != std::sregex_iterator(); ++a) {
      std::string key = orvidel::base::Lower((*a)[1].str()), value = (*a)[2].str();
      if (value.find("{{") == std::string::npos) continue;
      bool url = std::find(kUrlAttrs.begin(), kUrlAttrs.end(), key) != kUrlAttrs.end();
      if (url) report("insertion into the " + key + " attribute", t->position());
      if (key.rfind("on", 0) == 0) report("insertion into the event handler " + key, t->position());
      if (value.front() != '"')
        report("insertion into an attribute that is not double-quoted", t->position());
    }
  }
  return found;
}

TEST(TemplatesLint, EveryTemplateInsertsValuesOnlyIntoTextAndQuotedAttributes) {
  ASSERT_FALSE(TemplatesTree().empty());
  for (const EmbeddedFile& f : TemplatesTree()) {
    for (const auto& finding : Lint(std::string(f.path), std::string(f.data))) ADD_FAILURE() << finding;
  }
}

TEST(TemplatesLint, FindsEveryForbiddenPlace) {
  struct Case {
    const char* text;
    std::size_t findings;
  } cases[] = {
      {"<p>{{x}}</p><a class=\"c {{y}}\" href=\"/\">{{z}}</a>{{{csrfField}}}", 0},
      {"<script>var a = \"{{x}}\";</script>", 1},
      {"<style>p { color: {{c}} }</style>", 1},
      {"<a href=\"/x/{{id}}\">", 1},
      {"<img src=\"{{u}}\">", 1},
      {"<form action=\"{{u}}\">", 1},
      {"<div style=\"width: {{w}}\">", 1},
      {"<div onclick=\"go({{w}})\">", 1},
      {"<div title={{t}}>", 1},
      {"<div title='{{t}}'>", 1},
      {"{{{html}}}", 1},
      {"{{&html}}", 1},
      {"{{=<% %>=}}", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Lint("t", c.text).size(), c.findings) << c.text;
}

}  // namespace
}  // namespace orvidel::web
