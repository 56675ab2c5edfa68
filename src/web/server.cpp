#include "web/server.h"

#include "base/exit.h"
#include "base/text.h"
#include "config/config.h"
#include "util/crypto.h"

namespace orvidel::web {

std::shared_ptr<Server> Server::New(std::shared_ptr<ProgramInterface> prg,
                                    std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
                                    std::shared_ptr<AgentLink> agent, journal::Journal& journal,
                                    const base::Logger& logger, ServerOptions opts) {
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  auto ctx =
      std::make_shared<Context>(Context{std::move(prg), std::move(state), std::move(store), std::move(agent),
                                        &journal, logger, "", nullptr, PageContext{}, nullptr});
  ctx->exit = s->opts_.exit ? s->opts_.exit : [](int code) { base::ExitProcess(code); };
  s->ctx_ = ctx;
  s->getOrCreateSecureToken();
  ctx->csrf = std::make_shared<Csrf>(ctx->secureToken, s->opts_.now);
  ctx->pages = PageContext{&ctx->logger, s->opts_.now};
  s->setupRouter();
  s->setupServer();
  return s;
}

void Server::getOrCreateSecureToken() {
  std::string key = ctx_->store->GetSecureToken();
  if (key.empty()) {
    key = util::RandString(32);
    if (base::Error err = ctx_->store->SetSecureToken(key)) {
      ctx_->logger.Print(err.message());
      ctx_->exit(1);
    }
  }
  ctx_->secureToken = key;
}

Handler Server::setupStatic() const {
  std::string mode = opts_.staticMode.empty() ? config::Static() : opts_.staticMode;
  if (mode == "direct") {
    ctx_->logger.Print("[web] Serving static direct: " + opts_.staticDir);
    return FileServer(DiskTree(opts_.staticDir));
  }
  ctx_->logger.Print("[web] Serving embedded static: web/static/");
  return FileServer(EmbeddedFileTree(StaticTree()));
}

// The route table. Pages go into the page group, behind the forgery protection; a new page is one line
// there with its handler factory (see status()).
void Server::setupRouter() {
  router_ = std::make_shared<Router>();
  Router& main = *router_;
  // The layers hold the shared context, never the Server: the router lives inside it.
  std::shared_ptr<const Context> ctx = ctx_;
  main.Use([ctx](Handler h) { return logRequestLayer(ctx, std::move(h)); });
  main.Use([ctx](Handler h) { return recoverRequestLayer(ctx, std::move(h)); });
  main.Use([ctx](Handler h) { return interceptSetupLayer(ctx, std::move(h)); });

  main.Handle("/favicon.ico", NotFound);
  main.Handle("/robots.txt", NotFound);
  main.HandlePrefix("/static/", setupStatic(), true);
  main.Group("/api").Handle("/api/status", apiStatus());

  Router& pages = main.Group("/");
  std::shared_ptr<const Csrf> csrf = ctx_->csrf;
  pages.Use([csrf](Handler h) { return csrf->Protect(std::move(h)); });
  pages.Use([ctx](Handler h) { return csrfHeaderLayer(ctx, std::move(h)); });
  if (opts_.extraRoutes) opts_.extraRoutes(main, pages);
  pages.Handle("/", status());
  pages.Handle("/setup", setup());
  pages.Handle("/config", viewConfig());
  pages.Handle("/config/edit", editConfig());
  pages.Handle("/log", viewLog());
  pages.Handle("/log/tail", tailLog());
  pages.Handle("/restart", restart());
  pages.Handle("/update", update());
}

void Server::setupServer() {
  addr_ = base::Str(config::ListenHost(), ":", config::ListenPort());
  std::shared_ptr<const Router> router = router_;
  auto serve = [router](ResponseWriter& w, Request& r) {
    // No page may be framed, so another site cannot lay its own page over the console's buttons and have
    // the operator click them (another port of this machine counts as the same site, so the cookie goes
    // along). Every answer carries it: a 301, a 404 or a static file shows nothing worth framing either.
    w.Header().set("X-Frame-Options", "DENY");
    w.Header().set("Content-Security-Policy", "frame-ancestors 'none'");
    router->Serve(w, r);
  };
  http_ = HttpServer::Make(serve, ctx_->logger, opts_.limits);
}

void Server::Run() {
  ctx_->logger.Print("[web] Starting web server on " + addr_);
  base::Error err = http_->Listen(addr_);
  if (!err) err = http_->Serve();
  if (err && err.message() != kServerClosed) {
    ctx_->logger.Print(err.message());
    ctx_->exit(1);
  }
}

void Server::Stop() {
  ctx_->logger.Print("[web] Stopping web server on " + addr_);
  auto deadline = std::chrono::steady_clock::now() + opts_.stopDeadline;
  if (!http_->Shutdown(deadline)) {
    ctx_->logger.Print("context deadline exceeded");
    ctx_->exit(1);
  }
}

}  // namespace orvidel::web
