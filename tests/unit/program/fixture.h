#pragma once

// The program object over recording stand-ins for its parts, with settings started afresh in a temporary
// directory and a journal whose output the test reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/testing.h"
#include "journal/journal.h"
#include "program.h"
#include "state/state.h"
#include "support/settings.h"
#include "support/support.h"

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
    int active = 0;     // lifecycle steps running at once
    int maxActive = 0;
    orvidel::base::Error restartErr{"no such file or directory"};
  };
  explicit FakeComponents(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  void OpenStore(const orvidel::base::Logger&) override { Record("OpenStore"); }
  void StartVpn(const orvidel::base::Logger&, std::shared_ptr<orvidel::state::State>) override {
    Record("StartVpn");
  }
  void StartAgent(ProgramInterface&, const orvidel::base::Logger&, std::shared_ptr<orvidel::state::State>) override {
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

 private:
  void Record(const std::string& c) {
    std::lock_guard g(s_->mu);
    s_->calls.push_back(c);
  }
  std::shared_ptr<Shared> s_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = orvidel::testing::SettingsInputs(dir, {"--program-dir", dir / "bin", "--computer-name", "pc-7"});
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

}  // namespace programtest
