#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "web/http.h"

namespace orvidel::web {

// The time and size limits of the console's connections. The defaults are the console's; tests shrink the
// times.
struct HttpLimits {
  // Reading a request header: from the accept for the first request, from its first byte for later ones.
  std::chrono::milliseconds header{5000};
  // Writing the answer: one deadline from the moment the request header has been read.
  std::chrono::milliseconds write{30000};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle{60000};
  // Above these, 431 and 413. A single field over kMaxFieldValue gets 431 too.
  std::size_t headerBytes = 1 << 20;
  std::size_t bodyBytes = 10 << 20;
  // The cap on open connections; none means the process's (ConnectionBudget::Process).
  std::shared_ptr<ConnectionBudget> connections;
};

// Whether Listen could take the address, short of binding it: the split of "host:port" (an IPv6 host in
// square brackets) and the lookup of a host name. The failure reads as Listen's would
// ("listen tcp: address ::1:3366: too many colons in address").
base::Error CheckListenAddress(const std::string& address);

// The text of Serve's quiet end after Shutdown.
inline constexpr const char* kServerClosed = "http: Server closed";

// An HTTP/1.1 server: one listener, one task per connection, a blocking handler per request.
//
// Threads: Listen and Serve run on the serving task (Serve until Shutdown); Shutdown runs on another task,
// never on a connection's. Each connection's task reads a request, runs the handler, writes the buffered
// answer and waits for the next request. mu_ guards the registry of connections with their states, the
// count of active requests, the stopping flag and the listener's descriptor; a connection's task closes
// its own descriptor after taking it out of the registry, so Shutdown can shut down any descriptor it
// finds there. A connection taken over by its handler leaves the registry at once: Shutdown neither waits
// for it nor touches it.
//
// Connections are held under the cap of the connection budget: Serve takes a place before each accept
// and waits while none is free (the kernel's backlog holds what comes meanwhile), closing kept-alive
// connections that wait for their next request to make room. A failed accept (out of descriptors, say)
// is logged and retried after a pause that grows to a second.
//
// What fails inside one connection ends only that connection: an exception that leaves the handler gets
// a 500 answer when nothing was sent yet, any other one is logged ("http: panic serving <peer>: <what>")
// and the connection is closed.
//
// The server object stays alive while any of its connection tasks runs (they hold it).
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  static std::shared_ptr<HttpServer> Make(Handler handler, const base::Logger& errorLog,
                                          HttpLimits limits = {});
  ~HttpServer();

  // Listens on "host:port": an IPv6 host in square brackets, an empty host for every interface. A failure
  // reads like "listen tcp 127.0.0.1:1: bind: permission denied"; after Shutdown it is kServerClosed.
  base::Error Listen(const std::string& address);
  // Accepts connections until Shutdown, then returns kServerClosed; any other end is a failure.
  base::Error Serve();
  // Stops listening, closes idle connections and waits until the active requests have ended, at most until
  // the deadline; false when some were still running then. Answers given from now on close their
  // connections.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // True when the listener is bound to a loopback address (127.0.0.0/8 or ::1). Set by Listen.
  bool LoopbackOnly() const;
  // The port the listener is bound to (0 before Listen).
  int Port() const;

 private:
  enum class ConnState { New, Idle, Active };
  struct Conn {
    int fd = -1;
    ConnState st = ConnState::New;
    std::chrono::steady_clock::time_point accepted;
    std::string remote;
    ConnectionBudget::Slot slot;  // handed on with the descriptor when a handler takes it over
    bool taken = false;           // a handler took the descriptor over; only the connection's task touches it
  };

  HttpServer(Handler handler, const base::Logger& errorLog, HttpLimits limits);
  void serveConn(const std::shared_ptr<Conn>& c);
  // The requests of one connection until it closes or its handler takes it over.
  void serveRequests(const std::shared_ptr<Conn>& c);
  // Shuts down the connections that wait for their next request, to make room under the cap.
  void closeIdle();
  // Under mu_: the connection becomes active; false when stopping.
  bool enter(const std::shared_ptr<Conn>& c);
  // Under mu_: the request has ended and the connection waits for the next; false when stopping or when
  // every place under the cap is taken.
  bool leaveActive(const std::shared_ptr<Conn>& c);
  // Takes the connection out of the registry (ending its active request), then closes it when asked.
  void forget(const std::shared_ptr<Conn>& c, bool close);

  const Handler handler_;
  const base::Logger log_;
  const HttpLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  std::size_t active_ = 0;
  // Written under mu_; also read without it where a late view only costs a kept-alive connection.
  std::atomic<bool> stopping_{false};
  bool serving_ = false;  // Serve runs and still holds the listener
  int lfd_ = -1;
  bool loopback_ = false;
  int port_ = 0;
  std::string address_;
};

}  // namespace orvidel::web
