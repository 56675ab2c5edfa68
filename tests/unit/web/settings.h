/*
 * Restarts the configuration in process, with its config, data, log and program directories all
 * under one temporary directory. Extra arguments are appended, debug and version values are
 * injected, and the settings are then initialized.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/testing.h"
#include "support/support.h"

namespace orvidel::web::testing {

// A fresh in-process start of the settings with every file inside dir.
inline void StartSettings(const orvidel::testing::TempDir& dir, std::vector<std::string> args = {},
                          const std::string& debug = "true", const std::string& version = "1.2.0") {
  config::testing::Inputs in;
  in.args = {"orvidel",   "--config-dir", dir / "conf",    "--data-dir", dir / "data",
             "--log-dir", dir / "log",    "--program-dir", dir / "bin"};
  in.args.insert(in.args.end(), args.begin(), args.end());
  in.debug = debug;
  in.version = version;
  // The exit hook throws rather than ending the test process.
  in.exit = config::testing::ThrowingExit();
  config::testing::Restart(in);
  auto r = config::Initialize();
  // A failing ASSERT here returns only from this function, so the calling SetUp carries on.
  ASSERT_FALSE(r.err) << r.err.message();
}

}  // namespace orvidel::web::testing
