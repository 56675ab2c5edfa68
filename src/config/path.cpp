// The four directory lists. Only Initialize rebuilds them, but tasks of a component that a reload replaces
// may still look a file up meanwhile; each list is therefore published as an immutable snapshot, swapped
// whole under a small lock of its own.

#include "base/path.h"

#include <memory>
#include <mutex>

#include "config/internal.h"

namespace orvidel::config {

namespace {

struct Lists {
  std::mutex mu;
  std::shared_ptr<const PathList> config, data, log, program;
};

Lists& L() {
  static auto* lists = [] {
    auto* l = new Lists();
    l->config = l->data = l->log = l->program = std::make_shared<const PathList>();
    return l;
  }();
  return *lists;
}

std::shared_ptr<const PathList> Load(std::shared_ptr<const PathList> Lists::*which) {
  std::lock_guard g(L().mu);
  return L().*which;
}

void Store(std::shared_ptr<const PathList> Lists::*which, PathList list) {
  auto snapshot = std::make_shared<const PathList>(std::move(list));
  std::lock_guard g(L().mu);
  L().*which = std::move(snapshot);
}

// Adds the variable's value joined with the parts, when the variable is set and not empty. A relative
// value stays relative.
void AppendPathEnv(PathList& list, const char* variable, std::initializer_list<std::string_view> parts) {
  auto value = internal::Getenv(variable);
  if (!value || value->empty()) return;
  std::string joined = *value;
  for (std::string_view p : parts) joined = base::path::Join({joined, p});
  list.push_back(joined);
}

bool Superuser() {
  return internal::Inputs().euid() == 0;
}

// The three tiers: the setting itself (unchanged, a trailing slash kept), else a folder under InstallDir,
// else the platform's directories.
void Build(std::shared_ptr<const PathList> Lists::*which, const char* setting, const char* install_sub,
           void (*platform)(PathList&)) {
  PathList list;
  std::string dir = GetString(setting);
  std::string install;
  if (!dir.empty()) {
    list.push_back(dir);
  } else if (install = GetString("InstallDir"); !install.empty()) {
    list.push_back(base::path::Join({install, install_sub}));
  } else {
    platform(list);
  }
  Store(which, std::move(list));
}

void PlatformConfig(PathList& l) {
  if (Superuser()) l.push_back("/etc/kestrovan");
  AppendPathEnv(l, "XDG_CONFIG_HOME", {"kestrovan"});
  AppendPathEnv(l, "HOME", {".config", "kestrovan"});
}

void PlatformData(PathList& l) {
  if (Superuser()) l.push_back("/var/lib/kestrovan");
  AppendPathEnv(l, "XDG_DATA_HOME", {"kestrovan"});
  AppendPathEnv(l, "HOME", {".local", "share", "kestrovan"});
}

void PlatformLog(PathList& l) {
  if (Superuser()) l.push_back("/var/log/kestrovan");
  AppendPathEnv(l, "XDG_STATE_HOME", {"kestrovan"});
  AppendPathEnv(l, "HOME", {".local", "state", "kestrovan"});
}

void PlatformProgram(PathList& l) {
  if (!Superuser()) AppendPathEnv(l, "HOME", {"bin"});
  l.push_back("/usr/local/sbin");
  l.push_back("/usr/sbin");
}

}  // namespace

std::shared_ptr<const PathList> ConfigPaths() {
  return Load(&Lists::config);
}
std::shared_ptr<const PathList> DataPaths() {
  return Load(&Lists::data);
}
std::shared_ptr<const PathList> LogPaths() {
  return Load(&Lists::log);
}
std::shared_ptr<const PathList> ProgramPaths() {
  return Load(&Lists::program);
}

namespace internal {

void InitConfigPaths() {
  Build(&Lists::config, "ConfigDir", "config", &PlatformConfig);
}
void InitDataPaths() {
  Build(&Lists::data, "DataDir", "data", &PlatformData);
}
void InitLogPaths() {
  Build(&Lists::log, "LogDir", "log", &PlatformLog);
}
void InitProgramPaths() {
  Build(&Lists::program, "ProgramDir", "bin", &PlatformProgram);
}

void ResetPaths() {
  Store(&Lists::config, {});
  Store(&Lists::data, {});
  Store(&Lists::log, {});
  Store(&Lists::program, {});
}

void DebugPrintPaths() {
  if (!Debug()) return;
  DebugPrintln("InstallDir:");
  DebugPrintln("  " + GetString("InstallDir"));
  const std::pair<const char*, std::shared_ptr<const PathList>> lists[] = {
      {"ConfigPaths:", ConfigPaths()},
      {"DataPaths:", DataPaths()},
      {"LogPaths:", LogPaths()},
      {"ProgramPaths:", ProgramPaths()},
  };
  for (const auto& [label, list] : lists) {
    DebugPrintln(label);
    for (const auto& entry : *list) DebugPrintln("  " + entry);
  }
}

}  // namespace internal
}  // namespace orvidel::config
