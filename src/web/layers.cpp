/*
 * Wraps the console's request handlers in layers: one logs each request with the status and byte
 * count seen through a statusWriter, one turns an exception from the handler into a logged 500,
 * one redirects to /setup until the agent has minimum connection information, and one adds the
 * CSRF token header. The Server methods at the end bind these layers to the server's shared
 * context. LogPath makes a request path fit for one log line.
 */
#include <algorithm>
#include <string>

#include "base/panic.h"
#include "base/text.h"
#include "base/utf8.h"
#include "web/server.h"

namespace orvidel::web {

// rfind with position 0 is a prefix test, so "/setupX" passes as well as "/setup/..."; the other
// two paths must match exactly.
bool isSetupURL(const std::string& path) {
  return path.rfind("/static/", 0) == 0 || path.rfind("/setup", 0) == 0 || path == "/favicon.ico" ||
         path == "/robots.txt";
}

std::string LogPath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  const std::size_t whole = path.size();
  std::string out;
  out.reserve(std::min(whole, base::kOutsideTextLimit));
  std::string piece;
  while (!path.empty()) {
    base::Rune rn = base::DecodeRune(path);
    piece.clear();
    // An invalid byte (error rune of width 1), a control byte or DEL is written as %XX, e.g. byte
    // 0x0A becomes "%0A"; a valid multi-byte rune is copied whole.
    if ((rn.r == base::kRuneError && rn.width == 1) ||
        (rn.width == 1 && (static_cast<unsigned char>(path[0]) < 0x20 || path[0] == 0x7F))) {
      const auto c = static_cast<unsigned char>(path[0]);
      piece = {'%', hex[c >> 4], hex[c & 15]};
    } else {
      piece = path.substr(0, rn.width);
    }
    // A path may be as long as the header limit allows; its line stays short, cut as every outside text.
    if (out.size() + piece.size() > base::kOutsideTextLimit) {
      // The piece that would cross the limit is dropped whole, so no rune or escape is split; the
      // cut mark is given the path's full length.
      return out + base::CutMark(whole);
    }
    out += piece;
    path.remove_prefix(rn.width);
  }
  return out;
}

std::size_t statusWriter::Write(std::string_view data) {
  // A body write without WriteHeader is logged as 200.
  if (status == 0) status = 200;
  std::size_t n = w_.Write(data);
  length += static_cast<int64_t>(n);
  return n;
}

void statusWriter::WriteHeader(int code) {
  status = code;
  w_.WriteHeader(code);
}

std::optional<TakenOver> statusWriter::Hijack() {
  // A taken-over connection without a status is logged as 101.
  if (status == 0) status = 101;
  return w_.Hijack();
}

Handler logRequestLayer(std::shared_ptr<const Server::Context> ctx, Handler next) {
  return [ctx = std::move(ctx), next = std::move(next)](ResponseWriter& w, Request& r) {
    statusWriter sw(w);
    std::string path = r.path;  // inner handlers may see it shortened
    auto start = std::chrono::steady_clock::now();
    next(sw, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The header is read after the handler has run, so a skipped request is still served; only its
    // log line is dropped.
    if (!r.Header("X-Skip-Logging").empty()) return;
    ctx->logger.Print(base::Str("[web] ", base::FormatDuration(elapsed), " ", r.remoteAddr, " ", r.method,
                                " ", LogPath(path), " ", sw.status, " ", sw.length));
  };
}

Handler recoverRequestLayer(std::shared_ptr<const Server::Context> ctx, Handler next) {
  return [ctx = std::move(ctx), next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string what, stack;
    try {
      next(w, r);
      return;
    } catch (const base::Panic& p) {
      what = p.message();
      stack = p.stack();
    } catch (const std::exception& e) {
      what = e.what();
      stack = base::CaptureStack();
    }
    ctx->logger.Print("[web] PANIC: " + what + " STACK:\n" + stack);
    Error(w, "Internal Server Error", 500);
  };
}

Handler interceptSetupLayer(std::shared_ptr<const Server::Context> ctx, Handler next) {
  return [ctx = std::move(ctx), next = std::move(next)](ResponseWriter& w, Request& r) {
    // Once minimum connection information exists, every path passes through.
    if (isSetupURL(r.path) || ctx->agent->HasMinimumConnectionInformation()) return next(w, r);
    Redirect(w, r, "/setup", 302);
  };
}

Handler csrfHeaderLayer(std::shared_ptr<const Server::Context>, Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Set before the handler runs, so the header is already in place when it writes its answer.
    w.Header().set("X-CSRF-Token", r.csrfToken);
    next(w, r);
  };
}

}  // namespace orvidel::web

namespace orvidel::web {

Handler Server::logRequest(Handler next) const {
  return logRequestLayer(ctx_, std::move(next));
}
Handler Server::recoverRequest(Handler next) const {
  return recoverRequestLayer(ctx_, std::move(next));
}
Handler Server::interceptSetup(Handler next) const {
  return interceptSetupLayer(ctx_, std::move(next));
}
Handler Server::csrfHeader(Handler next) const {
  return csrfHeaderLayer(ctx_, std::move(next));
}

}  // namespace orvidel::web
