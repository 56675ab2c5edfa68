#include "net/url.h"

#include <gtest/gtest.h>

namespace orvidel::net {
namespace {

TEST(RedactURL, MasksOnlyPasswords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:secret@h.example/x?y=1", "https://u:xxxxx@h.example/x?y=1"},
      {"http://u:@h:8080", "http://u:xxxxx@h:8080"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/p?q=a:b@c", "http://h/p?q=a:b@c"},  // an '@' after the authority is no user information
      {"socks5://a:b:c@127.0.0.1:1080", "socks5://a:xxxxx@127.0.0.1:1080"},
      {"https://u:p%40ss@h", "https://u:xxxxx@h"},
      {"//u:pw@h:443", "//u:xxxxx@h:443"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

TEST(BasicAuthorization, EncodesUserAndPassword) {
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuthorization("u", ""), "Basic dTo=");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64(""), "");
}

}  // namespace
}  // namespace orvidel::net
