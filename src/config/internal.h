#pragma once

// What the files of the settings module share among themselves and with their tests. Nothing outside
// src/config and its tests includes this header.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace orvidel::config::internal {

// ---- The inputs of the process ------------------------------------------------------------------------

// Everything the settings read from outside the process, so that tests can stand in for the real process.
struct Hooks {
  std::vector<std::string> args;  // the first is the program path as invoked
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<uid_t()> euid;
  std::function<base::Result<std::string>()> hostname;
  // Ends the process; a test's version may throw instead. Must not return.
  std::function<void(int)> exit;
};
const Hooks& Inputs();
std::optional<std::string> Getenv(const std::string& name);
[[noreturn]] void Exit(int code);

// The build values, as the CMake build records them.
struct BuildValues {
  std::string debug, static_files, version;
};

// Works out the process-wide values from the inputs (the body of ProcessStart).
void StartProcess(Hooks hooks, const BuildValues& build);

bool ParseBuildVarBool(std::string_view text);
std::string ParseBuildVarString(std::string_view text, std::string_view fallback);
struct VersionValues {
  std::string text;
  base::SemVer sem;
};
base::Result<VersionValues> ParseBuildVarVersion(std::string_view text);

// ---- The registry -----------------------------------------------------------------------------------------

// The one lock over every record's fields. The map itself never changes shape after it is built.
std::shared_mutex& Mu();
std::map<std::string, Var>& Vars();
// The 22 records as the process starts with them (no values yet).
std::map<std::string, Var> MakeVars();
// Both need the caller to hold Mu(); an absent key aborts with "Unknown config key: %s".
Var& get(const std::string& key);
void set(const std::string& key, Var& var, const Value& value, Source source, int priority);

// The start-up warnings: only Initialize (and the process start) changes the list, without the registry's
// lock.
std::vector<std::string>& Warnings();
void warn(std::string text);

// ---- The tables -------------------------------------------------------------------------------------------

inline constexpr const char* kExampleServerUrl = "https://kestrovan.example.com/";

struct EnvRow {
  std::string configKey;
  std::string type;  // "string" or "int"
};
const std::map<std::string, EnvRow>& EnvVars();

// The settings that the configuration file carries, in the order they are applied.
struct FileField {
  const char* setting;
  const char* key;
  bool integer;
};
const std::vector<FileField>& FileFields();

// ---- Command line -----------------------------------------------------------------------------------------

enum class OptKind { kFlag, kText, kInt };
struct Option {
  std::vector<std::string> names;
  OptKind kind;
  const char* setting;  // nullptr for the version flag
};
const std::vector<Option>& Options();

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string line;           // the error line, for kError
  std::vector<Value> values;  // one per option row, for kOk
};
// Parses the arguments after the program name with the rules of the Go flag package.
ParseOutcome ParseArgs(const std::vector<std::string>& args);

// The help text, showing the given directory lists.
std::string HelpText(const std::string& program, const PathList& config, const PathList& data,
                     const PathList& log, const PathList& program_dirs);
std::string EnvUsage();

// Forgets the parsed command line, so the next Initialize parses again.
void ResetCommandLine();

base::Error InitCommandLineConfig();
base::Error InitEnvConfig();

// ---- Directory lists --------------------------------------------------------------------------------------

void InitConfigPaths();
void InitDataPaths();
void InitLogPaths();
void InitProgramPaths();
void ResetPaths();
void DebugPrintPaths();

// ---- File operations --------------------------------------------------------------------------------------

struct FoundPath {
  std::string path;
  bool found = false;
};
FoundPath FindFile(const PathList& list, const std::string& name);
// NewFile, FindOrNewFile and WriteFile give the path of the file created, found or written.
base::Result<std::string> NewFile(const PathList& list, const std::string& name, int mode);
base::Result<std::string> FindOrNewFile(const PathList& list, const std::string& name, int mode);
struct FileText {
  std::string path;
  std::string contents;
};
// The largest configuration file read; a larger one is refused with "config file too large".
inline constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;
// The whole of a regular file; a FIFO, a device or another kind that is not a regular file is refused
// without waiting for it ("read <path>: not a regular file"), a directory with "read <path>: is a
// directory".
base::Result<std::string> ReadConfigBytes(const std::string& path);
base::Result<FileText> ReadFile(const PathList& list, const std::string& name);
base::Result<std::string> WriteFile(const PathList& list, const std::string& name, std::string_view contents,
                                    int mode);
base::Result<FileText> ReadConfigFile(const std::string& name);
// Replaces the file atomically (see WriteFileAtomic); the target is chosen as WriteFile chooses it.
base::Result<std::string> WriteConfigFile(const std::string& name, std::string_view contents, int mode);

// Creates a directory with every missing ancestor; the failure reads "mkdir <dir>: <reason>".
base::Error MkdirAll(const std::string& dir, int mode);
// Creates an empty file that must not exist yet, with its parent directories.
base::Error CreateNewFile(const std::string& path, int mode);
// Replaces a file's contents through a temporary file in the same directory that is synced and renamed
// over it, so that a crash leaves the old file or the new one, never a mix. A symbolic link is followed and
// stays a link; an existing file keeps its mode, a new one gets `mode` reduced by the umask.
base::Error WriteFileAtomic(const std::string& path, std::string_view contents, int mode);

// ---- Configuration file -----------------------------------------------------------------------------------

// The file's values, one per FileFields() entry; the empty text and 0 mean "not set".
using AgentConfig = std::vector<Value>;
base::Result<AgentConfig> DecodeAgentConfig(std::string_view document, std::string_view path);
// The TOML form the save writes: one "key = value" line per entry, in the map's (byte) order.
std::string EncodeToml(const std::map<std::string, Value>& values);
// Whether a key of the file names the given (lower-case ASCII) file key, under Unicode simple case folding.
bool KeyFoldEquals(std::string_view key, std::string_view file_key);
base::Error InitFileConfig();

// ---- Start-up ---------------------------------------------------------------------------------------------

void InitDefaultConfig();
base::Error InitFilePath(const std::string& key, const PathList& list, const std::string& name, bool create,
                         int mode, bool absolute_result = false);
void RecordInitialConfig();

}  // namespace orvidel::config::internal
