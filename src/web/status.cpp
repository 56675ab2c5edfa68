/*
 * Builds the status page's view model and the /api/status JSON body, and makes the two Server
 * handlers that serve them. The page handler reads every input again at each request from the
 * configuration and the shared state, gathers them into StatusInputs and renders the "status" page
 * with statusView's result. statusView turns raw values into texts, flags and class suffixes, so
 * the template needs no logic of its own. The API handler only serialises the program status and
 * the last update error.
 */
#include "web/status.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "web/server.h"

namespace orvidel::web {

View statusView(const StatusInputs& in) {
  const state::VPNState& v = in.vpn;
  // An offer counts when it differs from the own version, older ones included; build parts do not count.
  bool updateAvailable = in.updateVersion && !in.updateVersion->Equal(in.version);

  // "Connected" wins; otherwise the state and its description joined by a space, e.g.
  // "RECONNECTING tls-error"; with no state at all the text stays "Unknown".
  std::string vpnStateText = "Unknown";
  if (v.Connected) {
    vpnStateText = "Connected";
  } else if (!v.State.empty()) {
    vpnStateText = v.State + " " + v.Description;
  }

  View view;
  view.Set("Hostname", in.hostname);
  view.Set("OsName", in.osName);
  view.Set("Version", in.version.String());
  view.Flag("Debug", in.debug);
  view.Flag("AgentConnected", in.agentConnected);
  view.Set("ServerUrl", in.serverUrl);
  view.Set("ComputerID", in.computerId);
  view.Set("ComputerName", in.computerName);
  // An absent server version is set as an empty text, so the template always finds the key.
  view.Set("ServerVersion", in.serverVersion ? in.serverVersion->String() : "");
  view.Flag("UpdatePossible", in.updatePossible);
  view.Flag("UpdateAvailable", updateAvailable);
  view.Set("UpdateVersion", in.updateVersion ? in.updateVersion->String() : "");

  View vpn;
  vpn.Flag("Running", v.Running);
  vpn.Flag("Connected", v.Connected);
  vpn.Set("StateText", vpnStateText);
  vpn.Set("AdapterIp", v.AdapterIp);
  vpn.Set("RemoteIp", v.RemoteIp);
  vpn.Set("RemotePort", v.RemotePort);
  vpn.Set("BytesIn", humanBytes(v.BytesIn));
  vpn.Set("BytesOut", humanBytes(v.BytesOut));
  // Traffic rows show only while the tunnel process runs and is connected.
  vpn.Flag("ShowTraffic", v.Running && v.Connected);
  view.Set("VpnState", vpn);

  // The classes of the remote side: the container is down only when neither connection is up.
  view.Set("RemoteClass", !in.agentConnected && !v.Connected ? " disconnected" : "");
  // The leading space lets the value follow another class name directly, e.g. "card" plus "
  // disconnected".
  view.Set("ServerClass", in.agentConnected ? "" : " disconnected");
  view.Set("VpnServerClass", v.Running && v.Connected ? "" : " disconnected");
  return view;
}

std::string apiStatusJson(state::ProgramStatus status, const base::Error& updateError) {
  nlohmann::ordered_json j;
  j["program_status"] = state::ToString(status);
  // A null Error gives an empty string, so the key is always present.
  j["update_error"] = updateError ? updateError.message() : std::string();
  // Indent -1 makes the output compact; ensure_ascii false keeps non-ASCII as UTF-8; the replace
  // handler substitutes invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Handler Server::status() const {
  // The page is built once, when the handler is made, and captured by value; only the inputs are
  // read per request.
  Page page(ctx_->pages, "status");
  return [ctx = ctx_, page](ResponseWriter& w, Request& r) {
    auto [possible, offered] = ctx->prg->UpdatePossible();
    StatusInputs in;
    in.hostname = config::Hostname();
    in.osName = config::OsName();
    in.version = config::SemVersion();
    in.debug = config::Debug();
    in.agentConnected = ctx->state->AgentConnected();
    in.serverUrl = config::ServerUrl();
    in.vpn = ctx->state->GetVpnState();
    in.computerId = ctx->state->ComputerId();
    in.computerName = ctx->state->ComputerName();
    in.serverVersion = ctx->state->ServerVersion();
    in.updatePossible = possible;
    in.updateVersion = offered;
    page.Render(w, r, statusView(in));
  };
}

Handler Server::apiStatus() const {
  return [ctx = ctx_](ResponseWriter& w, Request&) {
    std::string body = apiStatusJson(ctx->state->GetProgramStatus(), ctx->state->UpdateError());
    w.Header().set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace orvidel::web
