#include "agent/agent.h"

#include "base/catch.h"
#include "base/text.h"

// The agent's lifecycle and main loop: construction, Run, Stop and the requests to the loop.
namespace orvidel::agent {

namespace {

Options WithClocks(Options opts) {
  if (!opts.clock) opts.clock = base::Clock::System();
  if (!opts.socketClock) opts.socketClock = base::Clock::System();
  return opts;
}

}  // namespace

Agent::Agent(std::shared_ptr<ProgramInterface> prg, const base::Logger& logger,
             std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
             std::shared_ptr<vpn::VPNManager> vpn, Settings settings, Options opts)
    : prg_(std::move(prg)),
      logger_(logger),
      state_(std::move(state)),
      store_(std::move(store)),
      vpn_(std::move(vpn)),
      settings_(std::move(settings)),
      opts_(WithClocks(std::move(opts))),
      check_(opts_.clock) {}

Agent::~Agent() {
  // A socket outlives its owner unless told to close; closing only hands the request to its task. One whose
  // start was refused has nothing to close. A refused close is dropped: the socket logs it itself, and the
  // agent, on its way out, has nothing left to do about it.
  if (conn_.socket && conn_.socket->IsConnectedOrConnecting()) (void)conn_.socket->Disconnect();
}

std::shared_ptr<Agent> NewAgent(std::shared_ptr<ProgramInterface> prg, const base::Logger& logger,
                                std::shared_ptr<state::State> state, std::shared_ptr<store::Store> store,
                                std::shared_ptr<vpn::VPNManager> vpn, Settings settings, Options opts) {
  return std::make_shared<Agent>(std::move(prg), logger, std::move(state), std::move(store), std::move(vpn),
                                 std::move(settings), std::move(opts));
}

Status Agent::GetStatus() const {
  std::shared_lock lk(mu_);
  return status_;
}

void Agent::setStatus(Status s) {
  std::unique_lock lk(mu_);
  status_ = s;
}

std::string Agent::getSecCode() const {
  std::string code = state_->SecCode();
  return code.empty() ? settings_.SecCode() : code;
}

bool Agent::HasMinimumConnectionInformation() const {
  if (settings_.ServerUrl().empty()) return false;
  if (!store_->GetAgentToken().empty()) return true;
  if (!getSecCode().empty()) return true;
  return !settings_.SiteToken().empty() && !settings_.ComputerName().empty();
}

void Agent::Run() {
  bool stopped;
  {
    std::lock_guard lk(runMu_);
    stopped = stopped_;
    if (!stopped) runStarted_ = true;
  }
  if (stopped) {
    loop_.Close();
    return;
  }
  CheckConnection();
  for (;;) {
    auto r = loop_.Receive();
    if (!r || *r == Request::Done) break;
    if (*r == Request::Connect) {
      if (base::Error err = base::Catch([&] { openSocket(); })) {
        logger_.Print("[agent] Error connecting to server: " + base::LogFailure(err));
        setStatus(StatusDisconnected);
      }
    } else if (base::Error err = base::Catch([&] { closeCurrentSocket(); })) {
      logger_.Print("[agent] Error disconnecting from server " + base::LogFailure(err));
    }
  }
  // Whoever still asks for a connection now is told at once that nobody listens.
  loop_.Close();
}

void Agent::Stop() {
  if (stopped_.exchange(true)) return;
  reports_.Close();
  check_.End();
  bool started;
  {
    std::lock_guard lk(runMu_);
    started = runStarted_;
  }
  if (started) {
    loop_.Send(Request::Done);
  } else {
    loop_.Close();
  }
  // The reports on their way get a short time to be answered before the close drops their frames.
  reports_.Wait(*opts_.socketClock, opts_.stopFlushWait);
  closeCurrentSocket();
}

void Agent::Connect() {
  if (GetStatus() == StatusDisconnected) loop_.Send(Request::Connect);
}

void Agent::Disconnect() {
  if (GetStatus() == StatusConnected) loop_.Send(Request::Disconnect);
}

}  // namespace orvidel::agent
