// The live log under load: the built agent while 1,000 requests a second are made to it (each one a line of
// the request log, so 1,000 lines a second reach every viewer), first without viewers and then with 20 (15
// that read everything, 5 that stop reading at once), in the same run. Reports the agent's resident memory
// second by second in both phases, the ratio of the two peaks, the growth over the second half of the
// viewers' phase, the share of the lines that each reading viewer received, and whether the stalled viewers
// were dropped. Targets: every reading viewer gets every line, every stalled viewer is either dropped or
// (when the kernel's buffers took all its frames) holds every line, and the memory stays flat (growth over
// the second half under 5 %).
//
//   bench_live_log --agent <orvidel> [--seconds 20] [--rate 1000]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/net_peers.h"
#include "support/support.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvidel::testing::DialLoopback;
using orvidel::testing::FreePort;
using orvidel::testing::ResidentKiB;
using orvidel::testing::WsPeer;

// Requests to /favicon.ico (answered 404 and logged) over a few kept-alive connections, paced to the rate,
// for the time; the number answered.
long Load(int port, int rate, std::chrono::seconds time) {
  constexpr int kConns = 4;
  std::atomic<long> answered{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now(), end = start + time;
  for (int c = 0; c < kConns; ++c) {
    threads.emplace_back([&, c] {
      int fd = DialLoopback(port);
      if (fd < 0) return;
      const std::string req =
          "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      const std::string tail = "404 page not found\n";
      const auto step = std::chrono::nanoseconds(1000000000LL * kConns / rate);
      auto next = start + step * c / kConns;
      std::string buf;
      char chunk[4096];
      while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += step;
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
        buf.clear();
        while (buf.size() < tail.size() || buf.compare(buf.size() - tail.size(), tail.size(), tail) != 0) {
          ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        ++answered;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return answered;
}

// Samples the agent's memory once a second while fn runs.
template <class F>
std::vector<long> Sampled(pid_t pid, F fn) {
  std::vector<long> samples;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      samples.push_back(ResidentKiB(pid));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  fn();
  done = true;
  sampler.join();
  samples.push_back(ResidentKiB(pid));
  return samples;
}

void Print(const char* name, const std::vector<long>& s) {
  std::printf("%-22s", name);
  for (long v : s) std::printf(" %ld", v / 1024);
  std::printf("  (MiB, one a second)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string agentPath;
  int seconds = 20, rate = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--agent") agentPath = argv[i + 1];
    if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (k == "--rate") rate = std::atoi(argv[i + 1]);
  }
  if (agentPath.empty()) {
    std::fprintf(stderr, "usage: bench_live_log --agent <orvidel> [--seconds 20] [--rate 1000]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("orvidel-bench-live-log-" + std::to_string(::getpid()));
  fs::create_directories(dir / "conf");
  const int port = FreePort(), refused = FreePort();
  {
    std::ofstream conf(dir / "conf/orvidel.conf");
    conf << "listen-port = " << port << "\nserver-url = \"http://127.0.0.1:" << refused
         << "\"\nsec-code = \"123456\"\n";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string c = (dir / "conf").string(), d = (dir / "data").string(), l = (dir / "log").string(),
                h = "HOME=" + dir.string();
    char* args[] = {
        agentPath.data(), const_cast<char*>("--config-dir"), c.data(), const_cast<char*>("--data-dir"),
        d.data(),         const_cast<char*>("--log-dir"),    l.data(), nullptr};
    char* env[] = {h.data(), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    ::execve(args[0], args, env);
    ::_exit(127);
  }
  int up = -1;
  for (int i = 0; i < 200 && up < 0; ++i) {
    std::this_thread::sleep_for(50ms);
    up = DialLoopback(port);
  }
  if (up < 0) {
    std::fprintf(stderr, "the agent never listened on %d\n", port);
    ::kill(pid, SIGKILL);
    return 1;
  }
  ::close(up);
  std::this_thread::sleep_for(1s);
  std::printf("agent %s, %d requests a second for %d s per phase\n", agentPath.c_str(), rate, seconds);

  long madeBase = 0;
  auto base = Sampled(pid, [&] { madeBase = Load(port, rate, std::chrono::seconds(seconds)); });
  Print("without viewers", base);

  constexpr int kReading = 15, kStalled = 5;
  std::vector<std::unique_ptr<WsPeer>> reading, stalled;
  for (int i = 0; i < kReading; ++i) reading.push_back(WsPeer::Dial(port, "/log/tail", "", nullptr));
  for (int i = 0; i < kStalled; ++i) stalled.push_back(WsPeer::Dial(port, "/log/tail", "", nullptr, 4096));
  std::vector<long> got(kReading, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int v = 0; v < kReading; ++v) {
    readers.emplace_back([&, v] {
      while (!stop) {
        auto f = reading[v]->Read(200ms);
        if (f && f->op == 1 && f->payload.find("GET /favicon.ico 404") != std::string::npos) ++got[v];
        if (f && f->op == 9) reading[v]->SendFrame(10, "");
      }
    });
  }
  long made = 0;
  auto viewers = Sampled(pid, [&] { made = Load(port, rate, std::chrono::seconds(seconds)); });
  Print("with 20 viewers", viewers);
  // Let the reading viewers take the last lines, then see which stalled ones the agent dropped.
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : readers) t.join();
  // A stalled viewer is either dropped once a frame cannot be written in time, or (when the kernel's
  // buffers took everything) holds every line unread.
  int dropped = 0, buffered = 0;
  for (auto& p : stalled) {
    long lines = 0;
    std::optional<orvidel::testing::WsFrame> f;
    while ((f = p->Read(2s))) {
      if (f->op == 1 && f->payload.find("GET /favicon.ico 404") != std::string::npos) ++lines;
    }
    if (p->closed()) {
      ++dropped;
    } else if (lines == made) {
      ++buffered;
    }
  }

  long minGot = *std::min_element(got.begin(), got.end()), maxGot = *std::max_element(got.begin(), got.end());
  long peakBase = *std::max_element(base.begin(), base.end());
  long peakViewers = *std::max_element(viewers.begin(), viewers.end());
  long half = viewers[viewers.size() / 2], last = viewers.back();
  std::printf("requests answered       %ld without viewers, %ld with (%.0f a second)\n", madeBase, made,
              static_cast<double>(made) / seconds);
  std::printf("lines per reading viewer %ld to %ld of %ld (%.1f %% to %.1f %%)\n", minGot, maxGot, made,
              100.0 * minGot / made, 100.0 * maxGot / made);
  std::printf("stalled viewers          %d dropped, %d holding every line in the kernel's buffers, of %d\n",
              dropped, buffered, kStalled);
  std::printf("peak memory             %ld KiB without viewers, %ld KiB with: ratio %.2f\n", peakBase,
              peakViewers, static_cast<double>(peakViewers) / peakBase);
  std::printf("second half growth      %ld -> %ld KiB: ratio %.3f\n", half, last,
              static_cast<double>(last) / half);

  // For bench/all.sh: measure, ours, peer, ratio, target.
  std::printf("ratio\tlive log, peak memory with 20 viewers\t%ld KiB\tnone %ld KiB\t%.2f\t-\n", peakViewers,
              peakBase, static_cast<double>(peakViewers) / peakBase);
  std::printf("ratio\tlive log, second half growth with viewers\t%ld KiB\tfirst half %ld KiB\t%.3f\t< 1.05\n",
              last, half, static_cast<double>(last) / half);

  reading.clear();
  stalled.clear();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  fs::remove_all(dir);
  bool ok = minGot == made && dropped + buffered == kStalled && static_cast<double>(last) / half < 1.05;
  std::printf("%s\n", ok ? "targets met" : "targets missed");
  return ok ? 0 : 1;
}
