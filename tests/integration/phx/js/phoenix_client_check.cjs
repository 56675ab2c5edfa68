// Runs the JavaScript Phoenix client against our test Phoenix server, to check that the server speaks
// what a real client expects. PHX_URL is the endpoint ("ws://127.0.0.1:<port>/agent"). The C++ side sends
// "reload" once it sees "ready", and "phx_close" once it sees "got_reload" (whose reply may then be lost
// with the closed channel, so it is not awaited).
const test = require("node:test");
const assert = require("node:assert");
const { Socket } = require("phoenix");
const WebSocket = require("ws");

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("timed out: " + what)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function pushReply(channel, event, payload) {
  return new Promise((resolve, reject) => {
    channel
      .push(event, payload)
      .receive("ok", (resp) => resolve(resp))
      .receive("error", (resp) => reject(new Error(event + " error " + JSON.stringify(resp))))
      .receive("timeout", () => reject(new Error(event + " timeout")));
  });
}

test("the JavaScript client joins, pushes, beats and follows events", async () => {
  const errors = [];
  const socket = new Socket(process.env.PHX_URL, {
    transport: WebSocket,
    params: { token: "a.b.c" },
    heartbeatIntervalMs: 100,
  });
  socket.onError((e) => errors.push(String(e && e.message ? e.message : e)));
  socket.connect();
  try {
    await run(socket, errors);
  } finally {
    socket.disconnect();
  }
});

async function run(socket, errors) {

  const params = {
    agent: "Kestrovan Agent",
    has_remote_reload: "true",
    has_remote_restart: "true",
    version: "1.1.0",
    status: "Running",
  };
  const channel = socket.channel("agent:control", params);
  const reload = new Promise((resolve) => channel.on("reload", resolve));
  const closed = new Promise((resolve) => channel.onClose(resolve));

  const joined = await withTimeout(
    new Promise((resolve, reject) => {
      channel
        .join()
        .receive("ok", resolve)
        .receive("error", (r) => reject(new Error("join error " + JSON.stringify(r))))
        .receive("timeout", () => reject(new Error("join timeout")));
    }),
    10000,
    "join",
  );
  assert.strictEqual(joined.id, 7);
  assert.strictEqual(joined.name, "host-1");

  const config = await withTimeout(pushReply(channel, "get_vpn_config", { client_type: "linux" }), 10000, "config");
  assert.strictEqual(config, "client\nremote 127.0.0.1 1194\n");

  // Several heartbeats go out and are answered; an unanswered one would drop the connection.
  await new Promise((resolve) => setTimeout(resolve, 450));
  assert.ok(socket.isConnected(), "still connected after heartbeats");

  await withTimeout(pushReply(channel, "ready", {}), 10000, "ready");
  await withTimeout(reload, 10000, "reload event");
  channel.push("got_reload", {}, 200);
  await withTimeout(closed, 10000, "channel close");
  assert.deepStrictEqual(errors, []);
}
