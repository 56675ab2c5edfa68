#include <memory>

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

  void StartAgent(ProgramInterface&, const base::Logger&, std::shared_ptr<state::State>) override {}

  void StartWeb(ProgramInterface&, journal::Journal&, const base::Logger&,
                std::shared_ptr<state::State>) override {}

  void StopAgent() override {}

  void StopVpn() override {
    if (vpn_) vpn_->End();
  }

  void StopWeb() override {}

  void CloseStore() override {
    if (store_) store_->Close();
  }

  void SendStatus(const std::string&) override {}

  base::Error RestartProcess() override { return orvidel::RestartProcess(); }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<vpn::VPNManager> vpn_;
};

}  // namespace

std::unique_ptr<Components> NewComponents() { return std::make_unique<RealComponents>(); }

}  // namespace orvidel
