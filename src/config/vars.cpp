// The registry: tagged values, records, the one lock and every read and write operation.

#include <mutex>
#include <shared_mutex>

#include "base/panic.h"
#include "config/config.h"
#include "config/internal.h"

namespace orvidel::config {

// ---- Value ----------------------------------------------------------------------------------------------

std::string Value::Kind() const {
  // The names match the Type strings that Set accepts; a none value gives the empty string, so it
  // never equals a valid Type.
  if (is_text()) return "string";
  if (is_int()) return "int64";
  if (is_bool()) return "bool";
  return "";
}

// Aborts on any other kind, naming the kind held or "none", so the caller must already know the
// setting's type or test is_text first.
const std::string& Value::text() const {
  if (!is_text())
    base::AbortQuiet("setting value is not text but " + (none() ? std::string("none") : Kind()));
  return std::get<std::string>(v_);
}

int64_t Value::integer() const {
  if (!is_int())
    base::AbortQuiet("setting value is not int64 but " + (none() ? std::string("none") : Kind()));
  return std::get<int64_t>(v_);
}

bool Value::boolean() const {
  if (!is_bool())
    base::AbortQuiet("setting value is not bool but " + (none() ? std::string("none") : Kind()));
  return std::get<bool>(v_);
}

bool Value::IsZero() const {
  if (is_text()) return std::get<std::string>(v_).empty();
  if (is_int()) return std::get<int64_t>(v_) == 0;
  if (is_bool()) return !std::get<bool>(v_);
  return true;
}

std::string Value::String() const {
  if (is_text()) return std::get<std::string>(v_);
  if (is_int()) return std::to_string(std::get<int64_t>(v_));
  if (is_bool()) return std::get<bool>(v_) ? "true" : "false";
  return "<nil>";
}

// Any value outside the listed enumerators gives "Undefined" rather than failing.
std::string ToString(Source s) {
  switch (s) {
    case Source::Default:
      return "Default";
    case Source::Runtime:
      return "Runtime";
    case Source::CommandLine:
      return "Command Line";
    case Source::Environment:
      return "Environment";
    case Source::ConfigFile:
      return "Config File";
    case Source::WindowsRegistry:
      return "Windows Registry";
    case Source::WindowsGroupPolicy:
      return "Windows Group Policy";
    default:
      return "Undefined";
  }
}

std::string Var::ObfuscatedValue() const {
  Value shown = obfuscateFunc ? (*obfuscateFunc)(CurrentValue) : CurrentValue;
  if (shown.IsZero()) return "-";
  return shown.String();
}

// ---- The registry ---------------------------------------------------------------------------------------

namespace internal {

// One lock over every Var: readers take it shared, writers unique. Like the map, it is made on
// first use and never destroyed.
std::shared_mutex& Mu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

std::map<std::string, Var>& Vars() {
  // Made on first use, so nothing depends on the order of static initialisation; never destroyed, since
  // tasks may still read settings while the process ends.
  static auto* vars = new std::map<std::string, Var>(MakeVars());
  return *vars;
}

// Takes no lock itself; each caller in this file already holds Mu(). An unknown key ends the
// process rather than returning.
Var& get(const std::string& key) {
  auto& vars = Vars();
  auto it = vars.find(key);
  if (it == vars.end()) base::Abort("Unknown config key: " + key);
  return it->second;
}

// The caller must hold Mu() exclusively. Only a strictly lower priority loses, so a second write
// at the same priority replaces the first.
void set(const std::string& key, Var& var, const Value& value, Source source, int priority) {
  // The kind is checked before the priority, so a wrong-kind write is caught even when it would lose.
  if (value.none() || value.Kind() != var.Type) base::Abort("Invalid type for config key: " + key);
  if (priority < var.Priority) return;
  var.CurrentValue = value;
  var.CurrentSource = source;
  var.Priority = priority;
}

}  // namespace internal

using internal::get;
using internal::Mu;

// Returns a copy, so the caller holds a snapshot that later writes do not change.
Var Get(const std::string& key) {
  std::shared_lock lk(Mu());
  return get(key);
}

std::map<std::string, Var> GetConfig() {
  std::shared_lock lk(Mu());
  std::map<std::string, Var> copy;
  for (const auto& [key, var] : internal::Vars()) copy.emplace(key, var);
  return copy;
}

namespace {
// The getters abort without a message of their own: a wrong kind or a read before the first Initialize is
// a programming error that the stack shows best.
const Value& Current(const std::string& key, bool (Value::*is)() const, const char* kind) {
  const Var& var = get(key);
  if (!(var.CurrentValue.*is)()) {
    base::AbortQuiet("config key " + key + " holds " +
                     (var.CurrentValue.none() ? std::string("no value") : var.CurrentValue.Kind()) +
                     ", not " + kind);
  }
  return var.CurrentValue;
}
}  // namespace

std::string GetString(const std::string& key) {
  std::shared_lock lk(Mu());
  // Current returns a reference into the map, so the text is copied into the result before lk
  // releases the lock.
  return Current(key, &Value::is_text, "string").text();
}

int64_t GetInt64(const std::string& key) {
  std::shared_lock lk(Mu());
  return Current(key, &Value::is_int, "int64").integer();
}

bool GetBool(const std::string& key) {
  std::shared_lock lk(Mu());
  return Current(key, &Value::is_bool, "bool").boolean();
}

// Unlike SetString and its kin, a value of the wrong kind comes back as an Error here instead of
// ending the process; a registry Type outside the three known ones still aborts.
base::Error Set(const std::string& key, const Value& value, Source source, int priority) {
  std::unique_lock lk(Mu());
  Var& var = get(key);
  if (var.Type != "bool" && var.Type != "int64" && var.Type != "string") {
    base::Abort("invalid type for config key " + key + ": " + var.Type);
  }
  if (value.Kind() != var.Type) return base::Error("invalid type for config key: " + key);
  // By now value.Kind() equals var.Type, so the kind check inside set always passes and only the
  // priority decides.
  internal::set(key, var, value, source, priority);
  return {};
}

// A key whose Type is not "string" aborts in set, even when the write would lose on priority.
void SetString(const std::string& key, const std::string& value, Source source, int priority) {
  std::unique_lock lk(Mu());
  internal::set(key, get(key), Value::Text(value), source, priority);
}

void SetInt64(const std::string& key, int64_t value, Source source, int priority) {
  std::unique_lock lk(Mu());
  internal::set(key, get(key), Value::Int(value), source, priority);
}

void SetBool(const std::string& key, bool value, Source source, int priority) {
  std::unique_lock lk(Mu());
  internal::set(key, get(key), Value::Bool(value), source, priority);
}

// Afterwards any write whose priority is at least kPriorityDefault takes effect.
void ResetToDefaultValue(const std::string& key) {
  std::unique_lock lk(Mu());
  Var& var = get(key);
  var.CurrentValue = var.DefaultValue;
  var.CurrentSource = Source::Default;
  var.Priority = kPriorityDefault;
}

// Restores the state that ResetInitialValue last copied into the Initial fields.
void ResetToInitialValue(const std::string& key) {
  std::unique_lock lk(Mu());
  Var& var = get(key);
  var.CurrentValue = var.InitialValue;
  var.CurrentSource = var.InitialSource;
  var.Priority = var.InitialPriority;
}

// Makes the current value, source and priority the state that ResetToInitialValue returns to.
void ResetInitialValue(const std::string& key) {
  std::unique_lock lk(Mu());
  Var& var = get(key);
  var.InitialValue = var.CurrentValue;
  var.InitialSource = var.CurrentSource;
  var.InitialPriority = var.Priority;
}

// Stops at the first changed Var; an empty registry gives false.
bool HasChanges() {
  std::shared_lock lk(Mu());
  for (const auto& [key, var] : internal::Vars()) {
    if (var.IsChanged()) return true;
  }
  return false;
}

// ---- Typed accessors --------------------------------------------------------------------------------------

std::string ServiceCommand() {
  // Each accessor aborts if the key is unknown, holds no value or holds another kind.
  return GetString("ServiceCommand");
}
bool MakeTunnels() {
  return GetBool("MakeTunnels");
}
std::string MakeTunnel() {
  return GetString("MakeTunnel");
}
bool RemoveTunnels() {
  return GetBool("RemoveTunnels");
}
std::string InstallDir() {
  return GetString("InstallDir");
}
std::string ConfigFile() {
  return GetString("ConfigFile");
}
std::string LogFile() {
  return GetString("LogFile");
}
std::string StoreFile() {
  return GetString("StoreFile");
}
std::string OpenvpnConfig() {
  return GetString("OpenvpnConfig");
}
std::string OpenvpnExecutable() {
  return GetString("OpenvpnExecutable");
}
std::string OpenvpnHost() {
  return GetString("OpenvpnHost");
}
int64_t OpenvpnPort() {
  return GetInt64("OpenvpnPort");
}
std::string ListenHost() {
  return GetString("ListenHost");
}
int64_t ListenPort() {
  return GetInt64("ListenPort");
}
std::string ServerUrl() {
  return GetString("ServerUrl");
}
std::string SecCode() {
  return GetString("SecCode");
}
std::string SiteToken() {
  return GetString("SiteToken");
}
std::string ComputerName() {
  return GetString("ComputerName");
}

// Written at runtime priority: when the held value has a higher priority, the call changes nothing
// and says nothing.
void SetServerUrl(const std::string& url) {
  SetString("ServerUrl", url, Source::Runtime, kPriorityRuntime);
}

}  // namespace orvidel::config
