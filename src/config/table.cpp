// The content of the registry: the 22 settings, the environment table and the keys of the file.

#include <memory>

#include "config/internal.h"
#include "util/obfuscation.h"

namespace orvidel::config::internal {

namespace {

// One flag, `user`, sets both Visible and Editable, so each record is either shown and editable or
// neither. Print skips any record whose Visible is false, which hides the four one-shot actions
// below.
Var MakeVar(const char* type, Value def, bool user, std::string description = "") {
  Var v;
  v.Type = type;
  v.DefaultValue = std::move(def);
  v.Visible = user;
  v.Editable = user;
  v.Description = std::move(description);
  return v;
}

// Every plain text setting starts with the empty text as its default. That is a value, not none,
// so InitDefaultConfig's abort for a missing default does not fire for these records.
Var Text(std::string description) {
  return MakeVar("string", Value::Text(""), true, std::move(description));
}

// Wraps a plain string function as a MaskFunc that applies it to the value's text. Because the
// result is a shared_ptr, copying a Var copies the pointer and not the closure.
std::shared_ptr<const MaskFunc> Mask(std::string (*mask)(std::string_view)) {
  return std::make_shared<const MaskFunc>([mask](const Value& v) { return Value::Text(mask(v.text())); });
}

}  // namespace

// Builds a fresh map on each call, with no current values yet. The std::map orders its keys by
// bytes, so the order of insertion below changes neither iteration nor the order of Print's rows.
// The map holds 4 action records plus 18 user settings, 22 in all.
std::map<std::string, Var> MakeVars() {
  std::map<std::string, Var> vars;
  // The one-shot actions: set only by the command line, never shown.
  vars["ServiceCommand"] = MakeVar("string", Value::Text(""), false);
  vars["MakeTunnels"] = MakeVar("bool", Value::Bool(false), false);
  vars["MakeTunnel"] = MakeVar("string", Value::Text(""), false);
  vars["RemoveTunnels"] = MakeVar("bool", Value::Bool(false), false);

  vars["InstallDir"] = Text("The parent directory where the agent is installed.");
  vars["ConfigDir"] = Text(
      "The directory where the agent's configuration files are stored. If not set then a default system path "
      "is used.");
  vars["DataDir"] = Text(
      "The directory where the agent's data files are stored, such as the local database. If not set then a "
      "default system path is used.");
  vars["LogDir"] = Text(
      "The directory where the agent's log files are stored. If not set then a default system path is used.");
  vars["ProgramDir"] = Text(
      "The directory where the agent's executables are stored. If not set then a default system path is "
      "used.");
  // ConfigDir and ConfigFile have no FileFields row. Initialize resolves the configuration file
  // from them before InitFileConfig reads it.
  vars["ConfigFile"] = Text(
      "The path to the agent's configuration file. If set, the agent will not look for a configuration file "
      "in the ConfigDir.");
  vars["LogFile"] = Text(
      "The path to the agent's log file. If not set, the agent will output logs to orvidel.log in LogDir.");
  vars["StoreFile"] = Text(
      "The path to the agent's local database file. If not set, the agent will write to orvidel.db in "
      "DataDir.");
  vars["OpenvpnConfig"] = Text(
      "The path to the agent's OpenVPN configuration file that is downloaded from the server. If not set "
      "then "
      "it will write to orvidel.ovpn in the ConfigDir.");
  vars["OpenvpnExecutable"] = Text(
      "The path to the OpenVPN executable. If not set then it will use the packaged openvpn[.exe] in "
      "ProgramDir.");
  vars["OpenvpnHost"] = Text("The host that the OpenVPN client will connect to. Defaults to server control.");
  // Here 0 is the default and means none: CheckSetting accepts 0 for OpenvpnPort but not for
  // ListenPort. ListenPort's default of 3366 lies within 1 to 65535 and passes.
  vars["OpenvpnPort"] = MakeVar("int64", Value::Int(0), true,
                                "The port that the OpenVPN client will connect to. Defaults to server "
                                "control, which defaults to 7473.");
  vars["ListenHost"] = MakeVar(
      "string", Value::Text("127.0.0.1"), true,
      "The computer interface address that the agent will listen to for the web interface. Defaults to only "
      "allow local connections (127.0.0.1). This should probably not be set to allow connections from "
      "everywhere by setting it to 0.0.0.0.");
  vars["ListenPort"] =
      MakeVar("int64", Value::Int(3366), true,
              "The port that the agent will listen to for the web interface. Defaults to 3366.");
  // The empty default makes Validate report "ServerUrl not set" and reset the value to that
  // default until some source supplies a URL.
  vars["ServerUrl"] = Text(std::string("The URL of the Kestrovan Server that the agent will connect to. Must "
                                       "begin with 'http' or 'https'. Example: '") +
                           kExampleServerUrl + "'.");
  vars["SecCode"] = Text(
      "The security code that the agent will use to authenticate with the Kestrovan Server for the first "
      "time. This will be provided from the Kestrovan Server administrator if required for connection.");
  // SecCode and SiteToken are the only records in this table given a mask. Each is set after
  // Text(), because MakeVar installs none.
  vars["SecCode"].obfuscateFunc = Mask(&util::ObfuscateSecCode);
  vars["SiteToken"] = Text(
      "The Site Token that the agent will use to authenticate with the Kestrovan Server for the first time. "
      "This is usually set in a global location or will be provided from the Kestrovan Server administrator "
      "if required for connection.");
  vars["SiteToken"].obfuscateFunc = Mask(&util::ObfuscatePhoenixToken);
  // The empty default here is replaced by InitDefaultConfig with the hostname whenever
  // ProcessStart read a non-empty one.
  vars["ComputerName"] = Text(
      "The name of the computer that the agent will use to identify itself to the Kestrovan Server. If not "
      "set, the agent will use the computer's hostname.");
  return vars;
}

// Keyed by environment variable name. The four action records have no row, so only the command
// line sets them. Only OpenvpnPort and ListenPort are typed "int". The table is allocated once and
// never freed, so it outlives static destruction.
const std::map<std::string, EnvRow>& EnvVars() {
  static const auto* rows = new std::map<std::string, EnvRow>{
      {"ORVIDEL_INSTALL_DIR", {"InstallDir", "string"}},
      {"ORVIDEL_CONFIG_DIR", {"ConfigDir", "string"}},
      {"ORVIDEL_DATA_DIR", {"DataDir", "string"}},
      {"ORVIDEL_LOG_DIR", {"LogDir", "string"}},
      {"ORVIDEL_PROGRAM_DIR", {"ProgramDir", "string"}},
      {"ORVIDEL_CONFIG", {"ConfigFile", "string"}},
      {"ORVIDEL_LOG", {"LogFile", "string"}},
      {"ORVIDEL_STORE", {"StoreFile", "string"}},
      {"ORVIDEL_OPENVPN_CONFIG", {"OpenvpnConfig", "string"}},
      {"ORVIDEL_OPENVPN_EXECUTABLE", {"OpenvpnExecutable", "string"}},
      {"ORVIDEL_OPENVPN_HOST", {"OpenvpnHost", "string"}},
      {"ORVIDEL_OPENVPN_PORT", {"OpenvpnPort", "int"}},
      {"ORVIDEL_LISTEN_HOST", {"ListenHost", "string"}},
      {"ORVIDEL_LISTEN_PORT", {"ListenPort", "int"}},
      {"ORVIDEL_SERVER_URL", {"ServerUrl", "string"}},
      {"ORVIDEL_SEC_CODE", {"SecCode", "string"}},
      {"ORVIDEL_SITE_TOKEN", {"SiteToken", "string"}},
      {"ORVIDEL_COMPUTER_NAME", {"ComputerName", "string"}},
  };
  return *rows;
}

// Lists the rows in the order InitFileConfig applies them. The integer flag is true only for the
// two ports, which are the int64 records. DecodeAgentConfig yields one Value per row, so adding a
// row changes the length of an AgentConfig.
const std::vector<FileField>& FileFields() {
  static const auto* fields = new std::vector<FileField>{
      {"InstallDir", "install-dir", false},
      {"DataDir", "data-dir", false},
      {"LogDir", "log-dir", false},
      {"ProgramDir", "program-dir", false},
      {"LogFile", "log", false},
      {"StoreFile", "store", false},
      {"OpenvpnConfig", "openvpn-config", false},
      {"OpenvpnExecutable", "openvpn-executable", false},
      {"OpenvpnHost", "openvpn-host", false},
      {"OpenvpnPort", "openvpn-port", true},
      {"ListenHost", "listen-host", false},
      {"ListenPort", "listen-port", true},
      {"ServerUrl", "server-url", false},
      {"SecCode", "sec-code", false},
      {"SiteToken", "site-token", false},
      {"ComputerName", "computer-name", false},
  };
  return *fields;
}

}  // namespace orvidel::config::internal
