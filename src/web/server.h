#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "journal/journal.h"
#include "program_interface.h"
#include "state/state.h"
#include "store/store.h"
#include "web/csrf.h"
#include "web/http.h"
#include "web/http_server.h"
#include "web/live_log.h"
#include "web/render.h"
#include "web/router.h"
#include "web/static_files.h"

namespace orvidel::web {

// What the console asks of the agent. The program hands it the running agent; tests hand it a stand-in.
// Every call is safe from any task; only GetAgentToken waits, and no longer than its time limit.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // ServerUrl is set and a token, a security code, or a site token with a computer name is known.
  virtual bool HasMinimumConnectionInformation() const = 0;
  // Starts the agent's token check, or leaves a retry request for the one that runs; returns at once.
  virtual void CheckConnection() = 0;
  // A server address as the agent reads it (a missing scheme added, nothing else checked).
  virtual base::Result<boost::urls::url> ParseServerUrl(std::string_view serverUrl) const = 0;
  // One token request of the agent's token API, bounded by the time limit as a whole; touches neither the
  // store nor the settings.
  virtual base::Result<std::string> GetAgentToken(const std::string& serverUrl, const std::string& secCode,
                                                  const std::string& siteToken,
                                                  const std::string& computerName,
                                                  std::chrono::milliseconds timeout) = 0;
};

// The knobs of one console. The defaults are the program's; tests shrink times and catch the exits.
struct ServerOptions {
  HttpLimits limits;
  // How long Stop waits for running requests.
  std::chrono::milliseconds stopDeadline{30000};
  // Ends the process (listen failure, a missed stop deadline, a signing key that cannot be stored).
  std::function<void(int)> exit;
  // The clock of the forgery-protection cookie and the footer's year.
  std::function<std::chrono::system_clock::time_point()> now;
  // Overrides the build value STATIC ("direct" or anything else) and the directory of "direct".
  std::string staticMode;
  std::string staticDir = "web/static";
  // Extra routes, added to the page group before the pages (test builds: a handler that aborts).
  std::function<void(Router& main, Router& pages)> extraRoutes;
  // The limits of the live log's viewers.
  LiveLogLimits liveLog;
};

// The web console: its HTTP server on ListenHost:ListenPort, the route table and the layers around the
// handlers. Made by New at every start of the program, run by Run on a task of its own, shut down by Stop
// on the program's stop; never used again afterwards. Every answer forbids framing (X-Frame-Options and
// the frame-ancestors of a Content-Security-Policy).
//
// Threads: New runs on the program's start, Run on its own task, Stop on the program's stop (never on a
// request's task). Requests run on the connection tasks of the HTTP server, and detached tasks started by
// pages may outlive the console. Every field is set in New and only read afterwards; what handlers use is
// held by the shared Context, which lives as long as the last task that still uses it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // What handlers and layers share.
  struct Context {
    std::shared_ptr<ProgramInterface> prg;
    std::shared_ptr<state::State> state;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<AgentLink> agent;
    journal::Journal* journal = nullptr;  // lives for the whole process
    base::Logger logger;
    std::string secureToken;
    std::shared_ptr<const Csrf> csrf;
    PageContext pages;
    std::function<void(int)> exit;
  };

  static std::shared_ptr<Server> New(std::shared_ptr<ProgramInterface> prg,
                                     std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
                                     std::shared_ptr<AgentLink> agent, journal::Journal& journal,
                                     const base::Logger& logger, ServerOptions opts = {});

  // Serves until Stop. An end that Stop causes returns quietly; any other failure is logged and ends the
  // process with exit status 1.
  void Run();
  // Stops listening, closes idle connections and waits up to 30 s for running requests; a failure or the
  // deadline is logged and ends the process with exit status 1. Taken-over connections are left alone.
  void Stop();

  const std::string& Address() const { return addr_; }
  // The bound port once Run listens (0 before): for tests that listen on port 0.
  int Port() const { return http_ ? http_->Port() : 0; }
  const Context& context() const { return *ctx_; }

  // ---- Layers: each takes the next handler and returns one that wraps it.
  Handler logRequest(Handler next) const;
  Handler recoverRequest(Handler next) const;
  Handler interceptSetup(Handler next) const;
  Handler csrfHeader(Handler next) const;

  // ---- Handler factories (each prepares its template once).
  Handler status() const;
  Handler apiStatus() const;
  Handler viewConfig() const;
  Handler editConfig() const;
  Handler setup() const;
  // The log page and its live log (a WebSocket whose viewers outlive the console).
  Handler viewLog() const;
  Handler tailLog() const;
  // The restart and update pages; their operations run in detached tasks (web/restart.h).
  Handler restart() const;
  Handler update() const;

 private:
  explicit Server(ServerOptions opts) : opts_(std::move(opts)) {}
  void getOrCreateSecureToken();
  void setupRouter();
  void setupServer();
  Handler setupStatic() const;

  ServerOptions opts_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<HttpServer> http_;
  std::string addr_;
};

// The layers over a console's shared context (what the Server's layer operations return).
Handler logRequestLayer(std::shared_ptr<const Server::Context> ctx, Handler next);
Handler recoverRequestLayer(std::shared_ptr<const Server::Context> ctx, Handler next);
Handler interceptSetupLayer(std::shared_ptr<const Server::Context> ctx, Handler next);
Handler csrfHeaderLayer(std::shared_ptr<const Server::Context> ctx, Handler next);

// Whether a path passes the setup interception whatever the agent knows: "/static/..." and "/setup..."
// (prefixes), "/favicon.ico" and "/robots.txt".
bool isSetupURL(const std::string& path);

// The request log's form of a path: bytes below 0x20, 0x7F and every byte of an invalid UTF-8 sequence as
// %XX, so a path can neither forge log lines nor put invalid UTF-8 into the log; cut past
// base::kOutsideTextLimit bytes of that form as base::Cut cuts, never inside an escape.
std::string LogPath(std::string_view path);

// The response recorder of the request log: it passes everything on and notes the status (0 until the
// handler sets one; every WriteHeader overwrites it) and the number of body bytes.
class statusWriter final : public ResponseWriter {
 public:
  explicit statusWriter(ResponseWriter& w) : w_(w) {}
  Fields& Header() override { return w_.Header(); }
  std::size_t Write(std::string_view data) override;
  void WriteHeader(int code) override;
  std::optional<TakenOver> Hijack() override;

  int status = 0;
  int64_t length = 0;

 private:
  ResponseWriter& w_;
};

}  // namespace orvidel::web
