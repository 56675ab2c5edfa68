// The JavaScript Phoenix client holding the agent's channel, as the peer of the idle benchmark: it joins
// with the agent's parameters, asks what the agent asks after a join, and then only beats.
const { Socket } = require("phoenix");
const WebSocket = require("ws");

const socket = new Socket(process.env.PHX_URL, {
  transport: WebSocket,
  params: { token: process.env.PHX_TOKEN },
  heartbeatIntervalMs: Number(process.env.PHX_HEARTBEAT_MS),
});
socket.connect();
const channel = socket.channel("agent:control", {
  agent: "Kestrovan Agent",
  has_remote_reload: "true",
  has_remote_restart: "true",
  version: "1.1.0",
  status: "Running",
});
channel.join().receive("ok", () => {
  channel.push("can_update", false);
  channel.push("get_vpn_config", { client_type: "linux" });
});
