#include "agent/agent.h"

// The VPN decision: after each join the agent asks the server for the current OpenVPN configuration, writes
// it, and has OpenVPN started when it does not run, or restarted when it runs and the configuration changed.
namespace orvidel::agent {

void Agent::requestVpnConfig() {
  logger_.Print("[agent] Requesting current OpenVPN config");
  // The outcome handlers hold the agent, so `this` outlives the reply. A refusal is logged by push; the next
  // join asks again.
  (void)push(
      "get_vpn_config", Json{{"client_type", "linux"}},
      {"[agent] Could not push get_vpn_config: ", nullptr,
       "[agent] Error getting current OpenVPN config: ", "[agent] Timeout getting current OpenVPN config: "},
      [this](const std::string& outcome, const Json& r) {
        if (outcome == "ok") onGetVpnConfig(r);
      });
}

void Agent::onGetVpnConfig(const Json& response) {
  if (!response.is_string()) {
    logger_.Print("[agent] Invalid get_vpn_config payload");
    return;
  }
  if (!vpn_) return;
  base::Result<bool> written = vpn_->UpdateConfig(response.get<std::string>());
  if (!written.ok()) logger_.Print("[agent] Error updating VPN config: " + written.error().message());
  bool changed = written.value_or(false);
  bool started = vpn_->IsStarted();
  logger_.Print(changed ? "[agent] Updated VPN config" : "[agent] VPN config unchanged");
  // Both wait only until the VPN manager's loop takes them (or has ended).
  if (changed && started) {
    vpn_->Restart();
  } else if (!started) {
    vpn_->Start();
  }
}

}  // namespace orvidel::agent
