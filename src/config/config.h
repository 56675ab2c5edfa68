#pragma once

// The settings registry and everything around it: the 22 settings with their sources and priorities, the
// process-wide values fixed at start, start-up (Initialize), validation, printing, the configuration file
// and the directory lists with their file operations. Other folders include only this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/semver.h"

namespace orvidel::config {

// ---- Process-wide values, fixed when the process starts -------------------------------------------------

// Records the command line and works out the build values and the host name. Called once at the top of
// main, before any task exists; a VERSION that is no semantic version ends the process here.
void ProcessStart(int argc, char** argv);
// The same with the version text given instead of the build's VERSION (an entry built for tests).
void ProcessStart(int argc, char** argv, std::string_view version);

bool Debug();
const std::string& Static();
const std::string& Version();
const base::SemVer& SemVersion();
const std::string& Hostname();
const std::string& OsName();
// The process's arguments as recorded by ProcessStart (the first is the program path as invoked).
const std::vector<std::string>& Arguments();

// One line to standard error with date and time, only when Debug is true.
void DebugPrintln(std::string_view line);

// ---- Values, sources, records -----------------------------------------------------------------------------

// A setting value: none, text, 64-bit integer or boolean. Made only through the named factories, so a
// string literal can never silently become a boolean.
class Value {
 public:
  Value() = default;
  static Value Text(std::string s) { return Value(std::move(s)); }
  static Value Int(int64_t i) { return Value(i); }
  static Value Bool(bool b) { return Value(b); }

  bool none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // The kind word: "string", "int64", "bool", or "" for none.
  std::string Kind() const;
  // Abort (quietly) when the value is of another kind.
  const std::string& text() const;
  int64_t integer() const;
  bool boolean() const;
  // The zero value of its kind (empty text, 0, false).
  bool IsZero() const;
  // The plain text form: a text unchanged, an integer in decimal, a boolean "true"/"false".
  std::string String() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  std::variant<std::monostate, std::string, int64_t, bool> v_;
};

enum class Source : int {
  Undefined = 0,
  Default = 1,
  Runtime = 2,
  CommandLine = 3,
  Environment = 4,
  ConfigFile = 5,
  WindowsRegistry = 6,
  WindowsGroupPolicy = 7,
};
// "Undefined", "Default", "Runtime", "Command Line", "Environment", "Config File", "Windows Registry",
// "Windows Group Policy"; any other value "Undefined".
std::string ToString(Source s);

// The priorities of the writers; a source's number is not its priority.
inline constexpr int kPriorityDefault = 0;
inline constexpr int kPriorityConfigFile = 2;
inline constexpr int kPriorityEnvironment = 3;
inline constexpr int kPriorityCommandLine = 4;
inline constexpr int kPriorityRuntime = 5;

using MaskFunc = std::function<Value(const Value&)>;

// One setting. Records leave the registry only as copies.
struct Var {
  std::string Type;  // "string", "int64" or "bool"
  Value DefaultValue;
  bool Visible = false;
  bool Editable = false;
  Value CurrentValue;  // the current value ("Value" is the type's name)
  Source CurrentSource = Source::Undefined;
  int Priority = 0;
  std::string Description;
  Value InitialValue;
  Source InitialSource = Source::Undefined;
  int InitialPriority = 0;
  std::shared_ptr<const MaskFunc> obfuscateFunc;

  bool IsChanged() const { return !(CurrentValue == InitialValue); }
  // The display text: masked when the setting has a mask, "-" for a zero value.
  std::string ObfuscatedValue() const;
};

// ---- Registry operations ----------------------------------------------------------------------------------
// A key that the registry does not hold aborts with "Unknown config key: %s".

Var Get(const std::string& key);
std::map<std::string, Var> GetConfig();
std::string GetString(const std::string& key);
int64_t GetInt64(const std::string& key);
bool GetBool(const std::string& key);
// The one write that reports a wrong kind as a failure ("invalid type for config key: %s").
base::Error Set(const std::string& key, const Value& value, Source source, int priority);
void SetString(const std::string& key, const std::string& value, Source source, int priority);
void SetInt64(const std::string& key, int64_t value, Source source, int priority);
void SetBool(const std::string& key, bool value, Source source, int priority);
void ResetToDefaultValue(const std::string& key);
void ResetToInitialValue(const std::string& key);
void ResetInitialValue(const std::string& key);
bool HasChanges();

// Typed accessors, named like their keys.
std::string ServiceCommand();
bool MakeTunnels();
std::string MakeTunnel();
bool RemoveTunnels();
std::string InstallDir();
std::string ConfigFile();
std::string LogFile();
std::string StoreFile();
std::string OpenvpnConfig();
std::string OpenvpnExecutable();
std::string OpenvpnHost();
int64_t OpenvpnPort();
std::string ListenHost();
int64_t ListenPort();
std::string ServerUrl();
std::string SecCode();
std::string SiteToken();
std::string ComputerName();
// ServerUrl as a run-time value (source Runtime, priority 5).
void SetServerUrl(const std::string& url);

// ---- Start-up, validation, printing -----------------------------------------------------------------------

// A struct, not a Result: the warnings gathered up to a failure are reported with it.
struct InitResult {
  base::Error err;
  std::vector<std::string> warnings;
};
// Builds the configuration from the defaults, the command line, the environment and the configuration file,
// and resolves the file settings. Runs on one task at a time: at start-up and within a reload.
InitResult Initialize();
// Checks ServerUrl, ListenPort and OpenvpnPort (CheckSetting); each that fails is reset to its default, so
// that the agent still starts and reaches its console, and its failure is returned, in that order.
std::vector<base::Error> Validate();
base::Error ValidateServerUrl();
// The check that Validate makes of one setting, for a value given: ServerUrl as ValidateServerUrl reads it
// ("ServerUrl not set" for the empty text), ListenPort a port from 1 to 65535, OpenvpnPort one from 1 to
// 65535 or 0 for none ("ListenPort must be a port from 1 to 65535, not 99999"). Other settings, and a value
// of another kind, pass. The console's form refuses what fails it.
base::Error CheckSetting(const std::string& key, const Value& value);
// The aligned table of the visible settings.
void Print(base::Writer& out);

// Writes the settings whose values come from the file or from run-time changes back to the configuration
// file. Gives the path written.
base::Result<std::string> SaveConfig();

// ---- Directory lists and file operations --------------------------------------------------------------

using PathList = std::vector<std::string>;
std::shared_ptr<const PathList> ConfigPaths();
std::shared_ptr<const PathList> DataPaths();
std::shared_ptr<const PathList> LogPaths();
std::shared_ptr<const PathList> ProgramPaths();

// True unless a status query reports that the path does not exist.
bool PathExists(const std::string& path);
// Each gives the path of the file found, created or written.
base::Result<std::string> FindOrNewDataFile(const std::string& name, int mode);
base::Result<std::string> WriteDataFile(const std::string& name, std::string_view contents, int mode);

}  // namespace orvidel::config
