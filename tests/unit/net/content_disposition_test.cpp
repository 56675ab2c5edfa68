/*
 * Tests ParseMediaType against two tables. Well-formed Content-Disposition and Content-Type values
 * must parse to a lowercased type and a "filename" parameter, decoded from plain tokens, quoted
 * strings with backslash escapes, the extended filename* form with a charset and percent-encoding,
 * and numbered filename*N continuations. Malformed values must fail with one exact message each.
 */
#include "net/content_disposition.h"

#include <gtest/gtest.h>

namespace orvidel::net {
namespace {

// The cases also fix which name wins. A filename* in a charset that decodes wins in either order.
// One in iso-8859-1 falls back to a plain filename when there is one, and otherwise leaves no
// filename at all.
TEST(ParseMediaType, Forms) {
  struct Case {
    const char* value;
    const char* type;
    const char* filename;  // nullptr: no filename parameter
  } cases[] = {
      {"attachment; filename=a.tgz", "attachment", "a.tgz"},
      {"ATTACHMENT; FILENAME=\"a b.tgz\"", "attachment", "a b.tgz"},
      {"attachment;filename=\"q\\\"uote\\\\d\"", "attachment", "q\"uote\\d"},
      {"attachment; filename=\"C:\\dir\\f.txt\"", "attachment", "C:\\dir\\f.txt"},  // unneeded escapes stay
      {"inline; filename=x", "inline", "x"},
      {"attachment", "attachment", nullptr},
      {"attachment;", "attachment", nullptr},
      {"attachment; filename=\"\"", "attachment", ""},
      {"attachment; filename*=UTF-8''na%C3%AFve.tgz", "attachment", "na\xC3\xAFve.tgz"},
      {"attachment; filename*=us-ascii'en'a%20b", "attachment", "a b"},
      {"attachment; filename=plain.tgz; filename*=utf-8''star.tgz", "attachment", "star.tgz"},
      {"attachment; filename*=iso-8859-1''x%E9; filename=fallback", "attachment", "fallback"},
      {"attachment; filename*=iso-8859-1''x%E9", "attachment", nullptr},
      {"attachment; filename*0=\"a\"; filename*1=\"b\"", "attachment", "ab"},
      {"attachment; filename*0*=utf-8''%C3%A9; filename*1*=%C3%A8; filename*2=z", "attachment",
       "\xC3\xA9\xC3\xA8z"},
      {"attachment; filename*0=a; filename*2=c", "attachment", "a"},  // a gap ends the continuation
      {"attachment; filename*=utf-8''..%2F..%2Fx", "attachment", "../../x"},
      {"attachment; filename=a; filename=a", "attachment", "a"},  // identical repeats pass
      {"form-data; name=f; filename=up.bin", "form-data", "up.bin"},
      {"text/plain; charset=utf-8", "text/plain", nullptr},
  };
  // Each type is compared as given in the table, so "ATTACHMENT" must come back as "attachment".
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.value);
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
    EXPECT_EQ(r->type, c.type) << c.value;
    // The lookup uses the lowercase key even for "FILENAME", so parameter names are lowercased
    // too. Continuation pieces end up merged under this one key: filename*0="a" and filename*1="b"
    // give "ab".
    auto it = r->params.find("filename");
    if (c.filename) {
      ASSERT_NE(it, r->params.end()) << c.value;
      EXPECT_EQ(it->second, c.filename) << c.value;
    } else {
      EXPECT_EQ(it, r->params.end()) << c.value;
    }
  }
}

// Repeating a parameter with a different value is an error, while an identical repeat passes in
// the Forms table. Without a ';', a space after the first token is read as a missing slash.
TEST(ParseMediaType, Errors) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"", "mime: no media type"},
      {"; filename=x", "mime: no media type"},
      {"attachment; filename=a; filename=b", "mime: duplicate parameter name"},
      {"attachment; filename", "mime: invalid media parameter"},
      {"attachment; filename=\"open", "mime: invalid media parameter"},
      {"attachment; =x", "mime: invalid media parameter"},
      {"attachment filename=x", "mime: expected slash after first token"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/", "mime: expected token after slash"},
      {"a b", "mime: expected slash after first token"},
  };
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.value);
    // ASSERT stops the test at the first value that parses, since it has no error message to
    // compare.
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().message(), c.error) << c.value;
  }
}

}  // namespace
}  // namespace orvidel::net
