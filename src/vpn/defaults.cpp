// What the program runs the manager with. Kept apart so that tests which bring their own settings link
// without the settings registry.
#include "vpn/vpnmanager.h"

namespace orvidel::vpn {

Settings ConfigSettings() {
  Settings s;
  s.OpenvpnExecutable = [] { return config::OpenvpnExecutable(); };
  s.OpenvpnConfig = [] { return config::OpenvpnConfig(); };
  s.OpenvpnHost = [] { return config::OpenvpnHost(); };
  s.OpenvpnPort = [] { return config::OpenvpnPort(); };
  s.FindOrNewDataFile = [](const std::string& name, int mode) {
    return config::FindOrNewDataFile(name, mode);
  };
  s.WriteDataFile = [](const std::string& name, std::string_view contents, int mode) {
    return config::WriteDataFile(name, contents, mode);
  };
  return s;
}

Options DefaultOptions() {
  Options o;
  o.settings = ConfigSettings();
  o.clock = base::Clock::System();
  o.management.clock = o.clock;
  return o;
}

std::shared_ptr<VPNManager> NewVPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
                                          std::shared_ptr<store::Store> store) {
  return NewVPNManager(logger, std::move(state), std::move(store), DefaultOptions());
}

}  // namespace orvidel::vpn
