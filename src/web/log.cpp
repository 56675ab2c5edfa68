#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "base/spawn.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "util/file.h"
#include "web/deadline_socket.h"
#include "web/live_log.h"
#include "web/server.h"
#include "web/websocket.h"

namespace orvidel::web {

namespace {

constexpr int kTailLines = 100;
using Clock = std::chrono::steady_clock;

// One frame, within the write limit from its start.
bool writeFrame(DeadlineSocket& sock, ws::Op op, std::string_view payload, std::chrono::milliseconds wait) {
  sock.SetWriteDeadline(Clock::now() + wait);
  std::string head = ws::FrameHeader(op, payload.size());
  std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(head),
                                                boost::asio::buffer(payload.data(), payload.size())};
  boost::system::error_code ec;
  boost::asio::write(sock, bufs, ec);
  return !ec;
}

}  // namespace

std::vector<std::string> logLines(const journal::Journal& journal, const std::string& logFile,
                                  const base::Logger& logger) {
  if (journal.IsStdout()) return {};
  if (logFile.empty()) return {"Error: Log file not configured"};
  auto lines = util::TailFile(logFile, kTailLines);
  if (!lines.ok()) {
    logger.Print("[web] Error tailing log file: " + lines.error().message());
    return {"Error tailing log file: " + lines.error().message()};
  }
  return std::move(lines).value();
}

Handler Server::viewLog() const {
  Page page(ctx_->pages, "log");
  return [ctx = ctx_, page](ResponseWriter& w, Request& r) {
    std::vector<View> lines;
    for (const std::string& l : logLines(*ctx->journal, config::LogFile(), ctx->logger)) {
      View v;
      v.Set("Line", l);
      lines.push_back(std::move(v));
    }
    View v;
    v.Set("LogLines", lines);
    page.Render(w, r, std::move(v));
  };
}

Handler Server::tailLog() const {
  return [ctx = ctx_, limits = opts_.liveLog](ResponseWriter& w, Request& r) {
    auto refuse = [&](int status, const std::string& reason) {
      w.Header().set("Sec-Websocket-Version", "13");
      Error(w, StatusText(status), status);
      ctx->logger.Print("[web] upgrade error " + reason);
    };
    ws::Upgrade up = ws::CheckUpgrade(r);
    if (up.status != 101) return refuse(up.status, up.reason);
    std::optional<TakenOver> conn = w.Hijack();
    if (!conn) return refuse(500, "websocket: the connection cannot be taken over");
    DeadlineSocket sock(conn->fd());
    sock.SetWriteDeadline(Clock::now() + limits.writeWait);
    std::string answer = ws::SwitchingProtocols(up.accept);
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(answer), ec);
    if (ec) {
      ctx->logger.Print("[web] upgrade error " + ec.message());
      return;  // the connection closes with conn
    }
    LogClient::Start(std::move(*conn), *ctx->journal, ctx->logger, limits);
  };
}

LogClient::LogClient(TakenOver conn, journal::Journal& journal, const base::Logger& logger,
                     LiveLogLimits limits)
    : fd_(conn.fd()),
      place_(conn.TakeSlot()),
      buffered_(conn.buffered()),
      journal_(journal),
      logger_(logger),
      limits_(limits) {
  conn.Release();
}

LogClient::~LogClient() {
  ::close(fd_);
}

void LogClient::Start(TakenOver conn, journal::Journal& journal, const base::Logger& logger,
                      LiveLogLimits limits) {
  std::shared_ptr<LogClient> c(new LogClient(std::move(conn), journal, logger, limits));
  c->repeaterId_ = journal.Subscribe([c](const journal::Batch& b) { c->repeater(b); });
  // A pump that cannot start ends this viewer alone; finish() wakes the other pump, if it runs, to end too.
  base::Error started = base::Spawn("live log writer", [c] { c->runWriter(); });
  if (started.ok()) started = base::Spawn("live log reader", [c] { c->runReader(); });
  if (!started.ok()) {
    logger.Print("[web] live log: " + started.message());
    c->finish();
  }
}

namespace {

// Runs one pump; what escapes it is its failure's text.
template <class F>
std::optional<std::string> guarded(F&& pump) {
  try {
    pump();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace

void LogClient::runWriter() {
  if (auto failure = guarded([&] { writePump(); })) {
    logger_.Print("[web] live log: " + base::LogValue(*failure, base::kLogLineLimit));
    finish();
  }
}

void LogClient::runReader() {
  if (auto failure = guarded([&] { readPump(); })) {
    logger_.Print("[web] live log: " + base::LogValue(*failure, base::kLogLineLimit));
    finish();
  }
}

void LogClient::finish() {
  journal_.Unsubscribe(repeaterId_);
  end();
  ::shutdown(fd_, SHUT_RDWR);  // wakes the other pump; the descriptor closes with the last owner
}

void LogClient::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

void LogClient::repeater(const journal::Batch& batch) {
  std::unique_lock lk(mu_);
  if (ended_) return;
  slot_ = batch;
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return ended_ || taken_ >= mine; });
  if (taken_ < mine) slot_.reset();  // the viewer has gone: the batch is dropped
}

void LogClient::writePump() {
  DeadlineSocket sock(fd_);
  auto nextPing = Clock::now() + limits_.pingPeriod;
  for (;;) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, nextPing, [&] { return ended_ || slot_ || pong_; });
    if (ended_) {
      lk.unlock();
      writeFrame(sock, ws::Op::Close, "",
                 limits_.writeWait);  // the reader has ended; a failure changes nothing
      break;
    }
    if (pong_) {
      std::string payload = std::move(*pong_);
      pong_.reset();
      lk.unlock();
      if (!writeFrame(sock, ws::Op::Pong, payload, limits_.writeWait)) break;
      continue;
    }
    if (slot_) {
      journal::Batch batch = std::move(*slot_);
      slot_.reset();
      ++taken_;
      cv_.notify_all();
      lk.unlock();
      // A browser must drop a connection whose text frame is not UTF-8, so one bad byte in the log would
      // end every viewer: it is shown as U+FFFD instead.
      bool ok = base::ValidUTF8(*batch)
                    ? writeFrame(sock, ws::Op::Text, *batch, limits_.writeWait)
                    : writeFrame(sock, ws::Op::Text, base::ReplaceInvalidUTF8(*batch), limits_.writeWait);
      if (!ok) break;
      continue;
    }
    lk.unlock();
    auto now = Clock::now();
    if (now < nextPing) continue;
    nextPing += limits_.pingPeriod;
    if (nextPing <= now) nextPing = now + limits_.pingPeriod;  // ticks missed during a slow write are lost
    if (!writeFrame(sock, ws::Op::Ping, "", limits_.writeWait)) break;
  }
  finish();
}

void LogClient::readPump() {
  DeadlineSocket sock(fd_);
  ws::Decoder decoder(limits_.readLimit);
  decoder.Feed(buffered_);
  buffered_.clear();
  auto renew = [&] { sock.SetReadDeadline(Clock::now() + limits_.pongWait); };
  renew();
  std::array<char, 1024> buf;
  for (;;) {
    auto next = decoder.Next();
    if (!next.ok()) break;  // a protocol error or a message over the limit: ended without a word
    if (std::optional<ws::Event>& ev = *next) {
      using Kind = ws::Event::Kind;
      if (ev->kind == Kind::Message) {
        // The browser's words, so escaped: a line feed in them must not forge a line of the log, nor a byte
        // that is no UTF-8 reach it raw.
        logger_.Print("[web] recv: " + base::LogValue(ev->payload));
        renew();
      } else if (ev->kind == Kind::Pong) {
        renew();
      } else if (ev->kind == Kind::Ping) {
        std::lock_guard lk(mu_);
        pong_ = std::move(ev->payload);
        cv_.notify_all();
      } else {
        if (ev->closeCode != ws::kCloseGoingAway)
          logger_.Print("[web] read error: " +
                        base::LogValue(ws::CloseMessage(ev->closeCode, ev->closeText)));
        break;
      }
      continue;
    }
    boost::system::error_code ec;
    std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;  // a passed deadline or a broken connection: not worth a line
    decoder.Feed(std::string_view(buf.data(), n));
  }
  journal_.Unsubscribe(repeaterId_);
  end();
}

}  // namespace orvidel::web
