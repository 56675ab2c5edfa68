#pragma once

// What the agent and the VPN manager read of the settings, bound to the settings registry here and nowhere
// else: the program wires its parts with it (components.cpp), and so do the test rigs that run over
// settings started afresh (tests/support/settings.h). Each getter reads the setting at its call, since the
// console changes settings while the parts run. Header-only, so that a test links only the modules it
// names.

#include <string>
#include <string_view>

#include "agent/settings.h"
#include "config/config.h"
#include "vpn/vpnmanager.h"

namespace orvidel {

inline agent::Settings AgentSettings() {
  agent::Settings s;
  s.ServerUrl = [] { return config::ServerUrl(); };
  s.SecCode = [] { return config::SecCode(); };
  s.SiteToken = [] { return config::SiteToken(); };
  s.ComputerName = [] { return config::ComputerName(); };
  s.Version = [] { return config::Version(); };
  s.SemVersion = [] { return config::SemVersion(); };
  return s;
}

inline vpn::Settings VpnSettings() {
  vpn::Settings s;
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

}  // namespace orvidel
