#pragma once

// Fresh settings for a test: the settings as a process start makes them, with every file the program would
// touch inside a temporary directory. Header-only: only tests that link the settings include it.

#include <string>
#include <vector>

#include "config/config.h"
#include "config/testing.h"
#include "support/support.h"

namespace orvidel::testing {

// The inputs of a start whose configuration, data and log directories lie in dir and whose HOME is dir,
// with the extra arguments after the directory options.
inline config::testing::Inputs SettingsInputs(const TempDir& dir, const std::vector<std::string>& args = {}) {
  config::testing::Inputs in;
  in.args = {"orvidel", "--config-dir", dir / "conf", "--data-dir", dir / "data", "--log-dir", dir / "log"};
  in.args.insert(in.args.end(), args.begin(), args.end());
  in.env = {{"HOME", dir.path()}};
  return in;
}

// The settings started afresh from the inputs and initialised, as a process start does it; the outcome of
// the initialisation. No other task may use the settings meanwhile.
inline config::InitResult FreshSettings(const config::testing::Inputs& in) {
  config::testing::Restart(in);
  return config::Initialize();
}

}  // namespace orvidel::testing
