#include <memory>

#include "agent/agent.h"
#include "base/spawn.h"
#include "process.h"
#include "program.h"
#include "store/store.h"
#include "vpn/vpnmanager.h"

namespace orvidel {

namespace {

// The real parts. Each replaced part stays alive while tasks that it started still hold it.
class RealComponents final : public Components {
 public:
  void OpenStore(const base::Logger& logger) override { store_ = store::Store::Open(logger); }

  void StartVpn(const base::Logger& logger, std::shared_ptr<state::State> st) override {
    vpn_ = vpn::NewVPNManager(logger, std::move(st), store_);
    base::Spawn([vpn = vpn_] { vpn->Run(); });
  }

  void StartAgent(ProgramInterface& prg, const base::Logger& logger,
                  std::shared_ptr<state::State> st) override {
    // The program outlives every agent and every task an agent starts.
    std::shared_ptr<ProgramInterface> program(&prg, [](ProgramInterface*) {});
    agent_ = agent::NewAgent(std::move(program), logger, std::move(st), store_, vpn_);
    base::Spawn([a = agent_] { a->Run(); });
  }

  void StartWeb(ProgramInterface&, journal::Journal&, const base::Logger&,
                std::shared_ptr<state::State>) override {}

  void StopAgent() override {
    if (agent_) agent_->Stop();
  }

  void StopVpn() override {
    if (vpn_) vpn_->End();
  }

  void StopWeb() override {}

  void CloseStore() override {
    if (store_) store_->Close();
  }

  void SendStatus(const std::string& status) override {
    if (agent_) agent_->SendStatus(status);
  }

  base::Error RestartProcess() override { return orvidel::RestartProcess(); }

  update::UpdateFiles DownloadUpdateFiles(const std::string& dir) override {
    if (!agent_) return {{}, {}, base::Error("no agent")};
    agent::Agent::UpdateFiles f = agent_->DownloadUpdateFiles(dir);
    return {f.archive, f.signature, f.err};
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<vpn::VPNManager> vpn_;
  std::shared_ptr<agent::Agent> agent_;
};

}  // namespace

std::unique_ptr<Components> NewComponents() { return std::make_unique<RealComponents>(); }

}  // namespace orvidel
