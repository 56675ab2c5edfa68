#pragma once

// An in-memory stand-in for the WebSocket transport, so the channel client's rules can be checked without
// a network: each dial hands the client one end of a link whose other end the test drives.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "net/websocket.h"
#include "phx/message.h"
#include "phx/socket.h"

namespace orvidel::phx::fake {

using namespace std::chrono_literals;

// Answers the client's frames as a server would; returns the frames to send back.
using Responder = std::function<std::vector<std::string>(const Message&)>;

// A server that answers joins and heartbeats with "ok", and pushes with "ok" and the payload echoed.
inline Responder AnswerAll(Json join_response = Json::object()) {
  return [join_response](const Message& m) -> std::vector<std::string> {
    if (m.event == "phx_leave") return {};
    Json response = m.event == "phx_join" ? join_response : m.payload;
    if (m.topic == "phoenix") response = Json::object();
    return {EncodeMessage(
        {m.join_ref, m.ref, m.topic, "phx_reply", Json{{"status", "ok"}, {"response", response}}})};
  };
}

class Link {
 public:
  explicit Link(Responder r) : responder_(std::move(r)) {}

  void Send(std::string text, bool binary = false) {
    std::lock_guard lk(mu_);
    in_.push_back({binary, std::move(text)});
    cv_.notify_all();
  }
  void Send(const Message& m) { Send(EncodeMessage(m)); }
  // The client's next Read fails, as when the peer drops the connection.
  void Drop(std::string error = "connection reset by peer") {
    std::lock_guard lk(mu_);
    dropped_ = std::move(error);
    cv_.notify_all();
  }
  void FailWrites(std::string error) {
    std::lock_guard lk(mu_);
    write_error_ = std::move(error);
  }
  // The client's next Read, or every Write from now on, throws as a system call that found no descriptor.
  void ThrowOnRead() {
    std::lock_guard lk(mu_);
    throw_read_ = true;
    cv_.notify_all();
  }
  void ThrowOnWrite() {
    std::lock_guard lk(mu_);
    throw_write_ = true;
  }
  void SetResponder(Responder r) {
    std::lock_guard lk(mu_);
    responder_ = std::move(r);
  }

  // The first frame from the client, not returned before, for which pred holds.
  std::optional<Message> WaitFor(const std::function<bool(const Message&)>& pred,
                                 std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    std::optional<Message> found;
    cv_.wait_for(lk, timeout, [&] {
      for (auto& f : out_) {
        if (f.taken) continue;
        auto m = DecodeMessage(f.text);
        if (m.ok() && pred(*m)) {
          f.taken = true;
          found = *m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Message> WaitEvent(const std::string& event, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&](const Message& m) { return m.event == event; }, timeout);
  }

  bool WaitClosed(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu_);
    std::vector<std::string> v;
    for (const auto& f : out_) v.push_back(f.text);
    return v;
  }

  // The client's end.
  base::Result<net::WsMessage> Read() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || dropped_ || throw_read_ || !in_.empty(); });
    if (closed_) return base::Error("use of closed network connection");
    if (throw_read_) {
      throw_read_ = false;
      throw std::system_error(EMFILE, std::generic_category(), "read");
    }
    if (!in_.empty()) {
      auto m = std::move(in_.front());
      in_.pop_front();
      return m;
    }
    return base::Error(*dropped_);
  }
  base::Error WriteText(std::string_view text) {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error("use of closed network connection");
    if (write_error_) return base::Error(*write_error_);
    if (throw_write_) throw std::system_error(EMFILE, std::generic_category(), "write");
    out_.push_back({std::string(text), false});
    if (responder_) {
      auto m = DecodeMessage(text);
      if (m.ok())
        for (auto& r : responder_(*m)) in_.push_back({false, std::move(r)});
    }
    cv_.notify_all();
    return {};
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Frame {
    std::string text;
    bool taken;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<net::WsMessage> in_;
  std::vector<Frame> out_;
  bool closed_ = false;
  std::optional<std::string> dropped_;
  std::optional<std::string> write_error_;
  bool throw_read_ = false, throw_write_ = false;
  Responder responder_;
};

class FakeWebSocket : public net::WebSocket {
 public:
  explicit FakeWebSocket(std::shared_ptr<Link> l) : l_(std::move(l)) {}
  base::Result<net::WsMessage> Read() override { return l_->Read(); }
  base::Error WriteText(std::string_view text) override { return l_->WriteText(text); }
  void Close(std::chrono::milliseconds) override { l_->Close(); }

 private:
  std::shared_ptr<Link> l_;
};

// Hands out links; dials can be made to fail, or held until the test lets them finish.
class Dialer {
 public:
  explicit Dialer(Responder r = AnswerAll()) : st_(std::make_shared<State>()) {
    st_->responder = std::move(r);
  }

  DialFunc Func() {
    auto st = st_;
    return
        [st](const std::string& url, const net::WsOptions&) -> base::Result<std::unique_ptr<net::WebSocket>> {
          std::unique_lock lk(st->mu);
          st->urls.push_back(url);
          st->cv.notify_all();
          st->cv.wait(lk, [&] { return !st->hold; });
          if (st->fail > 0) {
            --st->fail;
            return base::Error("dial refused");
          }
          if (st->throws > 0) {
            --st->throws;
            throw std::system_error(EMFILE, std::generic_category(), "eventfd_select_interrupter");
          }
          auto link = std::make_shared<Link>(st->responder);
          st->links.push_back(link);
          st->cv.notify_all();
          return std::unique_ptr<net::WebSocket>(new FakeWebSocket(link));
        };
  }

  void FailNext(int n) {
    std::lock_guard lk(st_->mu);
    st_->fail = n;
  }
  // The next n dials throw, as one that finds no descriptor for its socket.
  void ThrowNext(int n) {
    std::lock_guard lk(st_->mu);
    st_->throws = n;
  }
  // Dials from now on wait (once they are counted by WaitDials) until Release.
  void Hold() {
    std::lock_guard lk(st_->mu);
    st_->hold = true;
  }
  void Release() {
    std::lock_guard lk(st_->mu);
    st_->hold = false;
    st_->cv.notify_all();
  }
  std::shared_ptr<Link> WaitLink(std::size_t index, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, timeout, [&] { return st_->links.size() > index; });
    return st_->links.size() > index ? st_->links[index] : nullptr;
  }
  bool WaitDials(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return st_->urls.size() >= n; });
  }
  std::vector<std::string> Urls() {
    std::lock_guard lk(st_->mu);
    return st_->urls;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<Link>> links;
    int fail = 0;
    int throws = 0;
    bool hold = false;
    Responder responder;
  };
  std::shared_ptr<State> st_;
};

}  // namespace orvidel::phx::fake
