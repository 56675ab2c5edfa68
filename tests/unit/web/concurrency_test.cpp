// The HTTP server's registry of connections under load: requests on many kept-alive connections while the
// server stops, and stops that race the start; and the live log's viewers while many tasks log. Run under
// ThreadSanitizer by the test script.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/support.h"
#include "support/ws_peer.h"
#include "web/http_server.h"
#include "web/live_log.h"

namespace orvidel::web {
namespace {

using namespace std::chrono_literals;
using orvidel::testing::Eventually;
using orvidel::testing::NullWriter;
using orvidel::testing::ThreadCount;
using orvidel::testing::WsPeer;

int Dial(int port) {
  int fd = orvidel::testing::DialLoopback(port);
  if (fd < 0) return -1;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends requests on one connection until it closes; the number of answers read.
int Hammer(int port, const std::atomic<bool>& stop) {
  int fd = Dial(port);
  if (fd < 0) return 0;
  int answers = 0;
  const std::string req = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char buf[4096];
  while (!stop) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    ++answers;
  }
  ::close(fd);
  return answers;
}

TEST(HttpServerConcurrency, RequestsOnManyConnectionsWhileTheServerStops) {
  for (int round = 0; round < 3; ++round) {
    orvidel::testing::LogCapture log;
    base::Logger logger(log);
    std::atomic<int> served{0};
    auto server = HttpServer::Make(
        [&](ResponseWriter& w, Request&) {
          ++served;
          w.Write("ok");
        },
        logger);
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    std::thread serving([&] { EXPECT_EQ(server->Serve().message(), kServerClosed); });
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) clients.emplace_back([&] { answers += Hammer(server->Port(), stop); });
    // The stop comes once requests flow, however slow the machine: each client has at most one request
    // unanswered, so by then the clients have read answers too.
    EXPECT_TRUE(Eventually([&] { return served.load() >= 32; }, 20s)) << served.load();
    EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 5s));
    stop = true;
    for (auto& c : clients) c.join();
    serving.join();
    EXPECT_GT(answers.load(), 0);
    EXPECT_GE(served.load(), answers.load());
  }
}

TEST(HttpServerConcurrency, AStopThatRacesTheStartAlwaysWins) {
  for (int round = 0; round < 20; ++round) {
    orvidel::testing::LogCapture log;
    base::Logger logger(log);
    auto server = HttpServer::Make([](ResponseWriter& w, Request&) { w.Write("ok"); }, logger);
    std::thread serving([&] {
      base::Error err = server->Listen("127.0.0.1:0");
      if (!err) err = server->Serve();
      EXPECT_EQ(err.message(), kServerClosed);
    });
    EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 5s));
    serving.join();
  }
}

// Many clients against a cap of four places: each is served in turn; and a stop wakes an accept that waits
// for a place.
TEST(HttpServerConcurrency, ClientsBeyondASmallCapAreServedInTurnAndAStopWakesAWaitingAccept) {
  orvidel::testing::LogCapture log;
  base::Logger logger(log);
  auto budget = ConnectionBudget::Make(4);
  HttpLimits limits;
  limits.connections = budget;
  auto server = HttpServer::Make([](ResponseWriter& w, Request&) { w.Write("ok"); }, logger, limits);
  ASSERT_FALSE(server->Listen("127.0.0.1:0"));
  std::thread serving([&] { EXPECT_EQ(server->Serve().message(), kServerClosed); });
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      const std::string req = "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      for (int k = 0; k < 20; ++k) {
        int fd = Dial(server->Port());
        if (fd < 0) continue;
        char buf[512];
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0)
          ++answered;
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 16 * 20);
  // Connections that never send take every place; the accept then waits until the stop.
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(Dial(server->Port()));
  EXPECT_TRUE(Eventually([&] { return budget->Exhausted(); }, 10s));
  EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 5s));
  serving.join();
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return budget->used() == 0; }, 10s)) << budget->used();
}

// Viewers over socket pairs while four tasks log: every staying viewer gets every line once, viewers that
// arrive and leave meanwhile (closing properly or just going) disturb nothing, and their tasks end.
TEST(LiveLogConcurrency, ViewersComeAndGoWhileManyTasksLog) {
  journal::Journal journal;
  journal.SetOutput(std::make_shared<NullWriter>());
  orvidel::testing::LogCapture log;
  base::Logger logger(log), program(journal);
  LiveLogLimits limits;
  limits.pingPeriod = 20ms;  // pings cross the batches all the time
  limits.pongWait = 5s;
  const int baseline = ThreadCount();

  auto open = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    LogClient::Start(TakenOver(sv[0], ""), journal, logger, limits);
    return std::make_unique<WsPeer>(sv[1]);
  };
  constexpr int kWriters = 4, kLines = 150, kStaying = 3;
  std::vector<std::unique_ptr<WsPeer>> staying;
  for (int i = 0; i < kStaying; ++i) staying.push_back(open());

  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) program.Print("w" + std::to_string(w) + " n" + std::to_string(i));
    });
  }
  // Readers for the staying viewers: every line once, pongs for the pings.
  std::vector<std::thread> readers;
  std::vector<int> counts(kStaying, 0);
  for (int v = 0; v < kStaying; ++v) {
    readers.emplace_back([&, v] {
      auto until = std::chrono::steady_clock::now() + 20s;
      while (counts[v] < kWriters * kLines && std::chrono::steady_clock::now() < until) {
        auto f = staying[v]->Read(100ms);
        if (!f) continue;
        if (f->op == 9) staying[v]->SendFrame(10, "");
        if (f->op == 1) ++counts[v];
      }
    });
  }
  go = true;
  // Meanwhile viewers arrive and leave: some close properly, some just go.
  for (int i = 0; i < 12; ++i) {
    auto p = open();
    p->Read(5ms);
    if (i % 2) p->SendFrame(8, "\x03\xe9");
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  for (int v = 0; v < kStaying; ++v) EXPECT_EQ(counts[v], kWriters * kLines) << "viewer " << v;

  for (auto& p : staying) p->SendFrame(8, "\x03\xe9");
  staying.clear();
  program.Print("a batch for nobody");
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; }, 10s))
      << "threads: " << ThreadCount() << ", before: " << baseline;
  EXPECT_EQ(log.Count("[web] read error"), 0u) << log.Text();
}

}  // namespace
}  // namespace orvidel::web
