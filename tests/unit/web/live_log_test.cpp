// The live log's viewers over socket pairs (the browser's end is a raw WebSocket peer), and the lines of the
// log page.

#include "web/live_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/log_capture.h"
#include "support/support.h"
#include "support/ws_peer.h"

namespace orvidel::web {
namespace {

using namespace std::chrono_literals;
using orvidel::testing::Eventually;
using orvidel::testing::NullWriter;
using orvidel::testing::ThreadCount;
using orvidel::testing::WsClientFrame;
using orvidel::testing::WsFrame;
using orvidel::testing::WsPeer;

TEST(LogPageLines, TheTailOfTheLogFileOrWhyThereIsNone) {
  orvidel::testing::TempDir tmp;
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += "line " + std::to_string(i) + "\n";
  orvidel::testing::WriteFile(tmp / "agent.log", lines);
  orvidel::testing::LogCapture log;
  base::Logger logger(log);

  journal::Journal onStdout;
  EXPECT_THAT(logLines(onStdout, tmp / "agent.log", logger), ::testing::IsEmpty()) << "a terminal run";

  journal::Journal toFile;
  toFile.SetOutput(std::make_shared<NullWriter>());
  EXPECT_EQ(logLines(toFile, "", logger), std::vector<std::string>{"Error: Log file not configured"});

  std::vector<std::string> tail = logLines(toFile, tmp / "agent.log", logger);
  ASSERT_EQ(tail.size(), 100u);
  EXPECT_EQ(tail.front(), "line 52");
  EXPECT_EQ(tail[98], "line 150");
  EXPECT_EQ(tail.back(), "") << "the file ends with a line feed";
  EXPECT_EQ(log.Size(), 0u);

  EXPECT_EQ(logLines(toFile, tmp / "missing.log", logger),
            std::vector<std::string>{"Error tailing log file: open " + tmp / "missing.log" +
                                     ": no such file or directory"});
  EXPECT_GE(
      log.Find("[web] Error tailing log file: open " + tmp / "missing.log" + ": no such file or directory"),
      0);
}

// Viewers on socket pairs: the console's end goes to a LogClient, the test keeps the browser's end.
class LiveLog : public ::testing::Test {
 protected:
  void SetUp() override {
    journal.SetOutput(std::make_shared<NullWriter>());
    limits.pingPeriod = 60s;
    limits.pongWait = 60s;
    limits.writeWait = 5s;
    baseline_ = ThreadCount();
  }
  // The viewers' tasks use the journal and the logger: they must have ended before the fixture goes.
  void TearDown() override {
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }, 20s)) << "a viewer's task still runs";
  }

  // A viewer whose connection already holds the bytes (as if read by the HTTP server with the request).
  std::unique_ptr<WsPeer> Open(const std::string& buffered = "", int sndbuf = 0) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (sndbuf > 0) {
      ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    }
    LogClient::Start(TakenOver(sv[0], buffered), journal, logger, limits);
    return std::make_unique<WsPeer>(sv[1]);
  }

  // Reads text frames until one holds the text; the frames read on the way.
  static std::vector<std::string> ReadUntil(WsPeer& p, const std::string& text,
                                            std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = p.Read(100ms);
      if (!f) {
        if (p.closed()) break;
        continue;
      }
      if (f->op != 1) continue;
      got.push_back(f->payload);
      if (f->payload.find(text) != std::string::npos) break;
    }
    return got;
  }

  orvidel::testing::LogCapture log;
  base::Logger logger{log};  // the console's own lines
  journal::Journal journal;  // what the viewers follow
  base::Logger program{journal};
  LiveLogLimits limits;
  int baseline_ = 0;
};

TEST_F(LiveLog, EachBatchIsOneTextFrameAndInvalidUTF8BecomesReplacementCharacters) {
  auto p = Open();
  // The subscription exists before Start returns: nothing written from now on is missed.
  program.Print("first line");
  EXPECT_FALSE(journal.Write("two\nlines in one batch\n"));
  program.Print("bad \xff\xfe bytes and a cut \xe2\x82 sequence");
  auto got = ReadUntil(*p, "sequence");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], ::testing::EndsWith(" first line\n"));
  EXPECT_EQ(got[1], "two\nlines in one batch\n");
  EXPECT_THAT(got[2], ::testing::EndsWith(" bad \uFFFD\uFFFD bytes and a cut \uFFFD sequence\n"));
}

TEST_F(LiveLog, MessagesFromTheBrowserAndHowItCloses) {
  struct Case {
    const char* name;
    std::string bytes;   // what the browser sends
    std::string logged;  // the console's line, or "" for none
  } cases[] = {
      {"512 bytes are logged", WsClientFrame(1, std::string(512, 'm')) + WsClientFrame(8, "\x03\xe9"),
       "[web] recv: " + std::string(512, 'm')},
      {"a line feed in a message cannot forge a line",
       WsClientFrame(1, "hi\n2026/01/01 00:00:00 [agent] forged") + WsClientFrame(8, "\x03\xe9"),
       "[web] recv: hi\\n2026/01/01 00:00:00 [agent] forged"},
      {"bytes that are no UTF-8 reach the log escaped",
       WsClientFrame(1, "a\xff\xfe b") + WsClientFrame(8, "\x03\xe9"), "[web] recv: a\\xff\\xfe b"},
      {"a close with 1000 is logged",
       WsClientFrame(8,
                     "\x03\xe8"
                     "done"),
       "[web] read error: websocket: close 1000 (normal): done"},
      {"an empty close is logged", WsClientFrame(8, ""),
       "[web] read error: websocket: close 1005 (no status)"},
      {"going away is not", WsClientFrame(8, "\x03\xe9"), ""},
      {"513 bytes end it without a word", WsClientFrame(1, std::string(513, 'm')), ""},
      {"a protocol error ends it without a word", WsClientFrame(1, "x", true, false), ""},
  };
  for (const auto& c : cases) {
    std::size_t before = log.Size();
    auto p = Open();
    ASSERT_TRUE(p->Send(c.bytes)) << c.name;
    // The console answers with its empty close frame and ends the connection.
    std::optional<WsFrame> f;
    while ((f = p->Read(5s)) && f->op != 8) {
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->payload, "") << c.name;
    EXPECT_TRUE(p->WaitClosed(5s)) << c.name;
    if (!c.logged.empty()) {
      EXPECT_GE(log.WaitFor(c.logged, 5s, before), 0) << c.name << "\n" << log.Text();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.Size(), before + (c.logged.empty() ? 0 : 1)) << c.name << "\n" << log.Text();
  }
}

TEST_F(LiveLog, BytesReadWithTheRequestAreTheFirstFrames) {
  auto p = Open(WsClientFrame(1, "early"));
  EXPECT_GE(log.WaitFor("[web] recv: early", 5s), 0);
}

TEST_F(LiveLog, PingsPongsAndTheReadDeadline) {
  limits.pingPeriod = 100ms;
  limits.pongWait = 500ms;
  auto answering = Open();
  auto silent = Open();
  // The console pings every period; a viewer that answers stays, one that does not is dropped once the
  // read deadline passes.
  int pings = 0;
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto f = answering->Read(50ms);
    if (f && f->op == 9) {
      ++pings;
      EXPECT_EQ(f->payload, "");
      answering->SendFrame(10, "");
    }
  }
  EXPECT_GE(pings, 5);
  EXPECT_FALSE(answering->closed());
  EXPECT_TRUE(silent->WaitClosed(2s)) << "not dropped";

  // A browser's ping gets its pong with the same data.
  answering->SendFrame(9, "are you there");
  std::optional<WsFrame> f;
  while ((f = answering->Read(2s)) && f->op != 10) {
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "are you there");
  EXPECT_EQ(log.Size(), 0u) << log.Text();
}

TEST_F(LiveLog, AViewerThatStopsReadingIsDroppedAfterTheWriteDeadline) {
  limits.writeWait = 300ms;
  auto stalled = Open("", 4096);
  auto reading = Open();
  const std::string big(2000, 'x');
  for (int i = 0; i < 400; ++i) program.Print("line " + std::to_string(i) + " " + big);
  auto got = ReadUntil(*reading, "line 399 ");
  EXPECT_EQ(got.size(), 400u) << "the reading viewer keeps up";
  // The stalled viewer's connection is shut down by the console, with the frames that fitted in the
  // buffers still unread.
  EXPECT_TRUE(stalled->WaitShutdown(10s));
  program.Print("after");
  EXPECT_EQ(ReadUntil(*reading, "after").size(), 1u);
}

}  // namespace
}  // namespace orvidel::web
