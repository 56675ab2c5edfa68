#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "phx/message.h"

namespace orvidel::phx {

// The deliveries of one event binding. Its handler runs for one payload at a time, in the order the
// payloads were posted, on a task of its own that exists only while there is something to deliver. At most
// `backlog` payloads wait behind the one being handled; a payload posted while that many wait pushes out the
// oldest of them. A server that sends events faster than they are handled therefore costs one task and a
// few payloads per binding, however fast it sends, and a handler that blocks (a reload, an update) holds up
// only the later messages of its own binding.
//
// Post may be called from any task and never waits for the handler, which never runs under the mailbox's
// lock. A failure that escapes the handler as an exception goes to `failed` with its text, and the next
// payload is delivered; an abort ends the process as it does in any task.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  using Handler = std::function<void(const Json& payload)>;

  // A backlog of 0 counts as 1: the newest payload always waits.
  Mailbox(Handler handler, std::size_t backlog, std::function<void(const std::string& failure)> failed);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void Post(Json payload);

 private:
  void Deliver(Json payload);

  const Handler handler_;
  const std::size_t backlog_;
  const std::function<void(const std::string&)> failed_;
  std::mutex mu_;
  std::deque<Json> waiting_;
  bool running_ = false;  // a task delivers; it takes what waits before it ends
};

}  // namespace orvidel::phx
