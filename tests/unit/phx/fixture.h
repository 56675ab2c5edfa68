#pragma once

// A socket over the in-memory transport, with its log, for the channel client's tests.

#include <memory>
#include <utility>

#include "phx/socket.h"
#include "support/phx_recorders.h"
#include "unit/phx/fake_net.h"

namespace orvidel::phx::fake {

struct Fixture {
  Dialer dialer;
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<Socket> socket;

  explicit Fixture(SocketOptions opts = {}, fake::Responder r = fake::AnswerAll()) : dialer(std::move(r)) {
    opts.dial = dialer.Func();
    opts.logger = log;
    socket = Socket::Make("http://127.0.0.1:1/agent?token=a.b.c", std::move(opts));
  }
  // Ends the socket's tasks; one that a test never connected has none, and refusing says only that.
  ~Fixture() { (void)socket->Disconnect(); }
};

}  // namespace orvidel::phx::fake
