// The clients' threading rules, on loopback: one WebSocket used by a reader, a writer and a closer on three
// tasks, and HTTP requests made from several tasks at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/websocket.h"
#include "support/support.h"
#include "support/test_http_server.h"

namespace orvidel::net {
namespace {

using std::chrono::milliseconds;
using testing::TestConn;
using testing::TestHttpServer;

// Ignores the scheme, host and port it is given and always returns an empty optional, so neither
// client under test is given a proxy.
ProxyFunc NoProxy() {
  return [](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(); };
}

// Serves one connection: reads the request, upgrades it to a WebSocket, then sends back each
// message with its binary flag until a read or write fails.
void Echo(TestConn& c) {
  auto req = c.ReadRequest();
  if (!req || !c.AcceptWebSocket(*req)) return;
  while (auto m = c.WsRead()) {
    if (!c.WsWrite(m->data, m->binary)) return;
  }
}

TEST(WebSocketConcurrency, ReaderWriterAndCloserOnThreeTasks) {
  TestHttpServer srv(Echo);
  WsOptions opts;
  opts.proxy = NoProxy();
  auto dialed = DialWebSocket(srv.Url("/", "ws"), opts);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  std::shared_ptr<WebSocket> ws = std::move(dialed.value());
  std::atomic<int> echoed{0};
  std::thread reader([&] {
    while (ws->Read().ok()) ++echoed;
  });
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // A truthy result from WriteText means the write failed, so the writer stops at the first
      // failure, such as one after the closer has run.
      if (ws->WriteText("message " + std::to_string(i))) break;
    }
  });
  // The result is not asserted here; the EXPECT_GE at the end checks that at least 50 echoes
  // arrived.
  orvidel::testing::Eventually([&] { return echoed >= 50; }, milliseconds(5000));
  std::thread closer([&] { ws->Close(milliseconds(2000)); });
  // The reader loop ends only when Read fails, so joining it relies on Close making a pending Read
  // return.
  closer.join();
  writer.join();
  reader.join();
  EXPECT_GE(echoed.load(), 50);
}

TEST(HttpClientConcurrency, RequestsFromSeveralTasks) {
  TestHttpServer srv(TestHttpServer::Always(200, {}, "ok"));
  HttpClientOptions o;
  o.proxy = NoProxy();
  const HttpClient client(o);
  std::atomic<int> good{0};
  std::vector<std::thread> tasks;
  // Four threads each make five requests on one const client, which is where the 20 expected below
  // comes from.
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest req;
        req.url = srv.Url("/n");
        req.timeout = std::chrono::seconds(20);
        auto r = client.Do(req);
        if (r.ok() && r.response.body == "ok") ++good;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace orvidel::net
