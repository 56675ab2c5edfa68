#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/semver.h"
#include "state/state.h"
#include "web/render.h"

namespace orvidel::web {

// What the status page shows, each value read on its own at the moment of the request.
struct StatusInputs {
  std::string hostname;
  std::string osName;
  base::SemVer version;
  bool debug = false;
  bool agentConnected = false;
  std::string serverUrl;
  state::VPNState vpn;
  int64_t computerId = 0;
  std::string computerName;  // the name the server sent, else the configured one
  std::optional<base::SemVer> serverVersion;
  bool updatePossible = false;
  std::optional<base::SemVer> updateVersion;  // the version the server offers
};

// The status page's view model: the values as texts, and the flags and classes that the logic-free template
// needs (which cards and rows show, which parts are marked "disconnected").
View statusView(const StatusInputs& in);

// The body of /api/status: {"program_status":"<name>","update_error":"<text>"}, compact, without a line
// break, invalid UTF-8 replaced.
std::string apiStatusJson(state::ProgramStatus status, const base::Error& updateError);

}  // namespace orvidel::web
