#pragma once

// The settings of the agent and the VPN manager bound to the settings registry, as the program binds them
// (components.cpp), for the rigs that run over settings started afresh (support/settings.h). Header-only:
// only tests that link the settings include it.

#include <string>
#include <string_view>

#include "agent/settings.h"
#include "config/config.h"
#include "vpn/vpnmanager.h"

namespace orvidel::testing {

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

}  // namespace orvidel::testing
