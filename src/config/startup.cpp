// The process-wide values fixed at start, Initialize, Validate and Print.

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/columns.h"
#include "base/exit.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/panic.h"
#include "base/path.h"
#include "base/text.h"
#include "build_info.h"
#include "config/internal.h"
#include "util/maps.h"

namespace orvidel::config {

namespace {

// Written once while the process starts, before any other task exists; only read afterwards.
struct ProcessValues {
  internal::Hooks hooks;
  bool debug = true;
  std::string static_files = "direct";
  std::string version = "0.0.0";
  base::SemVer sem;
  std::string hostname;
  std::string os_name = "Linux";
};

ProcessValues& P() {
  static auto* p = new ProcessValues();
  return *p;
}

base::Result<std::string> SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error("hostname: " + base::ErrnoText(errno));
  return std::string(buf);
}

internal::Hooks SystemHooks(int argc, char** argv) {
  internal::Hooks h;
  for (int i = 0; i < argc; ++i) h.args.emplace_back(argv[i] ? argv[i] : "");
  h.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  h.euid = [] { return ::geteuid(); };
  h.hostname = &SystemHostname;
  return h;
}

}  // namespace

// ---- Process start ----------------------------------------------------------------------------------------

void ProcessStart(int argc, char** argv) {
  ProcessStart(argc, argv, build::kVersion);
}

void ProcessStart(int argc, char** argv, std::string_view version) {
  internal::StartProcess(SystemHooks(argc, argv), {build::kDebug, build::kStatic, std::string(version)});
}

bool Debug() {
  return P().debug;
}
const std::string& Static() {
  return P().static_files;
}
const std::string& Version() {
  return P().version;
}
const base::SemVer& SemVersion() {
  return P().sem;
}
const std::string& Hostname() {
  return P().hostname;
}
const std::string& OsName() {
  return P().os_name;
}
const std::vector<std::string>& Arguments() {
  return P().hooks.args;
}

void DebugPrintln(std::string_view line) {
  if (Debug()) base::StderrLog(line);
}

namespace internal {

const Hooks& Inputs() {
  return P().hooks;
}

std::optional<std::string> Getenv(const std::string& name) {
  if (!P().hooks.getenv) return std::nullopt;
  return P().hooks.getenv(name);
}

void Exit(int code) {
  if (P().hooks.exit) P().hooks.exit(code);
  base::ExitProcess(code);
}

bool ParseBuildVarBool(std::string_view text) {
  // Only an explicit false word turns debugging off: an unreadable value errs on the side of more output.
  auto b = base::ParseBool(text);
  return b.value_or(true);
}

std::string ParseBuildVarString(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

base::Result<VersionValues> ParseBuildVarVersion(std::string_view text) {
  std::string version = text.empty() ? "0.0.0" : std::string(text);
  auto sem = base::SemVer::Parse(version);
  if (!sem.ok()) return sem.error();
  return VersionValues{version, *sem};
}

std::vector<std::string>& Warnings() {
  static auto* w = new std::vector<std::string>();
  return *w;
}

void warn(std::string text) {
  Warnings().push_back(std::move(text));
}

void StartProcess(Hooks hooks, const BuildValues& build) {
  ProcessValues& p = P();
  p = ProcessValues();
  p.hooks = std::move(hooks);
  if (!p.hooks.euid) p.hooks.euid = [] { return ::geteuid(); };
  Warnings().clear();
  p.debug = ParseBuildVarBool(build.debug);
  p.static_files = ParseBuildVarString(build.static_files, "direct");
  auto version = ParseBuildVarVersion(build.version);
  if (!version.ok()) {
    std::string text = build.version.empty() ? "0.0.0" : build.version;
    base::StderrLog("Invalid VERSION " + text + ": " + version.error().message());
    Exit(1);
  }
  p.version = version->text;
  p.sem = version->sem;
  auto host = p.hooks.hostname ? p.hooks.hostname() : base::Result<std::string>(std::string());
  if (!host.ok()) {
    warn("Could not get hostname from OS:" + host.error().message());
  } else if (host->empty()) {
    warn("Could not get hostname from OS:<nil>");
  } else {
    p.hostname = *host;
  }
  p.os_name = "Linux";
  DebugPrintln(p.hostname + " Build Version " + p.sem.String() + " Debug(" + base::ToText(p.debug) +
               ") Static(" + p.static_files + ")");
}

// ---- Initialize -------------------------------------------------------------------------------------------

void InitDefaultConfig() {
  std::unique_lock lk(Mu());
  for (auto& [key, var] : Vars()) {
    if (var.DefaultValue.none()) base::Abort("No default value given for " + key);
    var.CurrentValue = var.DefaultValue;
    var.CurrentSource = Source::Default;
    var.Priority = kPriorityDefault;
  }
  if (!Hostname().empty()) {
    Var& name = get("ComputerName");
    name.DefaultValue = Value::Text(Hostname());
    set("ComputerName", name, Value::Text(Hostname()), Source::Default, kPriorityDefault);
  }
}

base::Error InitFilePath(const std::string& key, const PathList& list, const std::string& name, bool create,
                         int mode, bool absolute_result) {
  // The write lock is held across the file-system work, so nobody reads a half-resolved path.
  std::unique_lock lk(Mu());
  Var& var = get(key);
  if (var.CurrentValue.is_text() && !var.CurrentValue.text().empty()) {
    const std::string given = var.CurrentValue.text();
    base::Error failure;
    auto abs = base::path::Abs(given);
    if (!abs.ok()) {
      failure = base::Error("malformed path: " + given);
    } else if (PathExists(*abs)) {
      var.CurrentValue = Value::Text(*abs);
      return {};
    } else if (create) {
      failure = CreateNewFile(*abs, mode);
      if (!failure) {
        var.CurrentValue = Value::Text(*abs);
        return {};
      }
    } else {
      failure = base::Error("file does not exist: " + *abs);
    }
    warn((create ? "Could not find or create " : "Could not find ") + key + " (" +
         ToString(var.CurrentSource) + "): " + failure.message() + "; using default");
    var.CurrentValue = var.DefaultValue;
    var.CurrentSource = Source::Default;
    var.Priority = kPriorityDefault;
  }

  std::string found;
  if (create) {
    auto r = FindOrNewFile(list, name, mode);
    if (!r.ok()) {
      return base::Error("failed to find or create '" + name + "' in directories: " + base::Join(list, ", ") +
                         ": " + r.error().message());
    }
    found = *r;
  } else {
    FoundPath r = FindFile(list, name);
    if (!r.found) return {};
    found = r.path;
  }
  if (absolute_result) {
    // A relative directory gives a relative path, which the file reader would look up under the
    // directories a second time; the absolute form names the same file for reading and saving.
    if (auto abs = base::path::Abs(found); abs.ok()) found = *abs;
  }
  var.CurrentValue = Value::Text(found);
  if (var.CurrentSource == Source::Default) var.DefaultValue = var.CurrentValue;
  return {};
}

void RecordInitialConfig() {
  std::unique_lock lk(Mu());
  for (auto& [key, var] : Vars()) {
    var.InitialValue = var.CurrentValue;
    var.InitialSource = var.CurrentSource;
    var.InitialPriority = var.Priority;
  }
}

}  // namespace internal

InitResult Initialize() {
  using namespace internal;
  auto done = [](base::Error err) { return InitResult{std::move(err), Warnings()}; };
  InitDefaultConfig();
  InitConfigPaths();
  InitDataPaths();
  InitLogPaths();
  InitProgramPaths();
  if (base::Error err = InitCommandLineConfig()) return done(err);
  if (base::Error err = InitEnvConfig()) return done(err);
  InitConfigPaths();
  if (base::Error err = InitFilePath("ConfigFile", *ConfigPaths(), "orvidel.conf", true, 0600, true)) {
    return done(err);
  }
  if (base::Error err = InitFileConfig()) return done(err);
  InitDataPaths();
  InitLogPaths();
  InitProgramPaths();
  DebugPrintPaths();
  if (base::Error err = InitFilePath("LogFile", *LogPaths(), "orvidel.log", true, 0644)) return done(err);
  if (base::Error err = InitFilePath("StoreFile", *DataPaths(), "orvidel.db", true, 0600)) return done(err);
  if (base::Error err = InitFilePath("OpenvpnConfig", *DataPaths(), "orvidel.ovpn", true, 0600)) {
    return done(err);
  }
  if (base::Error err = InitFilePath("OpenvpnExecutable", *ProgramPaths(), "openvpn", false, 0)) {
    return done(err);
  }
  RecordInitialConfig();
  return done({});
}

// ---- Validate and Print -----------------------------------------------------------------------------------

namespace {

base::Error checkServerUrl(const std::string& url) {
  if (url.empty()) return base::Error("ServerUrl not set");
  if (url.size() < 4 || url.compare(0, 4, "http") != 0) {
    return base::Error("ServerUrl must start with http or https");
  }
  auto parsed = boost::urls::parse_uri_reference(url);
  // The parser ends a port at its first non-digit and reads the rest as a path ("h:abc/" has the empty
  // port and the path "abc/"): such a port is mistyped, and dialling refuses it too.
  const bool mistypedPort = parsed && parsed->has_port() && !parsed->encoded_path().empty() &&
                            parsed->encoded_path().front() != '/';
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty() || mistypedPort) {
    return base::Error("ServerUrl is not a valid URL: " + base::RedactURL(url));
  }
  return {};
}

// A TCP port; 0 as well where it means that none is set.
base::Error checkPort(const std::string& key, int64_t port, bool noneAllowed) {
  if ((port >= 1 && port <= 65535) || (noneAllowed && port == 0)) return {};
  return base::Error(key + " must be a port from 1 to 65535" + (noneAllowed ? ", or 0 for none" : "") +
                     ", not " + std::to_string(port));
}

// The settings that Validate checks, in the order of its failures.
const char* const kChecked[] = {"ServerUrl", "ListenPort", "OpenvpnPort"};

}  // namespace

base::Error ValidateServerUrl() {
  return checkServerUrl(ServerUrl());
}

base::Error CheckSetting(const std::string& key, const Value& value) {
  if (key == "ServerUrl" && value.is_text()) return checkServerUrl(value.text());
  if (key == "ListenPort" && value.is_int()) return checkPort(key, value.integer(), false);
  if (key == "OpenvpnPort" && value.is_int()) return checkPort(key, value.integer(), true);
  return {};
}

std::vector<base::Error> Validate() {
  std::vector<base::Error> failures;
  for (const char* key : kChecked) {
    if (base::Error err = CheckSetting(key, Get(key).CurrentValue)) {
      ResetToDefaultValue(key);
      failures.push_back(std::move(err));
    }
  }
  return failures;
}

void Print(base::Writer& out) {
  // The read lock is held through the write, so the table is one consistent picture; the log's writer
  // never calls back into the settings.
  std::shared_lock lk(internal::Mu());
  const auto& vars = internal::Vars();
  std::string rows;
  for (const auto& key : util::SortedKeys(vars)) {
    const Var& v = vars.at(key);
    if (!v.Visible) continue;
    // The table goes into the log: a password in the server's address is masked, and a control character
    // in any value is escaped, so that no value can break a row or forge a log line.
    std::string value = v.ObfuscatedValue();
    if (key == "ServerUrl") value = base::RedactURL(value);
    rows += "  " + key + ":\t" + base::EscapeControls(value) + "\t" + v.Type + "\t(" +
            ToString(v.CurrentSource) + ")\n";
  }
  // As with every log line, a failed write has nowhere to be reported but the log that failed.
  (void)out.Write(base::AlignColumns(rows, 1, ' '));
}

}  // namespace orvidel::config
