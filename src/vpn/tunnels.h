#pragma once

#include <string>

#include "base/error.h"

// Tunnel adapters are made and removed by the operating system's OpenVPN on Linux; the actions exist so
// that the command line behaves the same everywhere, and fail with "nothing to do for linux".
namespace orvidel::vpn {

base::Error MakeTunnels();
base::Error MakeTunnel(const std::string& type);
base::Error RemoveTunnels();

}  // namespace orvidel::vpn
