#pragma once

// The program object over recording stand-ins for its parts, with settings started afresh in a temporary
// directory and a journal whose output the test reads; and the same with an update offered and an
// installation directory, for the update's tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/semver.h"
#include "config/config.h"
#include "config/testing.h"
#include "journal/journal.h"
#include "program.h"
#include "state/state.h"
#include "support/settings.h"
#include "support/support.h"
#include "update/signature.h"
#include "update/update.h"

namespace programtest {

using namespace std::chrono_literals;
using orvidel::Components;
using orvidel::Program;
using orvidel::ProgramInterface;

class CaptureWriter : public orvidel::base::Writer {
 public:
  orvidel::base::Error Write(std::string_view d) override {
    std::lock_guard g(mu);
    text += d;
    return {};
  }
  std::string Text() {
    std::lock_guard g(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Records every step in order; a step can be made to wait until released.
class FakeComponents : public Components {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    bool holdStopAgent = false;
    int active = 0;  // lifecycle steps running at once
    int maxActive = 0;
    orvidel::base::Error restartErr{"no such file or directory"};
    std::string throwIn;  // a step that throws instead of doing its work
    // The agent's download; by default the server has no update.
    std::function<orvidel::base::Result<orvidel::update::UpdateFiles>(const std::string&)> download =
        [](const std::string&) { return orvidel::base::Error("got error code 404 from server"); };
    // What the check of the installed program finds; by default it starts.
    orvidel::base::Error startErr;
  };
  explicit FakeComponents(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  void OpenStore(const orvidel::base::Logger&) override { Record("OpenStore"); }
  void StartVpn(const orvidel::base::Logger&, std::shared_ptr<orvidel::state::State>) override {
    Record("StartVpn");
  }
  void StartAgent(ProgramInterface&, const orvidel::base::Logger&,
                  std::shared_ptr<orvidel::state::State>) override {
    Record("StartAgent");
  }
  void StartWeb(ProgramInterface&, orvidel::journal::Journal&, const orvidel::base::Logger&,
                std::shared_ptr<orvidel::state::State>) override {
    Record("StartWeb");
  }
  void StopAgent() override {
    std::unique_lock lk(s_->mu);
    s_->calls.push_back("StopAgent");
    s_->maxActive = std::max(s_->maxActive, ++s_->active);
    s_->cv.notify_all();
    s_->cv.wait_for(lk, 10s, [&] { return !s_->holdStopAgent; });
    --s_->active;
  }
  void StopVpn() override { Record("StopVpn"); }
  void StopWeb() override { Record("StopWeb"); }
  void CloseStore() override { Record("CloseStore"); }
  void SendStatus(const std::string& st) override {
    std::lock_guard g(s_->mu);
    s_->statuses.push_back(st);
  }
  orvidel::base::Error RestartProcess() override {
    Record("RestartProcess");
    return s_->restartErr;
  }
  orvidel::base::Error CheckProgramStarts() override {
    Record("CheckProgramStarts");
    return s_->startErr;
  }
  orvidel::base::Result<orvidel::update::UpdateFiles> DownloadUpdateFiles(const std::string& dir) override {
    Record("DownloadUpdateFiles");
    return s_->download(dir);
  }

 private:
  void Record(const std::string& c) {
    std::lock_guard g(s_->mu);
    s_->calls.push_back(c);
    s_->cv.notify_all();
    if (c == s_->throwIn) throw std::runtime_error(c + " could not get a thread");
  }
  std::shared_ptr<Shared> s_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in =
        orvidel::testing::SettingsInputs(dir, {"--program-dir", dir / "bin", "--computer-name", "pc-7"});
    in.env.clear();
    in.euid = 0;
    in.exit = orvidel::config::testing::ThrowingExit();
    ASSERT_TRUE(orvidel::testing::FreshSettings(in).err.ok());
    journal.SetOutput(out);
    shared = std::make_shared<FakeComponents::Shared>();
    prg = std::make_unique<Program>(journal, logger, std::make_unique<FakeComponents>(shared));
  }

  std::vector<std::string> Calls() {
    std::lock_guard g(shared->mu);
    return shared->calls;
  }
  void ClearCalls() {
    std::lock_guard g(shared->mu);
    shared->calls.clear();
  }
  void WaitForCall(const std::string& c) {
    std::unique_lock lk(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lk, 10s, [&] {
      return std::find(shared->calls.begin(), shared->calls.end(), c) != shared->calls.end();
    }));
  }
  void Release() {
    std::lock_guard g(shared->mu);
    shared->holdStopAgent = false;
    shared->cv.notify_all();
  }

  orvidel::testing::TempDir dir;
  orvidel::journal::Journal journal;
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  orvidel::base::Logger logger{journal};
  std::shared_ptr<FakeComponents::Shared> shared;
  std::unique_ptr<Program> prg;
};

// Strips the date and time that prefix every logged line.
inline std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::string line = text.substr(i, j - i);
    i = j == std::string::npos ? text.size() : j + 1;
    if (line.size() > 20 && line[4] == '/' && line[13] == ':') line = line.substr(20);
    lines.push_back(line);
  }
  return lines;
}

// The update's files as the agent would download them, from the signed fixtures.
inline orvidel::update::UpdateFiles FixtureFiles(const std::string& dir, const std::string& signature) {
  orvidel::update::UpdateFiles f{dir + "/orvidel.tar.gz", dir + "/orvidel.tar.gz.minisig"};
  std::filesystem::copy_file(orvidel::testing::UpdateFixture("archive.tar.gz"), f.archive);
  std::filesystem::copy_file(orvidel::testing::UpdateFixture(signature), f.signature);
  return f;
}

// The first line that contains the text, or -1.
inline long IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

class ProgramUpdateTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // Temporary directories left by failed updates stay inside the test's directory.
    const char* t = std::getenv("TMPDIR");
    if (t) oldTmp = t;
    ::mkdir((dir / "tmp").c_str(), 0755);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::mkdir((dir / "inst").c_str(), 0755);
    ::mkdir((dir / "inst/bin").c_str(), 0755);
    orvidel::testing::WriteFile(dir / "inst/bin/orvidel", "running", 0755);
    orvidel::config::SetString("InstallDir", dir / "inst", orvidel::config::Source::Runtime,
                               orvidel::config::kPriorityRuntime);
    prg->StartNamed("Kestrovan Agent");
    prg->CurrentState()->SetUpdateVersion(orvidel::base::SemVer::Parse("1.2.3").value());
  }
  void TearDown() override {
    prg->StopNamed("Kestrovan Agent");
    if (oldTmp) {
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The signed fixtures verify only with the key of the test builds.
  bool HaveTestKey() {
    std::string pub = orvidel::testing::ReadFile(orvidel::testing::UpdateFixture("test.pub"));
    return pub.find(std::string(orvidel::update::BuiltInPublicKey()) + "\n") != std::string::npos &&
           !orvidel::update::BuiltInPublicKey().empty();
  }
  std::vector<std::string> Statuses() {
    std::lock_guard g(shared->mu);
    return shared->statuses;
  }

  std::optional<std::string> oldTmp;
};

}  // namespace programtest
