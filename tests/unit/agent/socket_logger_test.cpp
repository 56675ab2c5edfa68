#include "agent/socket_logger.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace orvidel::agent {
namespace {

const std::string kToken =
    "eyJhbGciOi.eyJzdWIiOjQ2.abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // third part: 40

TEST(SocketLoggerFilter, MasksEveryTokenQuery) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"no secrets here", "no secrets here"},
      {"token=123456789012", "token=****"},                      // 12 characters: hidden whole
      {"token=1234567890123", "token=*****"},                    // 13, but no token of the server's form
      {"ws://h/agent/websocket?token=" + kToken + "&vsn=2.0.0",  // the client's address lines
       "ws://h/agent/websocket?token=eyJhbGciOi.eyJzdWIiOjQ2.abcdef...&vsn=2.0.0"},
      {"a?token=" + kToken + " then b?token=" + kToken,  // a value runs over blanks up to the end
       "a?token=*****"},
      {"a?token=" + kToken + "&x=1 b?token=short&y",
       "a?token=eyJhbGciOi.eyJzdWIiOjQ2.abcdef...&x=1 b?token=****&y"},
      {"agent_token=" + kToken, "agent_token=eyJhbGciOi.eyJzdWIiOjQ2.abcdef..."},  // no word boundary
      {"token=&vsn=2.0.0", "token=&vsn=2.0.0"},                            // an empty value is no match
      {"x token=" + kToken, "x token=eyJhbGciOi.eyJzdWIiOjQ2.abcdef..."},  // masked up to the end
      // 7 characters in 14 bytes: hidden whole
      {"token=\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", "token=****"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterSensitive(c.in), c.want) << c.in;
}

TEST(SocketLoggerLines, LevelKindAndOneLinePerMessage) {
  testing::LogCapture log;
  base::Logger logger(log);
  SocketLogger s(logger);
  s.Log(phx::kDebug, "socket", "sending [\"1\",\"2\",\"agent:control\",\"phx_join\",{}]");
  s.Log(phx::kInfo, "socket", "connecting to ws://h/agent/websocket?token=" + kToken + "&vsn=2.0.0\n");
  s.Log(phx::kError, "channel", "error joining channel 'agent:control': map[]");
  s.Log(7, "heartbeat", "odd");
  s.Log(-1, "socket", "below debug");
  s.Print(phx::kWarning, "channel", "dropping stale message ", 3, 4, "x", 5);
  s.Print(phx::kDebug, "channel", "never");
  s.Printf(phx::kInfo, "channel", "joined channel '%v' joinRef:%v", "agent:control", 12);
  s.Println(phx::kInfo, "socket", "Connected to", "ws://h", 1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[agent] Socket [INFO] <socket> connecting to "
                             "ws://h/agent/websocket?token=eyJhbGciOi.eyJzdWIiOjQ2.abcdef...&vsn=2.0.0",
                             "[agent] Socket [ERROR] <channel> error joining channel 'agent:control': map[]",
                             "[agent] Socket [UNKNOWN] <heartbeat> odd",
                             "[agent] Socket [WARNING] <channel> dropping stale message 3 4x5",
                             "[agent] Socket [INFO] <channel> joined channel 'agent:control' joinRef:12",
                             "[agent] Socket [INFO] <socket> Connected to ws://h 1",
                         }));
  // A message that ends with a line feed still makes exactly one line.
  EXPECT_EQ(log.Text().find("\n\n"), std::string::npos);
}

// The client's messages carry what the server sent: they reach the log escaped and cut, one line each.
TEST(SocketLoggerLines, WhatTheServerSentCannotForgeOrFloodALine) {
  testing::LogCapture log;
  base::Logger logger(log);
  SocketLogger s(logger);
  s.Log(phx::kError, "socket", "Read error: closed: bye\n2006/01/02 15:04:05 [main] forged\x1b[2K\xff\n");
  s.Log(phx::kWarning, "channel", "dropping stale message " + std::string(10000, 'x'));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[agent] Socket [ERROR] <socket> Read error: closed: bye\\n2006/01/02 15:04:05 [main] "
            "forged\\x1b[2K\\xff");
  EXPECT_EQ(lines[1], "[agent] Socket [WARNING] <channel> " +
                          ("dropping stale message " + std::string(4096 - 23, 'x')) + "... (10023 bytes)");
}

TEST(SocketLoggerLines, DebugIsNotWanted) {
  testing::LogCapture log;
  base::Logger logger(log);
  SocketLogger s(logger);
  EXPECT_FALSE(s.Enabled(phx::kDebug));
  EXPECT_TRUE(s.Enabled(phx::kInfo));
  EXPECT_TRUE(s.Enabled(9));
  EXPECT_EQ(LevelName(0), "DEBUG");
  EXPECT_EQ(LevelName(3), "ERROR");
  EXPECT_EQ(LevelName(-1), "UNKNOWN");
}

}  // namespace
}  // namespace orvidel::agent
