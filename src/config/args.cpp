// The command line: our own parser with the rules of the Go flag package (which the help text and the
// error lines follow), parsed once per process and applied at every Initialize.

#include "base/file.h"
#include "base/text.h"
#include "config/internal.h"

namespace orvidel::config::internal {

namespace {

// Keeps the parse result across Initialize calls. done turns true after the first successful
// parse, and values has one entry per Options() row, in the same order.
struct Parsed {
  bool done = false;
  std::vector<Value> values;
};

Parsed& CommandLine() {
  // Allocated once and never freed, so the record stays valid through static destruction.
  // ResetCommandLine overwrites it in place.
  static auto* parsed = new Parsed();
  return *parsed;
}

// The value an option keeps when it is not given: false for a flag, 0 for an int, and empty text
// for any other kind. InitCommandLineConfig later skips these as not given.
Value Zero(OptKind kind) {
  switch (kind) {
    case OptKind::kFlag:
      return Value::Bool(false);
    case OptKind::kInt:
      return Value::Int(0);
    default:
      return Value::Text("");
  }
}

// Linear search over every alias of every row, so "c" and "config" find the same index; gives -1
// when no row matches.
int FindOption(std::string_view name) {
  const auto& opts = Options();
  for (std::size_t i = 0; i < opts.size(); ++i) {
    for (const auto& n : opts[i].names) {
      if (n == name) return static_cast<int>(i);
    }
  }
  return -1;
}

// Adds one label line, then one line per entry indented by eight spaces: CONFIG with ["/a"] gives
// "    CONFIG:\n        /a\n". An empty list leaves only the label line.
void AppendList(std::string& s, const char* label, const PathList& list) {
  s += "    ";
  s += label;
  s += ":\n";
  for (const auto& entry : list) s += "        " + entry + "\n";
}

}  // namespace

const std::vector<Option>& Options() {
  // Row order fixes the index order of ParseOutcome::values and of the stored values. The version
  // row is the only one with a null setting, and it is handled as a print-and-exit switch rather
  // than written to the registry.
  static const auto* opts = new std::vector<Option>{
      {{"v", "version"}, OptKind::kFlag, nullptr},
      {{"service-command"}, OptKind::kText, "ServiceCommand"},
      {{"make-tunnels"}, OptKind::kFlag, "MakeTunnels"},
      {{"make-tunnel"}, OptKind::kText, "MakeTunnel"},
      {{"remove-tunnels"}, OptKind::kFlag, "RemoveTunnels"},
      {{"install-dir"}, OptKind::kText, "InstallDir"},
      {{"config-dir"}, OptKind::kText, "ConfigDir"},
      {{"data-dir"}, OptKind::kText, "DataDir"},
      {{"log-dir"}, OptKind::kText, "LogDir"},
      {{"program-dir"}, OptKind::kText, "ProgramDir"},
      {{"c", "config"}, OptKind::kText, "ConfigFile"},
      {{"l", "log"}, OptKind::kText, "LogFile"},
      {{"s", "store"}, OptKind::kText, "StoreFile"},
      {{"openvpn-config"}, OptKind::kText, "OpenvpnConfig"},
      {{"openvpn-executable"}, OptKind::kText, "OpenvpnExecutable"},
      {{"openvpn-host"}, OptKind::kText, "OpenvpnHost"},
      {{"openvpn-port"}, OptKind::kInt, "OpenvpnPort"},
      {{"listen-host"}, OptKind::kText, "ListenHost"},
      {{"listen-port"}, OptKind::kInt, "ListenPort"},
      {{"u", "server-url"}, OptKind::kText, "ServerUrl"},
      {{"sec-code"}, OptKind::kText, "SecCode"},
      {{"site-token"}, OptKind::kText, "SiteToken"},
      {{"computer-name"}, OptKind::kText, "ComputerName"},
  };
  return *opts;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args) {
  const auto& opts = Options();
  ParseOutcome out;
  // Every slot starts at its kind's zero, so values holds one entry per option unless help or a
  // failure clears it.
  for (const auto& o : opts) out.values.push_back(Zero(o.kind));
  // Clears values, so a failed outcome carries only the message line.
  auto fail = [&](std::string line) {
    out.kind = ParseOutcome::kError;
    out.line = std::move(line);
    out.values.clear();
    return out;
  };

  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' stops parsing, and later arguments are ignored:
    // ["-v", "x", "-c", "f"] sets only version.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x" and "-=x". Otherwise one dash and two dashes are equivalent, so
    // -config and --config name the same option.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at 1 because position 0 is already known not to be '='. Only the first '='
    // splits, so "-c=a=b" gives name c and value "a=b".
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    int idx = FindOption(name);
    if (idx < 0) {
      // Help is recognised only because no row is named h or help. It stops parsing at once,
      // whatever follows it.
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::kHelp;
        out.values.clear();
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Option& opt = opts[static_cast<std::size_t>(idx)];
    Value& slot = out.values[static_cast<std::size_t>(idx)];
    // A flag takes a value only in the -name=value form. "-make-tunnels false" sets it true and
    // leaves "false" as a non-option that ends parsing.
    if (opt.kind == OptKind::kFlag) {
      if (!has_value) {
        slot = Value::Bool(true);
        continue;
      }
      auto b = base::ParseBool(value);
      if (!b) return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error");
      slot = Value::Bool(*b);
      continue;
    }
    // A value may be the next argument, whatever it looks like.
    if (!has_value && i < args.size()) {
      // "-c -v" therefore takes "-v" as the config path. A missing value fails only when the
      // option is the last argument.
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (opt.kind == OptKind::kInt) {
      // A bad number fails with the quoted value and ParseInt's own error text, e.g. for
      // "--listen-port abc".
      base::ParsedInt n = base::ParseInt(value);
      if (!n.ok()) {
        return fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " +
                    base::IntErrorText(n.err));
      }
      slot = Value::Int(n.value);
    } else {
      slot = Value::Text(value);
    }
  }
  return out;
}

// Assembles the usage text from a fixed block, the four directory lists passed in, and the
// environment section from EnvUsage.
std::string HelpText(const std::string& program, const PathList& config, const PathList& data,
                     const PathList& log, const PathList& program_dirs) {
  std::string s = "Usage: " + program + " [options]\n";
  s += "\n"
       "Configuration can be specified in a config file, the system environment\n"
       "or command line arguments.\n"
       "\n"
       "This is the order of precedence, lowest to highest, each source overriding all previous sources:\n"
       "  - Default values\n"
       "  - Config File\n"
       "  - System Environment\n"
       "  - Command Line arguments\n"
       "\n"
       "COMMAND LINE\n"
       "  -v, --version             Print the version of the Kestrovan Agent and exit\n"
       "  -h, --help                Print this help message and exit\n"
       "  --service-command string  Control the system service: \n"
       "                            Commands: start, stop, restart, install, uninstall\n"
       "  --make-tunnels            Make tunnel adapters (Windows only)\n"
       "  --make-tunnel <type>      Make tunnel adapter. Type can be \"tap\", \"wintun\"\n"
       "                            or \"ovpn-dco\" (Windows only)\n"
       "  --remove-tunnels          Remove tunnel adapters (Windows only)\n"
       "  --install-dir string      Root directory that the Agent is installed in.\n"
       "                            If set, self-update will be enabled.\n"
       "  --config-dir string       Directory to read config files from. If not set,\n"
       "                            will be \"InstallDir/config\" if set,\n"
       "                            otherwise an os-specific path will be used.\n"
       "  --data-dir string         Directory to store data files in. If not set,\n"
       "                            will be \"InstallDir/data\" if InstallDir is set,\n"
       "                            otherwise an os-specific path will be used.\n"
       "  --log-dir string          Directory to write log files to. If not set,\n"
       "                            will be \"InstallDir/log\" if InstallDir is set,\n"
       "                            otherwise an os-specific path will be used.\n"
       "  --program-dir string      Directory to find executables in. If not set,\n"
       "                            will be \"InstallDir/bin\" if InstallDir is set,\n"
       "                            otherwise an os-specific path will be used.\n"
       "  -c, --config string       Path to config file.\n"
       "                            Default: orvidel.conf in CONFIG directory\n"
       "  -l, --log string          Path to log file.\n"
       "                            Default: orvidel.log in LOG directory\n"
       "  -s, --store string        Path to file to save persistent data to.\n"
       "                            Default: orvidel.db in DATA directory\n"
       "  --openvpn-config string   Path to OpenVPN config file.\n"
       "                            Default: <computer name>.ovpn in CONFIG directory\n"
       "  --openvpn-executable string\n"
       "                            Path to OpenVPN executable\n"
       "                            Default: openvpn[.exe] in PROGRAM directory\n"
       "  --openvpn-host            The host that the OpenVPN client will connect to.\n"
       "                            Default: Server controlled.\n"
       "  --openvpn-port int        The port that the OpenVPN client will connect to.\n"
       "                            Default: Server controlled, which defaults to 7473.\n"
       "  --listen-host string      Interface to bind the web interface to\n"
       "                            Default: 127.0.0.1\n"
       "  --listen-port int         Port to bind the web interface to\n"
       "                            Default: 3366\n"
       "  -u, --server-url string   URL of the Kestrovan Server to connect to\n"
       "  --sec-code string         Security Code to allow this computer to connect\n"
       "  --site-token string       Site Token for connecting based on computer-name\n"
       "  --computer-name string    The name of this computer.\n"
       "                            Default: System hostname or Computer Name (Windows)\n"
       "\n"
       "DEFAULT DIRECTORIES\n";
  AppendList(s, "CONFIG", config);
  AppendList(s, "DATA", data);
  AppendList(s, "LOG", log);
  AppendList(s, "PROGRAM", program_dirs);
  s += "\n"
       "CONFIG FILES\n"
       "    Configuration files are in TOML format. Each command line argument can be\n"
       "    used (except --config or --config-dir) by removing the \"--\" prefix.\n"
       "\n"
       "    For example:\n"
       "    \n"
       "        orvidel --log \"/path/to/orvidel.log\" --listen-port 1234\n"
       "    \n"
       "    can be specified in the config file as:\n"
       "    \n"
       "        log = \"/path/to/orvidel.log\"\n"
       "        listen-port = 1234\n";
  s += EnvUsage();
  return s;
}

void ResetCommandLine() {
  // Replaces the static record with a fresh one, so done is false and the next
  // InitCommandLineConfig parses Inputs().args again.
  CommandLine() = Parsed();
}

base::Error InitCommandLineConfig() {
  Parsed& parsed = CommandLine();
  // Parsing happens only once per reset; later calls reapply the stored values without reading the
  // arguments again.
  if (!parsed.done) {
    const auto& args = Inputs().args;
    std::string program = args.empty() ? "" : args[0];
    // Drops the program path. With no arguments at all, both iterators are end() and rest is
    // empty.
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    ParseOutcome outcome = ParseArgs(rest);
    // Built only when needed, so the directory lists are read only when help or an error is
    // printed.
    auto help = [&] { return HelpText(program, *ConfigPaths(), *DataPaths(), *LogPaths(), *ProgramPaths()); };
    if (outcome.kind == ParseOutcome::kHelp) {
      // Standard error is the only place to say it; the process ends either way.
      (void)base::WriteAll(2, help());
      Exit(0);
    }
    if (outcome.kind == ParseOutcome::kError) {
      // As above; the exit status still tells the bad command line.
      (void)base::WriteAll(2, outcome.line + "\n");
      (void)base::WriteAll(2, help());
      Exit(2);
    }
    parsed.values = std::move(outcome.values);
    parsed.done = true;
  }
  const auto& opts = Options();
  for (std::size_t i = 0; i < opts.size(); ++i) {
    const Value& v = parsed.values[i];
    // The version row is first in Options(), so when it is set the process ends before any setting
    // is written, on every call.
    if (opts[i].setting == nullptr) {
      if (v.boolean()) {
        // Standard output is the only place to say it; the process ends either way.
        (void)base::WriteAll(1, "Kestrovan Agent " + Version() + "\n");
        Exit(0);
      }
      continue;
    }
    if (v.IsZero()) continue;  // false, 0 and the empty text mean "not given"
    // Because zeros are skipped, the command line cannot set a flag to false, a port to 0 or a
    // text to empty over a lower source. The value's kind, fixed by Zero and ParseArgs from the
    // row's OptKind, picks the setter.
    if (v.is_text()) {
      SetString(opts[i].setting, v.text(), Source::CommandLine, kPriorityCommandLine);
    } else if (v.is_int()) {
      SetInt64(opts[i].setting, v.integer(), Source::CommandLine, kPriorityCommandLine);
    } else {
      SetBool(opts[i].setting, v.boolean(), Source::CommandLine, kPriorityCommandLine);
    }
  }
  // Always succeeds, because every failure above ends the process instead of returning.
  return {};
}

}  // namespace orvidel::config::internal
