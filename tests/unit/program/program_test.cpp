#include "program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/testing.h"
#include "support/support.h"
#include "update/signature.h"

using namespace std::chrono_literals;
using orvidel::Components;
using orvidel::Program;
using orvidel::ProgramInterface;
using orvidel::state::ProgramStatus;

namespace {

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
    // The agent's download; by default the server has no update.
    std::function<orvidel::update::UpdateFiles(const std::string&)> download = [](const std::string&) {
      return orvidel::update::UpdateFiles{{}, {}, orvidel::base::Error("got error code 404 from server")};
    };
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
  orvidel::update::UpdateFiles DownloadUpdateFiles(const std::string& dir) override {
    Record("DownloadUpdateFiles");
    return s_->download(dir);
  }

 private:
  void Record(const std::string& c) {
    std::lock_guard g(s_->mu);
    s_->calls.push_back(c);
    s_->cv.notify_all();
  }
  std::shared_ptr<Shared> s_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvidel::config::testing::Inputs in;
    in.args = {"orvidel", "--config-dir", dir / "conf", "--data-dir", dir / "data", "--log-dir", dir / "log",
               "--program-dir", dir / "bin", "--computer-name", "pc-7"};
    in.euid = 0;
    in.exit = orvidel::config::testing::ThrowingExit();
    orvidel::config::testing::Restart(in);
    ASSERT_TRUE(orvidel::config::Initialize().err.ok());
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
std::vector<std::string> LogLines(const std::string& text) {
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

TEST_F(ProgramTest, StartAndStopRunThePartsInOrder) {
  prg->StartNamed("Kestrovan Agent");
  prg->StopNamed("Kestrovan Agent");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"OpenStore", "StartVpn", "StartAgent", "StartWeb", "StopAgent",
                                               "StopVpn", "StopWeb", "CloseStore"}));
  auto lines = LogLines(out->Text());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[main] Start Kestrovan Agent");
  EXPECT_EQ(lines[1], "[main] Configuration:");
  // The settings table follows without date and time.
  EXPECT_EQ(lines[2].rfind("  ComputerName:", 0), 0u) << lines[2];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[main] Kestrovan Agent status change: Starting -> Running"),
            lines.end());
  EXPECT_EQ(lines.back(), "[main] Stop Kestrovan Agent");
  EXPECT_EQ(shared->statuses, (std::vector<std::string>{"Running"}));
  EXPECT_EQ(prg->CurrentState()->ComputerName(), "pc-7");
}

TEST_F(ProgramTest, ASecondStopDoesNothingAndLaterRequestsAreIgnored) {
  prg->StartNamed("Kestrovan Agent");
  prg->StopNamed("Kestrovan Agent");
  ClearCalls();
  prg->StopNamed("Kestrovan Agent");
  EXPECT_TRUE(prg->Reload().ok());
  EXPECT_TRUE(prg->Restart().ok());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ProgramTest, ReloadRebuildsEverythingWithAFreshState) {
  prg->StartNamed("Kestrovan Agent");
  auto first = prg->CurrentState();
  first->SetSecCode("123456");
  ClearCalls();
  EXPECT_TRUE(prg->Reload().ok());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopAgent", "StopVpn", "StopWeb", "CloseStore", "OpenStore",
                                               "StartVpn", "StartAgent", "StartWeb"}));
  EXPECT_EQ(first->GetProgramStatus(), ProgramStatus::Reloading);
  EXPECT_NE(prg->CurrentState(), first);
  EXPECT_EQ(prg->CurrentState()->SecCode(), "");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running);
  // The server hears Reloading and Running, never Starting.
  EXPECT_EQ(shared->statuses, (std::vector<std::string>{"Running", "Reloading", "Running"}));
  std::string log = out->Text();
  EXPECT_NE(log.find("[main] Kestrovan Agent 1.1.0 reloading"), std::string::npos);
  EXPECT_NE(log.find("[main] Kestrovan Agent 1.1.0 reloaded"), std::string::npos);
  prg->StopNamed("Kestrovan Agent");
}

TEST_F(ProgramTest, AFailedRestartLeavesEverythingStoppedAndTheStopEndsAtOnce) {
  prg->StartNamed("Kestrovan Agent");
  ClearCalls();
  orvidel::base::Error err = prg->Restart();
  EXPECT_EQ(err.message(), "no such file or directory");
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"StopAgent", "StopVpn", "StopWeb", "CloseStore", "RestartProcess"}));
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Restarting);
  ClearCalls();
  prg->StopNamed("Kestrovan Agent");
  EXPECT_TRUE(Calls().empty());
}

// The runner has taken the stop signal before its stop waits for the lock; a restart running meanwhile
// must leave the process to that stop instead of replacing it by an image that never hears of the signal.
TEST_F(ProgramTest, ProgramConcurrencyAStopDuringARestartWinsOverTheReplacement) {
  prg->StartNamed("Kestrovan Agent");
  {
    std::lock_guard g(shared->mu);
    shared->holdStopAgent = true;
  }
  ClearCalls();
  orvidel::base::Error restart_err{"not returned"};
  std::thread restart([&] { restart_err = prg->Restart(); });
  WaitForCall("StopAgent");
  std::thread stop([&] { prg->StopNamed("Kestrovan Agent"); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!prg->StopRequested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(prg->StopRequested());
  Release();
  restart.join();
  stop.join();
  EXPECT_TRUE(restart_err.ok()) << restart_err.message();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopAgent", "StopVpn", "StopWeb", "CloseStore"}));
  // Requests queued behind the stop do nothing either.
  EXPECT_TRUE(prg->Reload().ok());
  EXPECT_TRUE(prg->Restart().ok());
  EXPECT_EQ(Calls().size(), 4u);
}

// The update's files as the agent would download them, from the signed fixtures.
orvidel::update::UpdateFiles FixtureFiles(const std::string& dir, const std::string& signature) {
  std::string fixtures = orvidel::testing::SourceDir() + "/tests/fixtures/update/";
  orvidel::update::UpdateFiles f{dir + "/orvidel.tar.gz", dir + "/orvidel.tar.gz.minisig", {}};
  std::filesystem::copy_file(fixtures + "archive.tar.gz", f.archive);
  std::filesystem::copy_file(fixtures + signature, f.signature);
  return f;
}

// The first line that contains the text, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& text) {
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
    std::string pub = orvidel::testing::ReadFile(orvidel::testing::SourceDir() + "/tests/fixtures/update/test.pub");
    return pub.find(std::string(orvidel::update::BuiltInPublicKey()) + "\n") != std::string::npos &&
           !orvidel::update::BuiltInPublicKey().empty();
  }
  std::vector<std::string> Statuses() {
    std::lock_guard g(shared->mu);
    return shared->statuses;
  }

  std::optional<std::string> oldTmp;
};

TEST_F(ProgramUpdateTest, AnUpdateThatIsNotPossibleIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"an offer no newer than our version",
       [&] { prg->CurrentState()->SetUpdateVersion(orvidel::base::SemVer::Parse("1.1.0").value()); }},
      {"no install directory",
       [&] {
         orvidel::config::SetString("InstallDir", "", orvidel::config::Source::Runtime,
                                    orvidel::config::kPriorityRuntime);
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::size_t lines = LogLines(out->Text()).size();
    EXPECT_EQ(prg->Update().message(), "update not possible") << c.what;
    EXPECT_EQ(LogLines(out->Text()).size(), lines) << c.what;
    EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running) << c.what;
  }
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running"}));
  EXPECT_EQ(IndexOf(Calls(), "DownloadUpdateFiles"), -1);
}

TEST_F(ProgramUpdateTest, AFailedUpdateGoesBackToRunning) {
  orvidel::base::Error err = prg->Update();
  EXPECT_EQ(err.message(), "error downloading update files: got error code 404 from server");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating", "Running"}));
  auto lines = LogLines(out->Text());
  std::vector<std::string> expected = {
      "[main] Kestrovan Agent 1.1.0 updating to 1.2.3",
      "[main] Kestrovan Agent status change: Running -> Updating",
      "[main] Downloading and installing update 1.2.3",
      "[main] Error downloading update files: got error code 404 from server",
      "[main] Error updating agent: error downloading update files: got error code 404 from server",
      "[main] Kestrovan Agent status change: Updating -> Running",
  };
  long at = 0;
  for (const auto& e : expected) {
    long i = IndexOf(std::vector<std::string>(lines.begin() + at, lines.end()), e);
    ASSERT_GE(i, 0) << "missing or out of order: " << e << "\n" << out->Text();
    at += i + 1;
  }
  // A failed update can be tried again at once.
  EXPECT_TRUE(prg->UpdatePossible().first);
}

TEST_F(ProgramUpdateTest, ProgramConcurrencyASuccessfulUpdateStaysUpdatingAndRefusesTheOneWaitingBehindIt) {
  if (!HaveTestKey()) GTEST_SKIP() << "this build carries another update key than the test fixtures";
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  shared->download = [&](const std::string& d) {
    std::unique_lock lk(m);
    cv.wait_for(lk, 10s, [&] { return release; });
    return FixtureFiles(d, "prehashed.minisig");
  };
  orvidel::base::Error first{"not returned"}, second{"not returned"};
  std::thread a([&] { first = prg->Update(); });
  WaitForCall("DownloadUpdateFiles");
  std::thread b([&] { second = prg->Update(); });
  // While the first update holds the lifecycle lock, UpdatePossible answers at once, and says no.
  EXPECT_FALSE(prg->UpdatePossible().first);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(second.message(), "update not possible");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Updating);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating"}));
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DownloadUpdateFiles"), 1);
  EXPECT_EQ(orvidel::testing::ReadFile(dir / "inst/bin/orvidel.update-backup"), "running");
  EXPECT_GE(IndexOf(LogLines(out->Text()), "[main] Kestrovan Agent 1.1.0 updated"), 0);
  // The temporary directory is gone; the offer stays.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  EXPECT_EQ(prg->UpdatePossible().second->String(), "1.2.3");
}

TEST_F(ProgramUpdateTest, ProgramConcurrencyAnUpdateWaitingBehindAFailedOneRunsAfresh) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  shared->download = [&](const std::string&) {
    std::unique_lock lk(m);
    if (++calls == 1) cv.wait_for(lk, 10s, [&] { return release; });
    return orvidel::update::UpdateFiles{{}, {}, orvidel::base::Error("timeout")};
  };
  orvidel::base::Error first, second;
  std::thread a([&] { first = prg->Update(); });
  WaitForCall("DownloadUpdateFiles");
  std::thread b([&] { second = prg->Update(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first.message(), "error downloading update files: timeout");
  EXPECT_EQ(second.message(), "error downloading update files: timeout");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating", "Running", "Updating", "Running"}));
}

TEST_F(ProgramUpdateTest, AfterTheServiceStopAnUpdateIsRefused) {
  prg->StopNamed("Kestrovan Agent");
  ClearCalls();
  EXPECT_EQ(prg->Update().message(), "update not possible");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ProgramTest, UpdatePossibleFollowsOfferStatusVersionAndInstallDir) {
  auto [before, none] = prg->UpdatePossible();
  EXPECT_FALSE(before);
  EXPECT_FALSE(none.has_value());
  prg->StartNamed("Kestrovan Agent");
  auto st = prg->CurrentState();
  using orvidel::base::SemVer;
  EXPECT_FALSE(prg->UpdatePossible().first);  // nothing offered
  st->SetUpdateVersion(SemVer::Parse("1.1.0+other").value());
  EXPECT_FALSE(prg->UpdatePossible().first);  // equal by precedence
  st->SetUpdateVersion(SemVer::Parse("1.2.0").value());
  EXPECT_FALSE(prg->UpdatePossible().first);  // no InstallDir
  EXPECT_EQ(prg->UpdatePossible().second->String(), "1.2.0");
  orvidel::config::SetString("InstallDir", dir.path(), orvidel::config::Source::Runtime,
                             orvidel::config::kPriorityRuntime);
  EXPECT_TRUE(prg->UpdatePossible().first);
  st->SetProgramStatus(ProgramStatus::Reloading);
  EXPECT_FALSE(prg->UpdatePossible().first);
  prg->StopNamed("Kestrovan Agent");
}

TEST_F(ProgramTest, ProgramConcurrencyReloadsRunOneAfterTheOther) {
  prg->StartNamed("Kestrovan Agent");
  {
    std::lock_guard g(shared->mu);
    shared->holdStopAgent = true;
  }
  std::thread a([&] { EXPECT_TRUE(prg->Reload().ok()); });
  WaitForCall("StopAgent");
  std::thread b([&] { EXPECT_TRUE(prg->Reload().ok()); });
  std::thread c([&] { EXPECT_EQ(prg->Restart().message(), "no such file or directory"); });
  // The lifecycle lock is held by the first reload; UpdatePossible still answers at once.
  std::atomic<bool> answered{false};
  std::thread d([&] {
    prg->UpdatePossible();
    answered = true;
  });
  d.join();
  EXPECT_TRUE(answered.load());
  std::this_thread::sleep_for(50ms);
  Release();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(shared->maxActive, 1);
  prg->StopNamed("Kestrovan Agent");
}

}  // namespace
