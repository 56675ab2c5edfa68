// The console's log page reads the last 100 lines of a log file that may have grown large. TailFile reads
// from the end, so its cost must not grow with the file: compared with GNU tail (which seeks as well) and
// with reading the whole file forwards, on files of growing size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "util/file.h"

// Handed to posix_spawnp, so tail runs with this process's environment.
extern char** environ;

namespace {

// Builds each size's file once, then returns the cached path for every later benchmark of that
// size. Whole lines are written until at least the given number of MiB is reached, so the last
// line may take the file just past that size.
const std::string& LogFile(int64_t megabytes) {
  static std::map<int64_t, std::string> files;
  auto it = files.find(megabytes);
  if (it != files.end()) return it->second;
  std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/orvidel-bench-" +
                     std::to_string(::getpid()) + "-" + std::to_string(megabytes) + ".log";
  std::ofstream out(path, std::ios::binary);
  const std::string line =
      "2026/01/02 15:04:05 [vpn] >BYTECOUNT:123456,654321 some more text to fill a line\n";
  for (int64_t written = 0; written < megabytes * 1024 * 1024; written += static_cast<int64_t>(line.size())) {
    out << line;
  }
  return files[megabytes] = path;
}

void BM_TailFile(benchmark::State& state) {
  const std::string& path = LogFile(state.range(0));
  for (auto _ : state) {
    auto lines = orvidel::util::TailFile(path, 100);
    // A result of any length other than 100 lines marks the benchmark as failed.
    if (!lines.ok() || lines->size() != 100) state.SkipWithError("TailFile failed");
    benchmark::DoNotOptimize(lines);
  }
}

void BM_GnuTail(benchmark::State& state) {
  const std::string& path = LogFile(state.range(0));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string tail = "tail", n = "-n", count = "100";
  char* argv[] = {tail.data(), n.data(), count.data(), const_cast<char*>(path.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "tail", &fa, nullptr, argv, environ) != 0) state.SkipWithError("no tail");
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_ReadWholeFile(benchmark::State& state) {
  const std::string& path = LogFile(state.range(0));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> last;
    std::string line;
    while (std::getline(in, line)) {
      last.push_back(line);
      // Keeps a sliding window of the last 100 lines, so the work still grows with the length of
      // the file.
      if (last.size() > 100) last.erase(last.begin());
    }
    benchmark::DoNotOptimize(last);
  }
}

}  // namespace

// Benchmark names become "BM_TailFile/1", "BM_TailFile/64" and so on, which PrintRatios looks up
// by name.
BENCHMARK(BM_TailFile)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GnuTail)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeFile)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the ratios of TailFile against its peers for each file size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Records each run's adjusted real time, in the microseconds set on the benchmarks, under its
    // full name.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    for (const char* size : {"1", "64"}) {
      auto get = [&](const std::string& name) {
        auto it = times_.find(name + "/" + size);
        return it == times_.end() ? 0.0 : it->second;
      };
      double ours = get("BM_TailFile"), tail = get("BM_GnuTail"), whole = get("BM_ReadWholeFile");
      // Sizes whose TailFile time was not recorded, for example because a filter skipped them,
      // print no ratios.
      if (ours <= 0) continue;
      std::printf("%s MiB: TailFile / GNU tail = %.3f, TailFile / whole-file read = %.4f\n", size,
                  ours / tail, ours / whole);
      // For bench/all.sh: measure, ours, peer, ratio, target.
      std::printf("ratio\tlog tail, %s MiB file\t%.1f us\tGNU tail %.1f us\t%.3f\t-\n", size, ours, tail,
                  ours / tail);
      std::printf("ratio\tlog tail, %s MiB file\t%.1f us\twhole-file read %.1f us\t%.4f\t-\n", size, ours,
                  whole, ours / whole);
    }
  }

 private:
  std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  // Calling LogFile here creates a size's file if no benchmark made it, so both files are removed
  // either way.
  for (int64_t mb : {1, 64}) std::remove(LogFile(mb).c_str());
  return 0;
}
