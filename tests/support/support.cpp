#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_info.h"

extern char** environ;

namespace orvidel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvidel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: tests make read-only directories on purpose.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& contents, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("short write to " + path);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Everything the child needs is built before the fork: the calling test may run other threads (servers
  // on loopback), and one of them may hold the allocator's lock at the fork, which the child would then wait
  // for forever. After the fork only plain system calls run.
  std::vector<std::string> envs;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) envs.push_back(k + "=" + v);
  }
  std::vector<char*> args, ev;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  char** const childEnv = opts.env ? ev.data() : environ;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opts.umask) ::umask(static_cast<mode_t>(*opts.umask));
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    // The search for a bare name follows the child's own PATH, as the shell's would.
    environ = childEnv;
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!opts.input.empty()) {
    (void)!::write(in[1], opts.input.data(), opts.input.size());
  }
  ::close(in[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
        if (k <= 0) {
          (i == 0 ? out_open : err_open) = false;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
        }
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string NativeProgramPath() {
  return std::string(ORVIDEL_BINARY_DIR) + "/orvidel";
}

std::string ProgramPath() {
  static const std::string path = [] {
    const char* named = std::getenv("ORVIDEL_PROGRAM");
    if (!named || !*named) return NativeProgramPath();
    return std::filesystem::absolute(named).lexically_normal().string();
  }();
  if (path != NativeProgramPath() && !Exists(path))
    ADD_FAILURE() << "ORVIDEL_PROGRAM names " << path << ", which is missing";
  return path;
}

std::string ProgramArch() {
  // e_machine, the 16-bit field at offset 18 of the ELF header (both ELF classes), little-endian here.
  std::string head(20, '\0');
  std::ifstream in(ProgramPath(), std::ios::binary);
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return "unknown";
  if (head.rfind("\177ELF", 0) != 0) return "unknown";
  switch (static_cast<unsigned char>(head[18]) | static_cast<unsigned char>(head[19]) << 8) {
    case 3:
      return "386";
    case 62:
      return "amd64";
    case 183:
      return "arm64";
    default:
      return "unknown";
  }
}

namespace {

// What the program under test says of itself when asked for its version: the version on standard output,
// and whether standard error holds a debug build's line.
struct SelfReport {
  std::string version;
  bool debug = false;
};

const SelfReport& AskProgram() {
  static const SelfReport report = [] {
    SelfReport s;
    RunResult r = Run({ProgramPath(), "--version"});
    const std::string prefix = "Kestrovan Agent ";
    if (r.status != 0 || r.out.rfind(prefix, 0) != 0 || r.out.back() != '\n') {
      ADD_FAILURE() << ProgramPath() << " --version: status " << r.status << ", " << r.out << r.err;
      s.version = "?";
      return s;
    }
    s.version = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
    static const std::regex build(
        R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .* Build Version \S+ Debug\(true\) )");
    s.debug = std::regex_search(r.err, build);
    return s;
  }();
  return report;
}

}  // namespace

std::string ProgramVersion() {
  if (ProgramPath() == NativeProgramPath()) return *build::kVersion ? build::kVersion : "0.0.0";
  return AskProgram().version;
}

bool ProgramDebug() {
  return AskProgram().debug;
}

std::string NextProgramPath() {
  return std::filesystem::path(ProgramPath()).replace_filename("orvidel_next").string();
}

std::string UpdateSigningKey() {
  const char* named = std::getenv("ORVIDEL_UPDATE_KEY");
  if (!named || !*named) return UpdateFixture("test.key");
  return std::filesystem::absolute(named).lexically_normal().string();
}

bool ProgramTrustsSigningKey() {
  // Empty when the program carries the key; else why not.
  static const std::string refusal = []() -> std::string {
    const std::string key = UpdateSigningKey();
    if (!Exists(key)) return key + " is missing";
    if (key.size() < 4 || key.substr(key.size() - 4) != ".key") return key + " is not named <name>.key";
    const std::string pub = key.substr(0, key.size() - 4) + ".pub";
    if (!Exists(pub)) return "its public key " + pub + " is missing";
    // A minisign public key file: an untrusted comment, then the key's line of 56 characters of base64.
    std::istringstream lines(ReadFile(pub));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    if (line.size() != 56) return pub + " is not a minisign public key";
    if (!Exists(ProgramPath()) || ReadFile(ProgramPath()).find(line) == std::string::npos)
      return ProgramPath() + " does not carry the public key of " + pub;
    return "";
  }();
  const char* named = std::getenv("ORVIDEL_UPDATE_KEY");
  if (!refusal.empty() && named && *named)
    ADD_FAILURE() << "ORVIDEL_UPDATE_KEY names the key that signs updates for the program under test, but "
                  << refusal << " (scripts/test.sh builds the deliverable with its key)";
  return refusal.empty();
}

namespace {

// Whether the kernel runs the program through another executable, as seen: the program is started traced,
// so that the kernel stops it right after its execve, and /proc/<pid>/exe then names what the kernel runs,
// the program or the emulator. Nothing when that cannot be seen (no tracing allowed, an exec that fails).
std::optional<bool> EmulatedAsSeen() {
  struct stat program;
  std::string path = ProgramPath();
  if (::stat(path.c_str(), &program) != 0) return std::nullopt;
  // Everything the child needs is made before the fork: after it only plain system calls run.
  char version[] = "--version";
  char* argv[] = {path.data(), version, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return std::nullopt;
  std::optional<bool> seen;
  if (WIFSTOPPED(st)) {
    struct stat exe;
    if (WSTOPSIG(st) == SIGTRAP && ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) == 0)
      seen = exe.st_dev != program.st_dev || exe.st_ino != program.st_ino;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) == pid && !WIFEXITED(st) && !WIFSIGNALED(st)) {
    }
  }
  return seen;
}

}  // namespace

bool ProgramEmulated() {
  static const bool emulated = [] {
    if (std::optional<bool> seen = EmulatedAsSeen()) return *seen;
    // Where tracing is not allowed: the binfmt_misc entries that the kernel would ask for the program.
    std::ifstream in(ProgramPath(), std::ios::binary);
    std::string head(128, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    auto bytes = [](const std::string& hex) {
      std::string out;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      return out;
    };
    // binfmt_misc switched off as a whole ("disabled" in its status file) lets the kernel run the program
    // itself, whatever entries it holds.
    std::ifstream status("/proc/sys/fs/binfmt_misc/status");
    std::string state;
    if (std::getline(status, state) && state != "enabled") return false;
    std::error_code ec;
    // Each entry: "enabled", "interpreter …", "flags: …", "offset N", "magic HEX" and "mask HEX"; the kernel
    // asks these before its own formats.
    for (const auto& e : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
      const std::string name = e.path().filename();
      if (name == "register" || name == "status") continue;
      std::ifstream f(e.path());
      std::string line, magic, mask;
      bool enabled = false;
      std::size_t offset = 0;
      while (std::getline(f, line)) {
        if (line == "enabled") enabled = true;
        if (line.rfind("offset ", 0) == 0) offset = std::stoul(line.substr(7));
        if (line.rfind("magic ", 0) == 0) magic = bytes(line.substr(6));
        if (line.rfind("mask ", 0) == 0) mask = bytes(line.substr(5));
      }
      if (!enabled || magic.empty() || offset + magic.size() > head.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < magic.size() && match; ++i) {
        char m = i < mask.size() ? mask[i] : '\xff';
        match = ((head[offset + i] ^ magic[i]) & m) == 0;
      }
      if (match) return true;
    }
    return false;
  }();
  return emulated;
}

std::string SourceDir() {
  return ORVIDEL_SOURCE_DIR;
}
std::string UpdateFixture(const std::string& name) {
  return SourceDir() + "/tests/fixtures/update/" + name;
}

int ThreadCount() {
  static const bool warm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warm;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

namespace {
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}
}  // namespace

PeakResident::PeakResident() {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  start_ = StatusKiB("VmRSS");
}

long PeakResident::GrowthKiB() const {
  return StatusKiB("VmHWM") - start_;
}

bool HaveCommand(const std::string& name) {
  return Run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}).status == 0;
}

}  // namespace orvidel::testing
