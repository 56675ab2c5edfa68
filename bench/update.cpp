// Checking and installing an update archive against the tools an operator would use by hand: `minisign
// -V` followed by `tar xzf` of the same archive into an empty directory, in the same run, alternating
// rounds; the medians are compared. Ours is the update as the program runs it, from its temporary
// directory to its removal, with the download replaced by hard links to the files. Since every installed
// file is synced to disk and tar syncs nothing, the same peer followed by a sync of the file system
// (`sync -f`) is measured too, for the price of durability on this disk. The peak resident memory of our
// update is measured in a child process of its own, against a child that does nothing: what the update
// costs the agent beyond its idle state.
//
//   bench_update --archive A.tar.gz --signature A.tar.gz.minisig --key <public key text> --version V
//                --dir D [--rounds N]
//
// bench/update.sh makes the archive (about 120 MiB) and runs this.
#include "update/update.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/semver.h"
#include "update/start_check.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_update: %s\n", msg.c_str());
  std::exit(1);
}

// Runs fn in a child process; its exit status and peak resident memory (KiB).
std::pair<int, long> InChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) ::_exit(fn());
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) Die("wait4 failed");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_maxrss};
}

int Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return InChild([&] {
           int devnull = ::open("/dev/null", O_WRONLY);
           ::dup2(devnull, 1);
           ::execvp(args[0], args.data());
           return 127;
         })
      .first;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Args {
  std::string archive, signature, key, version, dir;
  int rounds = 5;
};

// Our way, as the update runs it: the check, then the installation with its log lines (to /dev/null).
int Ours(const Args& a, const std::string& into) {
  namespace update = orvidel::update;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  orvidel::base::FdWriter out(devnull);
  orvidel::base::Logger logger(out);
  update::UpdateRun run;
  run.logger = &logger;
  run.offered = orvidel::base::SemVer::Parse(a.version).value();
  run.installDir = into;
  run.publicKey = a.key;
  run.tempRoot = a.dir;
  run.download = [&](const std::string& dir) -> orvidel::base::Result<update::UpdateFiles> {
    update::UpdateFiles f{dir + "/update.tar.gz", dir + "/update.tar.gz.minisig"};
    if (::link(a.archive.c_str(), f.archive.c_str()) != 0 ||
        ::link(a.signature.c_str(), f.signature.c_str()) != 0)
      return orvidel::base::Error(std::string("link: ") + std::strerror(errno));
    return f;
  };
  // The archive holds the program itself, so the check that the new program starts runs as it does in
  // the agent; it is part of what an update costs.
  run.checkStart = [&into] { return update::CheckProgramStarts(into + "/bin/orvidel"); };
  if (orvidel::base::Error err = update::downloadAndInstallUpdate(run)) {
    std::fprintf(stderr, "update: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) Die("missing value for " + k);
    std::string v = argv[++i];
    if (k == "--archive")
      a.archive = v;
    else if (k == "--signature")
      a.signature = v;
    else if (k == "--key")
      a.key = v;
    else if (k == "--version")
      a.version = v;
    else if (k == "--dir")
      a.dir = v;
    else if (k == "--rounds")
      a.rounds = std::atoi(v.c_str());
    else
      Die("unknown option " + k);
  }
  if (a.archive.empty() || a.signature.empty() || a.key.empty() || a.dir.empty() || a.rounds < 1 ||
      !orvidel::base::SemVer::Parse(a.version).ok())
    Die("usage: bench_update --archive A --signature S --key KEY --version V --dir D [--rounds N]");
  struct stat st;
  if (::stat(a.archive.c_str(), &st) != 0) Die("no archive " + a.archive);
  const double archiveMiB = static_cast<double>(st.st_size) / (1 << 20);

  std::vector<double> ours, peer, durable;
  long peakKiB = 0;
  for (int r = 0; r < a.rounds; ++r) {
    std::string o = a.dir + "/ours-" + std::to_string(r), p = a.dir + "/peer-" + std::to_string(r);
    ::mkdir(o.c_str(), 0755);
    ::mkdir(p.c_str(), 0755);
    // Both start from the same state of the page cache: the archive was just read by the other.
    auto t0 = Clock::now();
    auto [status, rss] = InChild([&] { return Ours(a, o); });
    auto t1 = Clock::now();
    if (status != 0) Die("our update failed");
    peakKiB = std::max(peakKiB, rss);
    if (Exec({"minisign", "-V", "-q", "-P", a.key, "-m", a.archive, "-x", a.signature}) != 0)
      Die("minisign -V failed");
    if (Exec({"tar", "xzf", a.archive, "-C", p}) != 0) Die("tar xzf failed");
    auto t2 = Clock::now();
    std::string d = a.dir + "/durable-" + std::to_string(r);
    ::mkdir(d.c_str(), 0755);
    auto t3 = Clock::now();
    if (Exec({"minisign", "-V", "-q", "-P", a.key, "-m", a.archive, "-x", a.signature}) != 0)
      Die("minisign -V failed");
    if (Exec({"tar", "xzf", a.archive, "-C", d}) != 0) Die("tar xzf failed");
    if (Exec({"sync", "-f", d}) != 0) Die("sync -f failed");
    auto t4 = Clock::now();
    durable.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  long idleKiB = InChild([] { return 0; }).second;

  double mo = Median(ours), mp = Median(peer), md = Median(durable);
  double growthMiB = static_cast<double>(peakKiB - idleKiB) / 1024;
  std::printf("archive                      %8.1f MiB\n", archiveMiB);
  std::printf("check + install (ours)       %8.1f ms (median of %d)\n", mo, a.rounds);
  std::printf("minisign -V + tar xzf (peer) %8.1f ms (median of %d)\n", mp, a.rounds);
  std::printf("time ratio ours/peer         %8.2f (target <= 1.5)\n", mo / mp);
  std::printf("peer + sync -f               %8.1f ms (median of %d)\n", md, a.rounds);
  std::printf("time ratio ours/(peer+sync)  %8.2f\n", mo / md);
  std::printf("peak resident memory         %8.1f MiB (%.1f MiB above an idle child, target <= 16)\n",
              static_cast<double>(peakKiB) / 1024, growthMiB);
  // For bench/all.sh: measure, ours, peer, ratio, target; a value without a peer: measure, ours, target,
  // whether it is met.
  std::printf("ratio\tupdate check + install\t%.1f ms\tminisign -V + tar xzf %.1f ms\t%.2f\t<= 1.5\n", mo, mp,
              mo / mp);
  std::printf(
      "ratio\tupdate check + install, synced\t%.1f ms\tminisign -V + tar xzf + sync -f %.1f ms\t%.2f\t-\n",
      mo, md, mo / md);
  std::printf("value\tupdate memory beyond the idle process\t%.1f MiB (archive %.0f MiB)\t<= 16 MiB\t%s\n",
              growthMiB, archiveMiB, growthMiB <= 16 ? "met" : "NOT met");
  return 0;
}
