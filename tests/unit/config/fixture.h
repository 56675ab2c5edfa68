#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/panic.h"
#include "config/config.h"
#include "config/internal.h"
#include "config/testing.h"
#include "support/settings.h"
#include "support/support.h"

namespace orvidel::config {

// A fresh in-process start of the settings: the program sees only the arguments and environment a test
// gives it, and its directories lie in a temporary directory.
class SettingsTest : public ::testing::Test {
 protected:
  orvidel::testing::TempDir tmp;

  // Arguments that keep every file inside tmp; an empty program directory so no installed openvpn shows.
  std::vector<std::string> DirArgs() const {
    return {"--config-dir", tmp / "conf", "--data-dir",    tmp / "data",
            "--log-dir",    tmp / "log",  "--program-dir", tmp / "bin"};
  }

  testing::Inputs Inputs(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    testing::Inputs in;
    in.args = {"orvidel"};
    in.args.insert(in.args.end(), args.begin(), args.end());
    in.env = std::move(env);
    in.exit = testing::ThrowingExit();
    return in;
  }

  // Restart with the arguments (after the directory arguments) and run Initialize.
  InitResult Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> all = DirArgs();
    all.insert(all.end(), args.begin(), args.end());
    return orvidel::testing::FreshSettings(Inputs(all, std::move(env)));
  }

  static std::string Read(const std::string& path) { return orvidel::testing::ReadFile(path); }
  static void Write(const std::string& path, const std::string& s, int mode = 0644) {
    orvidel::testing::WriteFile(path, s, mode);
  }
};

// Settings started once from the directory arguments alone.
class RegistryTest : public SettingsTest {
 protected:
  void SetUp() override { ASSERT_FALSE(Start().err); }
};

// Starts with a configuration file in the configuration directory.
class ConfigFileTest : public SettingsTest {
 protected:
  std::string conf() const { return tmp / "conf/orvidel.conf"; }
  // Starts with the configuration file holding the text.
  InitResult StartWith(const std::string& text, std::vector<std::string> args = {},
                       std::map<std::string, std::string> env = {}) {
    ::mkdir((tmp / "conf").c_str(), 0755);
    Write(conf(), text, 0600);
    return Start(std::move(args), std::move(env));
  }
};

// The message of the abort that fn raises, or "" when it raises none.
template <class F>
std::string AbortMessage(F&& fn) {
  try {
    fn();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return "";
}

// Restores the working directory when it goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() { (void)!::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// Sets the umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace orvidel::config
