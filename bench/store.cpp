// The store's own operations against the Go engine of the same file format, on the same machine, in the
// same directory, in the same run: the latency of a commit (SetAgentToken, two data syncs each) and the
// throughput of reads (GetAgentToken). Rounds alternate between the two; the medians are compared.
//
//   bench_store --peer <kvpeer binary> [--dir <directory>] [--commits N] [--reads N] [--rounds N]
//
// bench/store.sh builds both and runs this.
#include "store/store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace {

// Swallows every write, so the logger the store is opened with prints nothing while it is being
// timed.
class Discard : public orvidel::base::Writer {
 public:
  orvidel::base::Error Write(std::string_view) override { return {}; }
};

// The mean cost of one operation in a run, in nanoseconds; Theirs treats a zero as a value the
// peer never reported.
struct Sample {
  double commitNs = 0;
  double readNs = 0;
};

// Any failure ends the whole run with status 1, so no table is printed from partial rounds.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_store: %s\n", msg.c_str());
  std::exit(1);
}

// Wraps the text in single quotes for the shell popen starts, writing each quote inside as '\'' so
// that it ends the quoting, adds a literal quote and reopens: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each round removes the file first, so every round starts from a new file. One SetAgentToken runs
// before the clock starts, so every timed commit replaces a token that is already stored.
Sample Ours(const std::string& path, int commits, int reads) {
  ::unlink(path.c_str());
  Discard discard;
  orvidel::base::Logger logger(discard);
  orvidel::store::Store::OpenError f;
  // On failure the store fills f, and f.Line(path) gives the message Die prints.
  auto s = orvidel::store::Store::OpenFile(path, logger, std::chrono::seconds(1), &f);
  if (!s) Die(f.Line(path));
  // A token of the usual shape: three parts, about 200 bytes.
  std::string token = "eyJhbGciOiJIUzI1NiJ9." + std::string(120, 'p') + "." + std::string(43, 's');
  if (auto err = s->SetAgentToken(token)) Die(err.message());
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  for (int i = 0; i < commits; i++) {
    // Cycles the first byte through a to z, so consecutive commits store different values of the
    // same length.
    token[0] = static_cast<char>('a' + i % 26);
    if (auto err = s->SetAgentToken(token)) Die(err.message());
  }
  Sample out;
  out.commitNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / commits;
  start = Clock::now();
  for (int i = 0; i < reads; i++) {
    // Every read returns the last token committed, which has the same size as the starting one, so
    // any other size aborts the run.
    if (s->GetAgentToken().size() != token.size()) Die("wrong token");
  }
  out.readNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reads;
  s->Close();
  return out;
}

// Runs the peer as "<peer> bench <path> <commits> <reads>" and reads its output for lines
// "commit_ns X" and "read_ns X", ignoring any other line. A non-zero exit status or a value left
// at zero aborts the run.
Sample Theirs(const std::string& peer, const std::string& path, int commits, int reads) {
  ::unlink(path.c_str());
  const std::string cmd = ShellQuote(peer) + " bench " + ShellQuote(path) + " " + std::to_string(commits) +
                          " " + std::to_string(reads);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) Die("cannot run the peer");
  Sample out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    double v = 0;
    if (std::sscanf(line, "commit_ns %lf", &v) == 1) out.commitNs = v;
    if (std::sscanf(line, "read_ns %lf", &v) == 1) out.readNs = v;
  }
  if (::pclose(p) != 0 || out.commitNs == 0 || out.readNs == 0) Die("the peer failed: " + cmd);
  return out;
}

// Sorts a copy. An odd count takes the middle value, an even one the mean of the two middle
// values: {4, 1, 3, 2} sorts to 1 2 3 4 and gives 2.5. main requires at least one round, so the
// vector is never empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Picks the unit by size: 2,500,000 ns prints as "2.500 ms", 4,200 ns as "4.200 us" and 850 ns as
// "850.0 ns".
std::string Span(double ns) {
  char buf[64];
  if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.3f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.3f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  }
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer, dir = "/tmp";
  int commits = 200, reads = 200000, rounds = 5;
  // Options come in name and value pairs. An unknown name aborts, and a final name with no value
  // after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--peer") {
      peer = v;
    } else if (a == "--dir") {
      dir = v;
    } else if (a == "--commits") {
      commits = std::atoi(v.c_str());
    } else if (a == "--reads") {
      reads = std::atoi(v.c_str());
    } else if (a == "--rounds") {
      rounds = std::atoi(v.c_str());
    } else {
      Die("unknown option " + a);
    }
  }
  if (peer.empty() || commits <= 0 || reads <= 0 || rounds <= 0) {
    Die("usage: bench_store --peer <kvpeer> [--dir D] [--commits N] [--reads N] [--rounds N]");
  }
  const std::string oursPath = dir + "/bench-orvidel.db", theirsPath = dir + "/bench-peer.db";
  std::vector<double> oc, orr, tc, tr;
  // Both engines run in every round on the same directory, the peer first, and the rounds' figures
  // are reduced to medians below.
  for (int r = 0; r < rounds; r++) {
    const Sample t = Theirs(peer, theirsPath, commits, reads);
    const Sample o = Ours(oursPath, commits, reads);
    tc.push_back(t.commitNs);
    tr.push_back(t.readNs);
    oc.push_back(o.commitNs);
    orr.push_back(o.readNs);
    std::printf("round %d: commit %s / %s, read %s / %s (orvidel / peer)\n", r + 1, Span(o.commitNs).c_str(),
                Span(t.commitNs).c_str(), Span(o.readNs).c_str(), Span(t.readNs).c_str());
  }
  ::unlink(oursPath.c_str());
  ::unlink(theirsPath.c_str());
  // Both ratios are ours over the peer's time per operation, so a value below 1 means the store is
  // faster.
  const double commitRatio = Median(oc) / Median(tc), readRatio = Median(orr) / Median(tr);
  std::printf("\n%-22s %14s %14s %8s %8s\n", "operation (median)", "orvidel", "peer (Go)", "ratio", "target");
  std::printf("%-22s %14s %14s %8.2f %8s\n", "commit: SetAgentToken", Span(Median(oc)).c_str(),
              Span(Median(tc)).c_str(), commitRatio, "<= 1.10");
  std::printf("%-22s %14s %14s %8.2f %8s\n", "read: GetAgentToken", Span(Median(orr)).c_str(),
              Span(Median(tr)).c_str(), readRatio, "<= 1.00");
  // For bench/all.sh: measure, ours, peer, ratio, target.
  std::printf("ratio\tstore commit (SetAgentToken)\t%s\tGo engine %s\t%.2f\t<= 1.10\n",
              Span(Median(oc)).c_str(), Span(Median(tc)).c_str(), commitRatio);
  std::printf("ratio\tstore read (GetAgentToken)\t%s\tGo engine %s\t%.2f\t<= 1.00\n",
              Span(Median(orr)).c_str(), Span(Median(tr)).c_str(), readRatio);
  return 0;
}
