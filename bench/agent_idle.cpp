// The idle cost of a connected agent beside the JavaScript Phoenix client holding the same channel, both
// against the test Phoenix server on loopback in the same run.
//
// An idle connection costs per heartbeat and per unit of time. In one window, one agent and one client beat
// at a shrunken interval while another pair does not beat at all; the quiet pair gives the cost of time,
// the difference the cost of a heartbeat, and both are scaled to 10 minutes at the real 30 s interval (20
// heartbeats and 600 s). CPU time is read from /proc; resident memory at the end of the window.
//
//   bench_agent_idle [--interval-ms 100] [--heartbeats 300] --node-script <cjs>   (NODE_PATH names phoenix,
//   ws) bench_agent_idle --agent <server> <token> <interval-ms> <dir>                  (the agent's own
//   process)
//
// The idle cost of a built executable on its own, as it runs at a customer's: it gets its token from the
// test server with a security code, joins the channel, serves its console on loopback and beats at the
// real interval; after it has settled, its resident memory and its CPU time over the window (scaled to 10
// minutes) are compared with the deliverable's targets (under 8 MB, under 0.1 s). A runner (such as
// qemu-i386-static, where the kernel runs no 32-bit programs) is put in front of it when given; its
// figures then include the runner's own.
//
//   bench_agent_idle --executable <path> [--runner <path>] [--window-s 60] [--label <text>]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/log.h"
#include "bound_settings.h"
#include "config/config.h"
#include "program_interface.h"
#include "state/state.h"
#include "store/store.h"
#include "support/net_peers.h"
#include "support/phx_server.h"
#include "support/support.h"
#include "vpn/vpnmanager.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvidel::testing::PhxServer;

constexpr const char* kToken = "h.bench.abcdefghijklmnopqrstuvwxyz0123456789";

// ---- The agent's process
// ------------------------------------------------------------------------------------

class IdleProgram : public orvidel::ProgramInterface {
 public:
  orvidel::base::Error Reload() override { return {}; }
  orvidel::base::Error Restart() override { return {}; }
  orvidel::base::Error Update() override { return orvidel::base::Error("update not possible"); }
  std::pair<bool, std::optional<orvidel::base::SemVer>> UpdatePossible() override {
    return {false, std::nullopt};
  }
};

int RunAgent(const std::string& server, const std::string& token, int intervalMs, const std::string& dir) {
  namespace config = orvidel::config;
  std::vector<std::string> args = {"orvidel", "--config-dir", dir,   "--data-dir", dir, "--log-dir",
                                   dir,       "--server-url", server};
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
  if (orvidel::base::Error err = store->SetAgentToken(token)) {
    std::cerr << "store: " << err.message() << "\n";
    return 1;
  }
  auto vpn = orvidel::vpn::NewVPNManager(logger, state, store, orvidel::VpnSettings());
  std::thread([vpn] { vpn->Run(); }).detach();
  orvidel::agent::Options o;
  o.heartbeatInterval = std::chrono::milliseconds(intervalMs);
  auto agent = orvidel::agent::NewAgent(std::make_shared<IdleProgram>(), logger, state, store, vpn,
                                        orvidel::AgentSettings(), o);
  agent->Run();  // until the driver kills the process
  return 0;
}

// ---- The driver
// ------------------------------------------------------------------------------------------------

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

// The time on a CPU of every thread the process has now, in nanoseconds: finer than the clock ticks of
// /proc/<pid>/stat. The threads of both idle peers live through the whole window. Less than zero when the
// kernel does not tell.
double ThreadCpuMs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(e.path() / "schedstat");
    double run = 0;
    if (!(f >> run)) return -1;
    ns += run;
  }
  return ec ? -1 : ns / 1e6;
}

// User and system time from /proc/<pid>/stat, in clock ticks (usually 10 ms).
double TickCpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> v;
  for (std::string f; fields >> f;) v.push_back(f);
  // v[0] is the state (field 3 of the line), so utime and stime (fields 14 and 15) are v[11] and v[12].
  if (v.size() < 13) return 0;
  return (std::stod(v[11]) + std::stod(v[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Sample Read(pid_t pid) {
  Sample s;
  s.cpuMs = ThreadCpuMs(pid);
  if (s.cpuMs < 0) s.cpuMs = TickCpuMs(pid);
  s.rssKb = orvidel::testing::ResidentKiB(pid);
  return s;
}

bool Joined(PhxServer& server, int index) {
  auto c = server.WaitConnection(index, 30s);
  return c && c->WaitEvent("phx_join", 30s).has_value();
}

struct Peer {
  std::string name;
  pid_t pid = -1;
  int conn = -1;
  Sample start, end;
  double cpu() const { return end.cpuMs - start.cpuMs; }
};

int Drive(int intervalMs, int heartbeats, const std::string& script) {
  PhxServer server;
  server.SetHttpHandler([](const orvidel::testing::PhxHttpRequest&) {
    return orvidel::testing::PhxHttpAnswer{200, {{"Content-Type", "application/json"}}, R"({"status":"ok"})"};
  });
  char tmpl[] = "/tmp/orvidel-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/agent";

  // Two pairs of peers for one window: one beating at the shrunken interval, one not beating at all, so
  // that the cost of a heartbeat and the cost of mere time apart can both be scaled to the real interval.
  const int quietMs = 3600 * 1000;
  std::vector<Peer> peers;
  auto add = [&](const std::string& name, bool agent, int interval, const std::string& sub) {
    Peer p;
    p.name = name;
    p.conn = static_cast<int>(peers.size());
    std::filesystem::create_directories(dir + "/" + sub);
    p.pid =
        agent ? Start({exe, "--agent", server.Address(""), kToken, std::to_string(interval), dir + "/" + sub},
                      {})
              : Start({"node", script}, {"PHX_URL=" + url, std::string("PHX_TOKEN=") + kToken,
                                         "PHX_HEARTBEAT_MS=" + std::to_string(interval)});
    peers.push_back(p);
    return Joined(server, p.conn);
  };
  bool ok = add("orvidel agent", true, intervalMs, "a") &&
            add("phoenix client (node)", false, intervalMs, "n") &&
            add("agent, quiet", true, quietMs, "aq") && add("node, quiet", false, quietMs, "nq");
  auto end = [&] {
    for (const auto& p : peers) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  };
  if (!ok) {
    std::cerr << peers.back().name << " did not join (for node: is NODE_PATH set?)\n";
    end();
    return 1;
  }
  // Every peer settles after its start-up before the window opens.
  std::this_thread::sleep_for(500ms);
  for (auto& p : peers) p.start = Read(p.pid);
  const double windowS = intervalMs * static_cast<double>(heartbeats) / 1000.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(intervalMs) * heartbeats));
  for (auto& p : peers) p.end = Read(p.pid);
  std::vector<int> beats;
  for (const auto& p : peers) {
    int k = 0;
    for (const auto& f : server.WaitConnection(p.conn)->Frames()) k += f.decoded && f.event == "heartbeat";
    beats.push_back(k);
  }
  end();

  // 10 minutes at the real 30 s interval: 20 heartbeats and 600 s of time.
  std::printf(
      "window %.0f s; heartbeats %d ms apart on one connection of each peer (%d and %d in all), none on "
      "the other\n",
      windowS, intervalMs, beats[0], beats[1]);
  std::printf("%-22s %10s %16s %14s %20s\n", "peer", "RSS (kB)", "ms / heartbeat", "ms / minute",
              "ms / 10 min at 30 s");
  double tenMin[2];
  for (int i = 0; i < 2; ++i) {
    const Peer& busy = peers[i];
    const Peer& quiet = peers[i + 2];
    double perSecond = quiet.cpu() / windowS;
    double perBeat = std::max(0.0, (busy.cpu() - quiet.cpu()) / heartbeats);
    tenMin[i] = 20 * perBeat + 600 * perSecond;
    std::printf("%-22s %10ld %16.3f %14.3f %20.1f\n", busy.name.c_str(), busy.end.rssKb, perBeat,
                perSecond * 60, tenMin[i]);
  }
  double rss = static_cast<double>(peers[0].end.rssKb) / static_cast<double>(peers[1].end.rssKb);
  double cpu = tenMin[1] > 0 ? tenMin[0] / tenMin[1] : 0;
  std::printf("%-22s %10.3f %16s %14s %20.3f\n", "ratio agent / node", rss, "", "", cpu);
  std::printf("target (at most a tenth of both): %s\n", rss <= 0.1 && cpu <= 0.1 ? "met" : "NOT met");
  // For bench/all.sh: measure, ours, peer, ratio, target.
  std::printf("ratio\tidle connection, resident memory\t%ld kB\tnode phoenix client %ld kB\t%.3f\t<= 0.1\n",
              peers[0].end.rssKb, peers[1].end.rssKb, rss);
  std::printf("ratio\tidle connection, CPU per 10 min\t%.1f ms\tnode phoenix client %.1f ms\t%.3f\t<= 0.1\n",
              tenMin[0], tenMin[1], cpu);
  return 0;
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int Executable(const std::string& exe, const std::string& runner, int windowS, const std::string& label) {
  PhxServer server;
  server.SetHttpHandler([](const orvidel::testing::PhxHttpRequest& r) {
    const std::string body = r.target.find("/api/agent/token") != std::string::npos
                                 ? nlohmann::json{{"token", kToken}}.dump()
                                 : std::string(R"({"status":"ok"})");
    return orvidel::testing::PhxHttpAnswer{200, {{"Content-Type", "application/json"}}, body};
  });
  char tmpl[] = "/tmp/orvidel-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* d : {"conf", "data", "log", "bin", "home"})
    std::filesystem::create_directories(dir + "/" + d);
  const int port = orvidel::testing::FreePort();
  std::vector<std::string> argv;
  if (!runner.empty()) argv.push_back(runner);
  for (const std::string& a :
       {exe, std::string("--config-dir"), dir + "/conf", std::string("--data-dir"), dir + "/data",
        std::string("--log-dir"), dir + "/log", std::string("--program-dir"), dir + "/bin",
        std::string("--listen-port"), std::to_string(port), std::string("--server-url"), server.Address(""),
        std::string("--sec-code"), std::string("123456")})
    argv.push_back(a);
  const pid_t pid = Start(argv, {"HOME=" + dir + "/home"});
  auto end = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  // An emulated start takes longer.
  bool up = Joined(server, 0);
  for (int i = 0; up && i < 300 && !Listening(port); ++i) std::this_thread::sleep_for(100ms);
  if (!up || !Listening(port)) {
    std::cerr << exe << (up ? " does not serve its console" : " did not join the channel") << "\n";
    end();
    return 1;
  }
  // Start-up is over, the first heartbeat gone.
  std::this_thread::sleep_for(5s);
  const Sample start = Read(pid);
  std::this_thread::sleep_for(std::chrono::seconds(windowS));
  const Sample stop = Read(pid);
  end();

  const double rssMB = static_cast<double>(stop.rssKb) * 1024 / 1e6;
  const double cpuS = (stop.cpuMs - start.cpuMs) / 1000 * 600 / windowS;
  const std::string under =
      runner.empty() ? "" : " (under " + std::filesystem::path(runner).filename().string() + ")";
  std::printf("%s%s: connected, console on 127.0.0.1:%d, window %d s\n", exe.c_str(), under.c_str(), port,
              windowS);
  std::printf("resident memory %ld kB (%.2f MB, target under 8 MB)\n", stop.rssKb, rssMB);
  std::printf("CPU %.1f ms in the window, %.3f s per 10 minutes (target under 0.1 s)\n",
              stop.cpuMs - start.cpuMs, cpuS);
  // For bench/all.sh: a value without a peer: measure, ours, target, whether it is met.
  std::printf("value\t%s, idle resident memory\t%.2f MB%s\t< 8 MB\t%s\n", label.c_str(), rssMB, under.c_str(),
              rssMB < 8 ? "met" : "NOT met");
  std::printf("value\t%s, idle CPU per 10 min\t%.3f s%s\t< 0.1 s\t%s\n", label.c_str(), cpuS, under.c_str(),
              cpuS < 0.1 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--agent")
    return RunAgent(args[1], args[2], std::stoi(args[3]), args[4]);
  int interval = 100, heartbeats = 300, windowS = 60;
  std::string script, exe, runner, label = "executable";
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--interval-ms") interval = std::stoi(args[i + 1]);
    if (args[i] == "--heartbeats") heartbeats = std::stoi(args[i + 1]);
    if (args[i] == "--node-script") script = args[i + 1];
    if (args[i] == "--executable") exe = args[i + 1];
    if (args[i] == "--runner") runner = args[i + 1];
    if (args[i] == "--window-s") windowS = std::stoi(args[i + 1]);
    if (args[i] == "--label") label = args[i + 1];
  }
  if (!exe.empty()) return Executable(exe, runner, windowS, label);
  if (script.empty()) {
    std::cerr
        << "usage: bench_agent_idle [--interval-ms N] [--heartbeats N] --node-script <file.cjs>\n"
           "       bench_agent_idle --executable <path> [--runner <path>] [--window-s N] [--label <text>]\n";
    return 2;
  }
  return Drive(interval, heartbeats, script);
}
