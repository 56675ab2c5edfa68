// The HTTP server's registry of connections under load: requests on many kept-alive connections while the
// server stops, and stops that race the start. Run under ThreadSanitizer by the test script.

#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace orvidel::web {
namespace {

using namespace std::chrono_literals;

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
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
    std::this_thread::sleep_for(100ms);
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

}  // namespace
}  // namespace orvidel::web
