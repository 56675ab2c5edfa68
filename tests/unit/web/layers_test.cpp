/*
 * Checks three request helpers of the web layer: which paths pass during setup, how a request path
 * is made printable for the log, and how query strings and form bodies turn into lists of values
 * per key.
 */
#include <gtest/gtest.h>

#include "web/form.h"
#include "web/server.h"

namespace orvidel::web {
namespace {

TEST(IsSetupURL, StaticFilesSetupAndTheTwoNamesPass) {
  struct Case {
    const char* path;
    bool pass;
  } cases[] = {
      {"/static/css/app.css", true},
      {"/static/", true},
      {"/setup", true},
      {"/setupx", true},
      {"/setup/x", true},
      {"/favicon.ico", true},
      {"/robots.txt", true},
      {"/", false},
      {"/api/status", false},
      {"/log/tail", false},
      {"/static", false},
      {"/favicon.ico/x", false},
      {"/config", false},
  };
  // The rows trace the rule: any path starting "/setup", anything under "/static/" with its slash,
  // and the two names matched exactly; "/static" alone and "/favicon.ico/x" fail.
  for (const auto& c : cases) EXPECT_EQ(isSetupURL(c.path), c.pass) << c.path;
}

TEST(LogPath, ControlBytesAndInvalidUTF8AreEncoded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/config", "/config"},
      {"/static/\nfake\xff", "/static/%0Afake%FF"},
      {"/a\r\n[web] forged", "/a%0D%0A[web] forged"},
      {"/del\x7f", "/del%7F"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"/cut\xc3", "/cut%C3"},
      {"/bad\xe2\x82", "/bad%E2%82"},
      {"/\xef\xbf\xbd", "/\xef\xbf\xbd"},
      {std::string("/nul\0x", 6), "/nul%00x"},
      {"/<img src=x>", "/<img src=x>"},
  };
  // Control bytes, DEL and bytes outside valid UTF-8 become %XX in upper-case hex. Complete
  // sequences and HTML characters stay as they are.
  for (const auto& c : cases) EXPECT_EQ(LogPath(c.in), c.want) << c.in;
}

TEST(LogPath, ALongPathIsCutWithoutSplittingAnEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/" + std::string(1023, 'a'), "/" + std::string(1023, 'a')},
      {"/" + std::string(70000, 'a'), "/" + std::string(1023, 'a') + "... (70001 bytes)"},
      {std::string(1022, 'a') + "\n" + "b", std::string(1022, 'a') + "... (1024 bytes)"},
      {std::string(1021, 'a') + "\n", std::string(1021, 'a') + "%0A"},
      {std::string(1022, 'a') + "\xc3\xa9" + "b", std::string(1022, 'a') + "\xc3\xa9... (1025 bytes)"},
  };
  // The cap is 1024 output bytes, while the note gives the input size. 1021 'a' plus %0A fits
  // exactly, but 1022 'a' plus %0A would make 1025, so the escape is dropped whole. With é, the
  // 1024th output byte ends its sequence and only 'b' is cut.
  for (const auto& c : cases) EXPECT_EQ(LogPath(c.in), c.want) << c.in.size();
}

TEST(ParseForm, URLEncodedAndMultipartBodies) {
  auto q = ParseQuery("a=1&b=x+y%21&a=2&empty=&flag");
  ASSERT_TRUE(q.ok());
  // Repeated keys collect their values in order; '+' turns into a space, and a key with no '='
  // gets one empty value.
  EXPECT_EQ((*q)["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*q)["b"], std::vector<std::string>{"x y!"});
  EXPECT_EQ((*q)["empty"], std::vector<std::string>{""});
  EXPECT_EQ((*q)["flag"], std::vector<std::string>{""});
  EXPECT_EQ(ParseQuery("a=%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseQuery("a=%4").error().message(), "invalid URL escape \"%4\"");
  // ';' is not accepted as a pair separator.
  EXPECT_FALSE(ParseQuery("a=1;b=2").ok());

  auto m = ParseFormBody("multipart/form-data; boundary=\"B\"",
                         "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\ntwo\r\n"
                         "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
                         "Content-Type: text/plain\r\n\r\nfile\r\n--B--\r\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  // A multipart value keeps its inner CRLF, and the quoted boundary is unquoted.
  EXPECT_EQ((*m)["a"], std::vector<std::string>{"one\r\ntwo"});
  EXPECT_EQ(m->count("f"), 0u) << "file parts are no form values";
  EXPECT_FALSE(
      ParseFormBody("multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"a\"")
          .ok());
  // Other or missing content types give an empty map, not an error.
  EXPECT_TRUE(ParseFormBody("application/json", "{\"a\":1}")->empty());
  EXPECT_TRUE(ParseFormBody("", "a=1")->empty());
}

}  // namespace
}  // namespace orvidel::web
