// What the program runs the manager with, apart from the settings, which it binds itself.
#include "vpn/vpnmanager.h"

namespace orvidel::vpn {

Options DefaultOptions(Settings settings) {
  Options o;
  o.settings = std::move(settings);
  o.clock = base::Clock::System();
  o.management.clock = o.clock;
  return o;
}

std::shared_ptr<VPNManager> NewVPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
                                          std::shared_ptr<store::Store> store, Settings settings) {
  return NewVPNManager(logger, std::move(state), std::move(store), DefaultOptions(std::move(settings)));
}

}  // namespace orvidel::vpn
