#include "phx/message.h"

#include <gtest/gtest.h>

#include <limits>

#include "phx/endpoint.h"

namespace orvidel::phx {
namespace {

TEST(PhxMessage, EncodesRefsAsDecimalTexts) {
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {{std::nullopt, 12, "phoenix", "heartbeat", nullptr}, R"(["","12","phoenix","heartbeat",null])"},
      {{3, 7, "agent:control", "update_status", "Running"},
       R"(["3","7","agent:control","update_status","Running"])"},
      {{5, 5, "agent:control", "phx_join", Json{{"version", "1.1.0"}, {"agent", "Kestrovan Agent"}}},
       R"(["5","5","agent:control","phx_join",{"agent":"Kestrovan Agent","version":"1.1.0"}])"},
      {{std::nullopt, std::numeric_limits<uint64_t>::max(), "t", "e", true},
       R"(["","18446744073709551615","t","e",true])"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeMessage(c.m), c.want);
}

TEST(PhxMessage, DecodesWhatTheSerializerAllows) {
  struct Case {
    std::string text;
    std::optional<uint64_t> join_ref, ref;
    std::string event;
  } cases[] = {
      {R"(["1","2","agent:control","reload",null])", 1, 2, "reload"},
      {R"([null,null,"agent:control","reload",{}])", std::nullopt, std::nullopt, "reload"},
      {R"(["","","agent:control","reload",{}])", std::nullopt, std::nullopt, "reload"},
      {R"(["007","18446744073709551615","t","phx_reply",{"status":"ok"}])", 7,
       std::numeric_limits<uint64_t>::max(), "phx_reply"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->join_ref, c.join_ref) << c.text;
    EXPECT_EQ(m->ref, c.ref) << c.text;
    EXPECT_EQ(m->event, c.event) << c.text;
  }
  auto m = DecodeMessage(R"(["1","2","t","e",{"a":[1,2]}])");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->topic, "t");
  EXPECT_EQ(m->payload, Json::parse(R"({"a":[1,2]})"));
}

TEST(PhxMessage, RefusesMalformedFrames) {
  const char* bad[] = {
      R"([1,"2","t","e",null])",                       // numeric join ref
      R"(["1",2,"t","e",null])",                       // numeric ref
      R"(["1a","2","t","e",null])",                    // not decimal
      R"(["-1","2","t","e",null])",                    // signed
      R"(["1","18446744073709551616","t","e",null])",  // beyond 64 bits
      R"(["1","2","t","e"])",                          // four elements
      R"(["1","2","t","e",null,null])",                // six elements
      R"(["1","2",3,"e",null])",                       // topic not a text
      R"(["1","2","t",null,null])",                    // event not a text
      R"({"topic":"t"})",                              // an object
      R"(["1","2","t","e",)",                          // not JSON
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeMessage(text).ok()) << text;

  // Nesting deep enough to exhaust a task's stack is refused; ordinary depths, and brackets inside texts,
  // are not.
  auto nested = [](int n) {
    return R"(["1","2","t","e",)" + std::string(n, '[') + std::string(n, ']') + "]";
  };
  EXPECT_TRUE(DecodeMessage(nested(50)).ok());
  EXPECT_TRUE(DecodeMessage(R"(["1","2","t","e",")" + std::string(100000, '[') + R"("])").ok());
  auto deep = DecodeMessage(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "message nested too deeply");
}

TEST(PhxMessage, FormatsValuesInThePlainForm) {
  struct Case {
    Json v;
    std::string want;
  } cases[] = {
      {"text", "text"},
      {nullptr, "<nil>"},
      {true, "true"},
      {42, "42"},
      {7.9, "7.9"},
      {1000, "1000"},
      {123456, "123456"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {Json::array({1, "a", nullptr}), "[1 a <nil>]"},
      {Json::parse(R"({"b":{"c":"x"},"a":1})"), "map[a:1 b:map[c:x]]"},
      {Json::object(), "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v.dump();
}

TEST(PhxMessage, MasksTokensAtAnyDepth) {
  auto mask = [](const std::string& s) { return "<" + std::to_string(s.size()) + ">"; };
  Json in = Json::parse(
      R"({"token":"abc","n":{"token":"de","list":[{"token":"f"}]},"other":"token","x":{"token":5}})");
  Json want = Json::parse(
      R"({"token":"<3>","n":{"token":"<2>","list":[{"token":"<1>"}]},"other":"token","x":{"token":5}})");
  EXPECT_EQ(MaskTokens(in, mask), want);
  EXPECT_EQ(MaskTokens("token", mask), Json("token"));
}

TEST(PhxEndpoint, WebSocketAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://h/agent?token=a.b.c", "ws://h/agent/websocket?token=a.b.c&vsn=2.0.0"},
      {"https://h:8443/agent?token=t", "wss://h:8443/agent/websocket?token=t&vsn=2.0.0"},
      {"HTTPS://h/agent?token=t", "wss://h/agent/websocket?token=t&vsn=2.0.0"},
      {"ws://h/agent/", "ws://h/agent/websocket?vsn=2.0.0"},
      {"wss://h/agent?token=t", "wss://h/agent/websocket?token=t&vsn=2.0.0"},
      {"//h:443/agent?token=t", "wss://h:443/agent/websocket?token=t&vsn=2.0.0"},
      {"//h/agent?token=t", "ws://h/agent/websocket?token=t&vsn=2.0.0"},
      {"//h:8443/agent", "ws://h:8443/agent/websocket?vsn=2.0.0"},
      // keys sorted, values form-encoded, an earlier vsn replaced, a fragment dropped
      {"http://h/agent?z=1&token=a%20b%2Fc&vsn=1.0.0#frag",
       "ws://h/agent/websocket?token=a+b%2Fc&vsn=2.0.0&z=1"},
      {"http://h/agent?token=", "ws://h/agent/websocket?token=&vsn=2.0.0"},
      {"http://u:p@h/agent?token=t", "ws://u:p@h/agent/websocket?token=t&vsn=2.0.0"},
  };
  for (const auto& c : cases) {
    auto got = WebSocketURL(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* in : {"ftp://h/agent", "file:///agent", "mailto:x@h"}) {
    auto got = WebSocketURL(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message(), "invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  }
  EXPECT_FALSE(WebSocketURL("http://h/a b").ok());
}

TEST(PhxSchedule, ReconnectAfterFailedDials) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t attempt;
    milliseconds want;
  } cases[] = {{-1, milliseconds(60000)}, {0, milliseconds(60000)}, {1, milliseconds(100)},
               {2, milliseconds(1000)},   {3, milliseconds(5000)},  {4, milliseconds(10000)},
               {5, milliseconds(30000)},  {6, milliseconds(60000)}, {100, milliseconds(60000)}};
  for (const auto& c : cases) EXPECT_EQ(SocketReconnectAfter(c.attempt), c.want) << c.attempt;
}

TEST(PhxSchedule, RejoinAfterTries) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t tries;
    milliseconds want;
  } cases[] = {{1, milliseconds(1000)},  {2, milliseconds(2000)},  {3, milliseconds(5000)},
               {4, milliseconds(10000)}, {5, milliseconds(10000)}, {1000, milliseconds(10000)}};
  for (const auto& c : cases) EXPECT_EQ(RejoinAfter(c.tries), c.want) << c.tries;
}

}  // namespace
}  // namespace orvidel::phx
