// The handles of socket.h: each holds the Core and its own part of the state, and calls the Core.

#include "phx/socket.h"

#include <utility>

#include "phx/socket_core.h"

namespace orvidel::phx {

// ---- Push

Push::Push(std::shared_ptr<Core> core, std::shared_ptr<PushState> state)
    : core_(std::move(core)), st_(std::move(state)) {}

Push& Push::Receive(const std::string& status, ReplyHandler handler) {
  core_->Receive(st_, status, std::move(handler));
  return *this;
}

// ---- Channel

Channel::Channel(std::shared_ptr<Core> core, std::shared_ptr<ChanState> state)
    : core_(std::move(core)), st_(std::move(state)) {}

ChannelState Channel::State() const {
  return core_->StateOf(*st_);
}
uint64_t Channel::JoinRef() const {
  return core_->JoinRefOf(*st_);
}

uint64_t Channel::On(const std::string& event, EventHandler handler) {
  return core_->Bind(*st_, event, std::move(handler));
}

void Channel::Off(const std::string& event, uint64_t ref) {
  core_->Unbind(*st_, event, ref);
}

base::Error Channel::Join() {
  return core_->Join(st_);
}

base::Result<std::shared_ptr<phx::Push>> Channel::Push(const std::string& event, Json payload) {
  auto ps = core_->PushEvent(st_, event, std::move(payload));
  if (!ps.ok()) return ps.error();
  return std::make_shared<phx::Push>(core_, *ps);
}

// ---- Socket

Socket::Socket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<Socket> Socket::Make(EndpointFunc endpoint, SocketOptions opts) {
  return std::make_shared<Socket>(std::make_shared<Core>(std::move(endpoint), std::move(opts)));
}

std::shared_ptr<Socket> Socket::Make(std::string address, SocketOptions opts) {
  return Make([address = std::move(address)] { return address; }, std::move(opts));
}

base::Error Socket::Connect() {
  return core_->Connect();
}
base::Error Socket::Disconnect() {
  return core_->Disconnect();
}
bool Socket::IsConnected() const {
  return core_->IsConnected();
}
bool Socket::IsConnectedOrConnecting() const {
  return core_->IsConnectedOrConnecting();
}

uint64_t Socket::OnOpen(std::function<void()> handler) {
  return core_->OnOpen(std::move(handler));
}
uint64_t Socket::OnClose(std::function<void()> handler) {
  return core_->OnClose(std::move(handler));
}
uint64_t Socket::OnError(std::function<void(const std::string&)> handler) {
  return core_->OnError(std::move(handler));
}
void Socket::Off(uint64_t ref) {
  core_->RemoveSocketHandler(ref);
}

std::shared_ptr<phx::Channel> Socket::MakeChannel(std::string topic, Json params) {
  return std::make_shared<phx::Channel>(core_, core_->AddChannel(std::move(topic), std::move(params)));
}

}  // namespace orvidel::phx
