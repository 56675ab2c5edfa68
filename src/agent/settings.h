#pragma once

#include <functional>
#include <string>

#include "base/semver.h"

namespace orvidel::agent {

// What the agent reads from the program's settings, read anew at every use: the console changes the server
// address and the credentials while the agent runs, and the next token request, verification, dial or
// download takes what is set at that moment. The program binds them to its settings (bound_settings.h);
// every member is set, and each may be called from any task at any time.
struct Settings {
  // The server address as configured (empty: not set).
  std::function<std::string()> ServerUrl;
  // The credentials of a token request: a security code, or a site token with the computer's name.
  std::function<std::string()> SecCode;
  std::function<std::string()> SiteToken;
  std::function<std::string()> ComputerName;
  // This program's version: the text that the join carries, and its reading, which a newer version that
  // the server offers is compared with.
  std::function<std::string()> Version;
  std::function<base::SemVer()> SemVersion;
};

}  // namespace orvidel::agent
