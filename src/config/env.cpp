// The environment layer: ORVIDEL_ variables, applied at every Initialize below the command line.

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "config/internal.h"
#include "util/maps.h"

namespace orvidel::config::internal {

namespace {

void MaybeSetStringFromEnv(const std::string& key, const std::string& variable) {
  auto value = Getenv(variable);
  // An unset variable and an empty one are both ignored, leaving whatever a lower-priority source
  // set.
  if (!value || value->empty()) return;
  SetString(key, *value, Source::Environment, kPriorityEnvironment);
}

void MaybeSetInt64FromEnv(const std::string& key, const std::string& variable) {
  auto value = Getenv(variable);
  if (!value) return;
  // Present but empty is parsed too, and fails like any other text that is no number.
  base::ParsedInt n = base::ParseInt(*value);
  if (!n.ok()) {
    if (Debug()) base::StderrLog("WARNING: Cannot parse integer from '" + variable + ": " + *value + "'");
    return;
  }
  // Zero counts as not given, as on the command line, so a variable holding 0 keeps the port that
  // a lower source set.
  if (n.value == 0) return;
  SetInt64(key, n.value, Source::Environment, kPriorityEnvironment);
}

}  // namespace

base::Error InitEnvConfig() {
  // Each EnvVars row names its setting key and a type word. Only "int" and "string" are handled;
  // any other word goes to base::Abort.
  for (const auto& [name, row] : EnvVars()) {
    if (row.type == "int") {
      MaybeSetInt64FromEnv(row.configKey, name);
    } else if (row.type == "string") {
      MaybeSetStringFromEnv(row.configKey, name);
    } else {
      base::Abort("Unknown type: " + row.type);
    }
  }
  return {};
}

std::string EnvUsage() {
  const std::string example = kExampleServerUrl;
  std::string s =
      "\n"
      "ENVIRONMENT VARIABLES\n"
      "    System environment variables are specified in all caps, with hyphens\n"
      "    replaced with underscores, and prefixed with 'ORVIDEL_'.\n"
      "    \n"
      "    For example:\n"
      "    \n";
  s += "        --server-url \"" + example + "\" --log \"/path/to/orvidel.log\"\n";
  s += "    \n"
       "    can be specified as a system environment variable as:\n"
       "    \n";
  s += "        ORVIDEL_SERVER_URL=\"" + example + "\"\n";
  s += "        ORVIDEL_LOG=\"/path/to/orvidel.log\"\n"
       "\n"
       "    All environment variables and their accepted type:\n";
  const auto names = util::SortedKeys(EnvVars());
  std::size_t width = 0;
  // The type column starts one space past the longest indented name. With a 14-letter longest
  // name, width is 22 and every name is padded to 23 characters.
  for (const auto& name : names) width = std::max(width, 8 + name.size());
  for (const auto& name : names) {
    std::string part = "        " + name;
    part.append(width + 1 - part.size(), ' ');
    s += part + EnvVars().at(name).type + "\n";
  }
  return s;
}

}  // namespace orvidel::config::internal
