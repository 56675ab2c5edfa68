/*
 * Builds and runs the program's long-lived parts: a store, a VPN manager, an agent and a web
 * console. RealComponents holds each part by shared pointer and runs each part's loop on its own
 * spawned task. Each start method takes what earlier calls left in the fields: StartVpn and
 * StartAgent pass on store_, StartAgent passes on vpn_, and StartWeb wraps agent_ in a
 * ConsoleAgent. So OpenStore, StartVpn, StartAgent and StartWeb are called in that order. The stop
 * methods, SendStatus and DownloadUpdateFiles check their pointer first, so a part that was never
 * started is skipped or reported as an error.
 */
#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/api.h"
#include "base/spawn.h"
#include "bound_settings.h"
#include "config/config.h"
#include "process.h"
#include "program.h"
#include "store/store.h"
#include "update/start_check.h"
#include "vpn/vpnmanager.h"
#include "web/server.h"

namespace orvidel {

namespace {

// The console's view of the running agent.
class ConsoleAgent final : public web::AgentLink {
 public:
  // Holds its own shared pointer to the agent, so the console keeps the agent it was given alive
  // even after RealComponents replaces agent_.
  explicit ConsoleAgent(std::shared_ptr<agent::Agent> a) : agent_(std::move(a)) {}
  bool HasMinimumConnectionInformation() const override { return agent_->HasMinimumConnectionInformation(); }
  void CheckConnection() override { agent_->CheckConnection(); }
  base::Result<boost::urls::url> ParseServerUrl(std::string_view serverUrl) const override {
    return agent::ParseServerUrl(serverUrl);
  }
  base::Result<std::string> GetAgentToken(const std::string& serverUrl, const std::string& secCode,
                                          const std::string& siteToken, const std::string& computerName,
                                          std::chrono::milliseconds timeout) override {
    // Only the timeout is set; every other request option keeps its default.
    agent::RequestOptions ro;
    ro.timeout = timeout;
    return agent::GetAgentToken(serverUrl, secCode, siteToken, computerName, ro);
  }

 private:
  std::shared_ptr<agent::Agent> agent_;
};

// The real parts. Each replaced part stays alive while tasks that it started still hold it.
class RealComponents final : public Components {
 private:
  // A part whose loop cannot run leaves the program without it, and its partners would wait on it for good:
  // like a store that cannot open, that ends the process, so that the service manager starts it afresh.
  static void StartLoop(const base::Logger& logger, const std::string& part, std::function<void()> loop) {
    if (base::Error err = base::Spawn(part, std::move(loop)))
      logger.Fatal("[main] Error starting the " + part + ": " + err.message());
  }

 public:
  void OpenStore(const base::Logger& logger) override {
    store_ = store::Store::OpenOrExit(config::StoreFile(), logger);
  }

  void StartVpn(const base::Logger& logger, std::shared_ptr<state::State> st) override {
    // Receives store_ as it stands, so OpenStore must already have run for the manager to get a
    // store.
    vpn_ = vpn::NewVPNManager(logger, std::move(st), store_, VpnSettings());
    StartLoop(logger, "VPN manager", [vpn = vpn_] { vpn->Run(); });
  }

  void StartAgent(ProgramInterface& prg, const base::Logger& logger,
                  std::shared_ptr<state::State> st) override {
    // The program outlives every agent and every task an agent starts.
    std::shared_ptr<ProgramInterface> program(&prg, [](ProgramInterface*) {});
    // The no-op deleter lends the caller's program without taking ownership. The agent also
    // receives vpn_, which StartVpn must have set first.
    agent_ = agent::NewAgent(std::move(program), logger, std::move(st), store_, vpn_, AgentSettings());
    StartLoop(logger, "agent", [a = agent_] { a->Run(); });
  }

  void StartWeb(ProgramInterface& prg, journal::Journal& journal, const base::Logger& logger,
                std::shared_ptr<state::State> st) override {
    std::shared_ptr<ProgramInterface> program(&prg, [](ProgramInterface*) {});
    // ConsoleAgent captures agent_ as it is now, so an agent started after this call is not the
    // one the console talks to.
    web_ = web::Server::New(std::move(program), std::move(st), store_, std::make_shared<ConsoleAgent>(agent_),
                            journal, logger);
    StartLoop(logger, "web console", [w = web_] { w->Run(); });
  }

  void StopAgent() override {
    // agent_ stays null until StartAgent runs, so stopping before then does nothing; StopVpn,
    // StopWeb, CloseStore and SendStatus follow the same rule.
    if (agent_) agent_->Stop();
  }

  void StopVpn() override {
    if (vpn_) vpn_->End();
  }

  void StopWeb() override {
    if (web_) web_->Stop();
  }

  void CloseStore() override {
    if (store_) store_->Close();
  }

  void SendStatus(const std::string& status) override {
    if (agent_) agent_->SendStatus(status);
  }

  base::Error RestartProcess() override { return orvidel::RestartProcess(); }
  base::Error CheckProgramStarts() override { return update::CheckProgramStarts(ExecutablePath()); }

  base::Result<update::UpdateFiles> DownloadUpdateFiles(const std::string& dir) override {
    // Without an agent there is no source for the files, so an error is returned instead of a
    // download.
    if (!agent_) return base::Error("no agent");
    base::Result<agent::Agent::UpdateFiles> f = agent_->DownloadUpdateFiles(dir);
    if (!f.ok()) return f.error();
    // Converts agent's result into update::UpdateFiles field by field: archive, then signature.
    return update::UpdateFiles{f->archive, f->signature};
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<vpn::VPNManager> vpn_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<web::Server> web_;
};

}  // namespace

// Each call gives a fresh set whose four parts are all empty until the start methods fill them.
std::unique_ptr<Components> NewComponents() {
  return std::make_unique<RealComponents>();
}

}  // namespace orvidel
