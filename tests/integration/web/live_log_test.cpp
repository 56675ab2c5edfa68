// The log page and its live log over loopback: the upgrade's answers, a viewer that outlives the console's
// stop, the redirect before setup, and twenty viewers while a thousand lines a second are logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "rig.h"
#include "support/task_fault.h"
#include "support/ws_peer.h"

namespace orvidel::webtest {
namespace {

using orvidel::testing::Eventually;
using orvidel::testing::NullWriter;
using orvidel::testing::TaskStartsFail;
using orvidel::testing::ThreadCount;
using orvidel::testing::WsPeer;
using ::testing::HasSubstr;

// Declared after the rig and before the viewers: once the viewers have gone, waits until their tasks have
// ended, since they use the rig's journal and logger.
class ViewerTasksEnd {
 public:
  // The baseline is taken when the object is built, after the rig has started the console's own
  // threads.
  ViewerTasksEnd() : baseline_(ThreadCount()) {}
  // Destroyed after the viewers declared below it; waits up to 20 s for the thread count to fall
  // back to the baseline.
  ~ViewerTasksEnd() {
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }, 20s))
        << "threads: " << ThreadCount() << ", before: " << baseline_;
  }

 private:
  int baseline_;
};

// Headers of a valid version 13 handshake; WsPeer::kAccept is the accept value the console has to
// answer for this key.
const std::string kHandshake =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Five refusals come from the upgrade itself and log an upgrade error; the POST is stopped first
// by the forgery check, logs none, and makes the total five.
TEST(LiveLogUpgrade, RefusalsAnswerTheStatusTextAndAreLogged) {
  Rig rig;
  struct Case {
    const char* name;
    std::string method, headers;
    int status;
    std::string body;
    const char* logged;  // the upgrade error, or null for none
  } cases[] = {
      {"a plain page request", "GET", "", 400, "Bad Request\n", "the Connection header has no upgrade token"},
      {"another origin", "GET", kHandshake + "Origin: http://evil.test\r\n", 403, "Forbidden\n",
       "the Origin header names another host"},
      {"an old version", "GET",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: k\r\n",
       400, "Bad Request\n", "the Sec-WebSocket-Version header does not name version 13"},
      {"no key", "GET", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", 400,
       "Bad Request\n", "the Sec-WebSocket-Key header is missing"},
      {"a HEAD", "HEAD", kHandshake, 405, "", "the request method is not GET"},
      {"a POST meets the forgery protection first", "POST", kHandshake, 403,
       "Forbidden - CSRF token not found in request\n", nullptr},
  };
  for (const auto& c : cases) {
    std::size_t before = rig.log.Size();
    Answer a = rig.Get("/log/tail", c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    if (c.logged) {
      // Every refused upgrade names version 13 and answers in plain text.
      EXPECT_EQ(a.headers["sec-websocket-version"], "13") << c.name;
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << c.name;
      EXPECT_GE(rig.log.WaitFor(std::string("[web] upgrade error websocket: ") + c.logged, 5s, before), 0)
          << c.name << "\n"
          << rig.log.Text();
    }
    // Each request, refused or not, gets an access line with its method, path and status.
    EXPECT_GE(rig.log.WaitFor(c.method + " /log/tail " + std::to_string(c.status), 5s, before), 0)
        << c.name << "\n"
        << rig.log.Text();
  }
  EXPECT_EQ(rig.log.Count("[web] upgrade error"), 5u);
}

TEST(LiveLogUpgrade, BeforeSetupTheLiveLogIsRedirectedLikeEveryPage) {
  Rig rig;
  ViewerTasksEnd tasksEnd;
  // Without minimum connection information the console sends every request to /setup; the head
  // returned holds that 302 and not a 101.
  rig.agent->minimum = false;
  std::string head;
  auto p = WsPeer::Dial(rig.port(), "/log/tail", "", &head);
  ASSERT_TRUE(p);
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 302 Found\r\n"));
  EXPECT_THAT(head, HasSubstr("Location: /setup\r\n"));
}

TEST(LiveLog, AViewerStreamsTheJournalAndOutlivesTheConsole) {
  Rig rig;
  // Discarding the journal's own output leaves the viewers as the only readers of what is logged.
  rig.journal.SetOutput(std::make_shared<NullWriter>());
  base::Logger program(rig.journal);
  ViewerTasksEnd tasksEnd;
  std::string head;
  auto p = WsPeer::Dial(rig.port(), "/log/tail",
                        "Origin: http://127.0.0.1:" + std::to_string(rig.port()) + "\r\n", &head);
  ASSERT_TRUE(p);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(head, HasSubstr(std::string("Sec-WebSocket-Accept: ") + WsPeer::kAccept + "\r\n"));
  // The 101 answer is logged with a body of 0 bytes.
  EXPECT_GE(rig.log.WaitFor("GET /log/tail 101 0", 5s), 0) << rig.log.Text();

  program.Print("before the stop");
  auto f = p->Read(5s);
  ASSERT_TRUE(f);
  EXPECT_THAT(f->payload, ::testing::EndsWith(" before the stop\n"));

  // A reload stops the console (and makes a new one): the stop neither waits for the viewer nor ends it.
  rig.Stop();
  EXPECT_EQ(rig.exitCode, -1);
  program.Print("after the stop");
  f = p->Read(5s);
  ASSERT_TRUE(f);
  EXPECT_THAT(f->payload, ::testing::EndsWith(" after the stop\n"));
  // The browser's messages still reach the program log.
  p->SendFrame(1, "hello");
  EXPECT_GE(rig.log.WaitFor("[web] recv: hello", 5s), 0);
}

TEST(LiveLog, AViewerHoldsItsPlaceUnderTheCapUntilItCloses) {
  // A budget of one connection; the upgraded viewer keeps holding it.
  auto budget = web::ConnectionBudget::Make(1);
  web::ServerOptions opts;
  opts.limits.connections = budget;
  Rig rig({}, opts);
  rig.journal.SetOutput(std::make_shared<NullWriter>());
  ViewerTasksEnd tasksEnd;
  auto viewer = WsPeer::Dial(rig.port(), "/log/tail", "", nullptr);
  ASSERT_TRUE(viewer);
  ASSERT_GE(rig.log.WaitFor("GET /log/tail 101 0", 5s), 0);
  EXPECT_EQ(budget->used(), 1u) << "the taken-over connection still holds its descriptor";
  Client waiting(rig.port());
  waiting.Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // The one slot is taken, so the second request gets no byte within 300 ms; it is served once the
  // viewer closes.
  EXPECT_EQ(waiting.Read(1, 300ms), "") << "served beyond the cap";
  viewer.reset();
  EXPECT_EQ(ParseAnswer(waiting.ReadAll()).status, 200);
}

TEST(LiveLog, AFailureInsideAViewerEndsThatViewerOnly) {
  // Not started, because the fault hook has to be set before the console starts.
  Rig rig({}, {}, false);
  // Throws while the viewer's "recv: boom" line is being written, which happens inside that
  // viewer's task; that viewer alone is closed, and the failure is logged as "live log: disk
  // gone".
  rig.tasks.fault = [](std::string_view text) {
    if (text.find("[web] recv: boom") != std::string_view::npos) throw std::runtime_error("disk gone");
  };
  rig.Start();
  rig.journal.SetOutput(std::make_shared<NullWriter>());
  base::Logger program(rig.journal);
  ViewerTasksEnd tasksEnd;
  auto failing = WsPeer::Dial(rig.port(), "/log/tail", "", nullptr);
  auto other = WsPeer::Dial(rig.port(), "/log/tail", "", nullptr);
  ASSERT_TRUE(failing && other);
  ASSERT_TRUE(Eventually([&] { return rig.log.Count("GET /log/tail 101 0") == 2; }, 10s));
  failing->SendFrame(1, "boom");
  EXPECT_GE(rig.log.WaitFor("[web] live log: disk gone", 5s), 0) << rig.log.Text();
  EXPECT_TRUE(failing->WaitClosed(10s));
  program.Print("still streaming");
  auto f = other->Read(5s);
  ASSERT_TRUE(f);
  EXPECT_THAT(f->payload, ::testing::EndsWith(" still streaming\n"));
  // The console still answers requests and has not asked to exit.
  EXPECT_EQ(rig.Get("/api/status").status, 200);
  EXPECT_EQ(rig.exitCode, -1);
}

TEST(LiveLog, AViewerWhosePumpCannotStartIsClosedAndTheOthersStream) {
  // Each pump is tried on a fresh rig; while TaskStartsFail is in scope, starting a task with that
  // name fails.
  for (const char* pump : {"live log writer", "live log reader"}) {
    Rig rig;
    rig.journal.SetOutput(std::make_shared<NullWriter>());
    ViewerTasksEnd tasksEnd;
    std::unique_ptr<WsPeer> viewer;
    {
      TaskStartsFail fail(pump);
      viewer = WsPeer::Dial(rig.port(), "/log/tail", "", nullptr);
      ASSERT_TRUE(viewer) << pump;
      // The upgrade itself succeeds, and the viewer is then closed because its pump never started.
      EXPECT_TRUE(viewer->WaitClosed(10s)) << pump;
    }
    EXPECT_GE(rig.log.WaitFor(std::string("[web] live log: cannot start task ") + pump + ": ", 5s), 0)
        << rig.log.Text();
    // Out of that scope, tasks start again, so this viewer is served normally.
    auto other = WsPeer::Dial(rig.port(), "/log/tail", "", nullptr);
    ASSERT_TRUE(other) << pump;
    // Subscribed once its request's line is logged.
    ASSERT_TRUE(Eventually([&] { return rig.log.Count("GET /log/tail 101 0") == 2; }, 10s)) << rig.log.Text();
    base::Logger program(rig.journal);
    program.Print("still streaming");
    auto f = other->Read(5s);
    ASSERT_TRUE(f) << pump;
    EXPECT_THAT(f->payload, ::testing::EndsWith(" still streaming\n")) << pump;
    EXPECT_EQ(rig.exitCode, -1);
  }
}

TEST(LogPage, TheTailOfTheLogFileAsText) {
  Rig rig;
  // Before any file is written, the view holds no lines, only the end anchor.
  EXPECT_THAT(rig.Get("/log").body, HasSubstr("<div id=\"log-view\" class=\"log-view\">\n<a id=\"log-end\">"))
      << "a terminal run has no file to show";
  rig.journal.SetOutput(std::make_shared<NullWriter>());
  orvidel::testing::WriteFile(config::LogFile(),
                              "first\n[web] GET /<script>alert(1)</script> 404 19\r\nlast\n");
  std::string html = rig.Get("/log").body;
  // Each line gets a pre of its own, with its text escaped and its trailing CR dropped; the final
  // newline leaves an empty last pre.
  EXPECT_THAT(
      html, HasSubstr("<pre>first</pre>\n<pre>[web] GET /&lt;script&gt;alert(1)&lt;/script&gt; 404 19</pre>\n"
                      "<pre>last</pre>\n<pre></pre>\n<a id=\"log-end\"></a>"));
  EXPECT_THAT(html, HasSubstr("<title>Log \u00b7 Kestrovan Agent</title>"));
  EXPECT_THAT(html, HasSubstr("<a class=\"nav-link active\" href=\"/log\">Log</a>"));
}

// Twenty viewers while a thousand lines a second are logged: the ones that read keep up with every line;
// the ones that stop reading are dropped once a frame cannot be written within the write limit, and the
// others never notice. Afterwards every task of the viewers has ended.
TEST(LiveLogUnderLoad, TwentyViewersWhileAThousandLinesASecondAreLogged) {
  web::ServerOptions opts;
  // A frame that cannot be written within 500 ms drops its viewer.
  opts.liveLog.writeWait = 500ms;
  Rig rig({}, opts);
  rig.journal.SetOutput(std::make_shared<NullWriter>());
  base::Logger program(rig.journal);
  ViewerTasksEnd tasksEnd;
  // 17 viewers that keep reading and 3 that never read, with 3 × 1000 = 3000 lines.
  constexpr int kReading = 17, kStalled = 3, kSeconds = 3, kPerSecond = 1000;
  constexpr int kLines = kSeconds * kPerSecond;

  std::vector<std::unique_ptr<WsPeer>> reading, stalled;
  for (int i = 0; i < kReading; ++i) reading.push_back(WsPeer::Dial(rig.port(), "/log/tail", "", nullptr));
  for (int i = 0; i < kStalled; ++i)
    stalled.push_back(WsPeer::Dial(rig.port(), "/log/tail", "", nullptr, 4096));
  for (auto& p : reading) ASSERT_TRUE(p);
  for (auto& p : stalled) ASSERT_TRUE(p);
  // A viewer is subscribed once its upgrade line is logged, so the load starts only after all 20
  // lines appear.
  ASSERT_TRUE(Eventually([&] { return rig.log.Count("GET /log/tail 101 0") == kReading + kStalled; }, 10s));

  // Each thread writes only its own slot, and the slots are read after every thread has been
  // joined.
  std::vector<int> counts(kReading, 0);
  std::vector<std::thread> readers;
  for (int v = 0; v < kReading; ++v) {
    // A reader stops after all 3000 lines or after 60 s, counting only text frames that carry "
    // load ".
    readers.emplace_back([&, v] {
      auto until = std::chrono::steady_clock::now() + 60s;
      while (counts[v] < kLines && std::chrono::steady_clock::now() < until) {
        auto f = reading[v]->Read(200ms);
        if (f && f->op == 1 && f->payload.find(" load ") != std::string::npos) ++counts[v];
      }
    });
  }
  // A thousand lines a second, paced in steps of ten milliseconds. Each is 3 kB long, so a viewer that
  // stops reading has more coming than the kernel's buffers take (up to 4 MiB a connection by default).
  const std::string filler(3000, '.');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    if (i % 10 == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
    // 3000 lines of about 3 kB come to roughly 9 MB for each viewer, more than its connection
    // buffers hold.
    program.Print("load " + std::to_string(i) + " " + filler);
  }
  for (auto& t : readers) t.join();
  for (int v = 0; v < kReading; ++v) EXPECT_EQ(counts[v], kLines) << "reading viewer " << v;
  for (int v = 0; v < kStalled; ++v) {
    int got = 0;
    bool closed = false;
    // The stalled viewers read only now, for up to 20 s, draining what was buffered; the close has
    // to follow.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto f = stalled[v]->Read(200ms);
      if (f && f->op == 1) ++got;
      if (!f && stalled[v]->closed()) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed) << "stalled viewer " << v << " was not dropped";
    // A dropped viewer got fewer than all 3000 lines.
    EXPECT_LT(got, kLines) << "stalled viewer " << v;
  }
  reading.clear();
  stalled.clear();
  // Logged after every viewer has gone, so no one is subscribed when it is written.
  program.Print("a line for nobody");
}

}  // namespace
}  // namespace orvidel::webtest
