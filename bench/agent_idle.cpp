// The idle cost of a connected agent beside the JavaScript Phoenix client holding the same channel, both
// against the test Phoenix server on loopback in the same run.
//
// Heartbeats are what an idle connection does, so the run shrinks their interval and counts heartbeats: a
// window of N heartbeats at the shrunken interval costs what N heartbeats cost at the real 30 s, and 20 of
// them are 10 minutes. CPU time (user + system, from /proc) over the window is scaled to 20 heartbeats;
// resident memory is read at the end of the window.
//
//   bench_agent_idle [--interval-ms 100] [--heartbeats 300] --node-script <cjs>   (NODE_PATH names phoenix, ws)
//   bench_agent_idle --agent <server> <token> <interval-ms> <dir>                  (the agent's own process)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/log.h"
#include "config/config.h"
#include "program_interface.h"
#include "state/state.h"
#include "store/store.h"
#include "support/phx_server.h"
#include "vpn/vpnmanager.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvidel::testing::PhxServer;

constexpr const char* kToken = "h.bench.abcdefghijklmnopqrstuvwxyz0123456789";

// ---- The agent's process ------------------------------------------------------------------------------------

class IdleProgram : public orvidel::ProgramInterface {
 public:
  orvidel::base::Error Reload() override { return {}; }
  orvidel::base::Error Restart() override { return {}; }
  orvidel::base::Error Update() override { return orvidel::base::Error("update not possible"); }
  std::pair<bool, std::optional<orvidel::base::SemVer>> UpdatePossible() override { return {false, std::nullopt}; }
};

int RunAgent(const std::string& server, const std::string& token, int intervalMs, const std::string& dir) {
  namespace config = orvidel::config;
  std::vector<std::string> args = {"orvidel",    "--config-dir", dir, "--data-dir", dir,
                                   "--log-dir",  dir,            "--server-url", server};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  config::ProcessStart(static_cast<int>(args.size()), argv.data());
  auto init = config::Initialize();
  if (init.err) {
    std::cerr << "settings: " << init.err.message() << "\n";
    return 1;
  }
  static orvidel::base::FdWriter out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  orvidel::base::Logger logger(out);
  auto state = std::make_shared<orvidel::state::State>("bench");
  state->SetProgramStatus(orvidel::state::ProgramStatus::Running);
  auto store = orvidel::store::Store::OpenOrExit(config::StoreFile(), logger);
  store->SetAgentToken(token);
  auto vpn = orvidel::vpn::NewVPNManager(logger, state, store);
  std::thread([vpn] { vpn->Run(); }).detach();
  orvidel::agent::Options o;
  o.heartbeatInterval = std::chrono::milliseconds(intervalMs);
  auto agent = orvidel::agent::NewAgent(std::make_shared<IdleProgram>(), logger, state, store, vpn, o);
  agent->Run();  // until the driver kills the process
  return 0;
}

// ---- The driver ------------------------------------------------------------------------------------------------

pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

struct Sample {
  double cpuMs = 0;  // user + system
  long rssKb = 0;
};

Sample Read(pid_t pid) {
  Sample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // After the name: state is field 3, utime 14 and stime 15 of the whole line.
  if (v.size() > 13) s.cpuMs = (std::stod(v[11]) + std::stod(v[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
  return s;
}

bool Joined(PhxServer& server, int index) {
  auto c = server.WaitConnection(index, 30s);
  return c && c->WaitEvent("phx_join", 30s).has_value();
}

int Drive(int intervalMs, int heartbeats, const std::string& script) {
  PhxServer server;
  server.SetHttpHandler([](const orvidel::testing::PhxHttpRequest&) {
    return orvidel::testing::PhxHttpAnswer{200, {{"Content-Type", "application/json"}}, R"({"status":"ok"})"};
  });
  char tmpl[] = "/tmp/orvidel-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;

  pid_t agent = Start({exe, "--agent", server.Address(""), kToken, std::to_string(intervalMs), dir}, {});
  if (!Joined(server, 0)) {
    std::cerr << "the agent did not join\n";
    ::kill(agent, SIGKILL);
    return 1;
  }
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/agent";
  pid_t node = Start({"node", script}, {"PHX_URL=" + url, std::string("PHX_TOKEN=") + kToken,
                                        "PHX_HEARTBEAT_MS=" + std::to_string(intervalMs)});
  if (!Joined(server, 1)) {
    std::cerr << "the JavaScript client did not join (is NODE_PATH set?)\n";
    ::kill(agent, SIGKILL);
    ::kill(node, SIGKILL);
    return 1;
  }
  // Both settle after their start-up before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs * 3));
  Sample a0 = Read(agent), n0 = Read(node);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(intervalMs) * heartbeats));
  Sample a1 = Read(agent), n1 = Read(node);
  auto beats = [&](int index) {
    int k = 0;
    for (const auto& f : server.WaitConnection(index)->Frames()) k += f.decoded && f.event == "heartbeat";
    return k;
  };
  int agentBeats = beats(0), nodeBeats = beats(1);
  ::kill(agent, SIGKILL);
  ::kill(node, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ::waitpid(node, nullptr, 0);
  std::filesystem::remove_all(dir);

  double scale = 20.0 / heartbeats;  // 20 heartbeats at the real 30 s are 10 minutes
  double agentCpu = (a1.cpuMs - a0.cpuMs) * scale, nodeCpu = (n1.cpuMs - n0.cpuMs) * scale;
  std::printf("window: %d heartbeats %d ms apart (%d and %d seen in all), scaled to 20 heartbeats = 10 minutes\n",
              heartbeats, intervalMs, agentBeats, nodeBeats);
  std::printf("%-22s %12s %22s\n", "peer", "RSS (kB)", "CPU (ms / 10 min)");
  std::printf("%-22s %12ld %22.1f\n", "orvidel agent", a1.rssKb, agentCpu);
  std::printf("%-22s %12ld %22.1f\n", "phoenix client (node)", n1.rssKb, nodeCpu);
  std::printf("%-22s %12.3f %22.3f\n", "ratio agent / node", static_cast<double>(a1.rssKb) / static_cast<double>(n1.rssKb),
              nodeCpu > 0 ? agentCpu / nodeCpu : 0.0);
  bool ok = a1.rssKb * 10 <= n1.rssKb && agentCpu * 10 <= nodeCpu;
  std::printf("target (at most a tenth of both): %s\n", ok ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--agent") return RunAgent(args[1], args[2], std::stoi(args[3]), args[4]);
  int interval = 100, heartbeats = 300;
  std::string script;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--interval-ms") interval = std::stoi(args[i + 1]);
    if (args[i] == "--heartbeats") heartbeats = std::stoi(args[i + 1]);
    if (args[i] == "--node-script") script = args[i + 1];
  }
  if (script.empty()) {
    std::cerr << "usage: bench_agent_idle [--interval-ms N] [--heartbeats N] --node-script <file.cjs>\n";
    return 2;
  }
  return Drive(interval, heartbeats, script);
}
