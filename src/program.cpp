#include "program.h"

#include "base/panic.h"
#include "base/text.h"
#include "config/config.h"
#include "update/signature.h"
#include "update/temp_dir.h"

namespace orvidel {

using state::ProgramStatus;

Program::Program(journal::Journal& journal, const base::Logger& logger, std::unique_ptr<Components> parts)
    : journal_(journal), logger_(logger), parts_(std::move(parts)) {}

void Program::initConfig() {
  config::InitResult r = config::Initialize();
  if (r.err) {
    // The program log carries the same failure; the service logger has nowhere to report its own.
    if (slogger_) (void)slogger_->Error("Error initializing configuration: " + r.err.message());
    logger_.Fatal("[main] Error initializing configuration: " + r.err.message());
  }
  for (const std::string& w : r.warnings) {
    // As above.
    if (slogger_) (void)slogger_->Warning(w);
    logger_.Print("[main] WARNING:" + w);
  }
}

void Program::validateConfig() {
  for (const base::Error& e : config::Validate()) {
    // The program log carries it as well; the service logger has nowhere to report its own failure.
    if (slogger_) (void)slogger_->Error(e.message());
    logger_.Print("[main] ERROR:" + e.message());
  }
}

base::Error Program::Start(service::Service& s) {
  StartNamed(s.String());
  return {};
}

base::Error Program::Stop(service::Service& s) {
  StopNamed(s.String());
  return {};
}

void Program::StartNamed(const std::string& name) {
  std::lock_guard g(lifecycle_);
  if (finished_) return;
  Guarded("starting", [&] {
    logger_.Print("[main] Start " + name);
    startParts();
  });
}

void Program::StopNamed(const std::string& name) {
  stopping_ = true;
  std::lock_guard g(lifecycle_);
  Guarded("stopping", [&] {
    logger_.Print("[main] Stop " + name);
    stopParts();
  });
  // Requests queued behind the stop must not build the parts again just before the process ends.
  finished_ = true;
}

void Program::startParts() {
  logger_.Print("[main] Configuration:");
  config::Print(journal_);
  auto st = std::make_shared<state::State>(config::ComputerName());
  state_.store(st);
  parts_->OpenStore(logger_);
  parts_->StartVpn(logger_, st);
  // A notice only, and the service logger has nowhere to report its own failure.
  if (slogger_) (void)slogger_->Info("Connecting to server at " + base::RedactURL(config::ServerUrl()));
  parts_->StartAgent(*this, logger_, st);
  if (slogger_) {
    // As above.
    (void)slogger_->Info(
        base::Str("Starting web server on ", config::ListenHost(), ":", config::ListenPort()));
  }
  parts_->StartWeb(*this, journal_, logger_, st);
  running_ = true;
  SetStatus(ProgramStatus::Running);
}

void Program::stopParts() {
  if (!running_) return;
  running_ = false;
  parts_->StopAgent();
  parts_->StopVpn();
  parts_->StopWeb();
  parts_->CloseStore();
}

void Program::SetStatus(ProgramStatus s) {
  std::shared_ptr<state::State> st = state_.load();
  logger_.Print("[main] Kestrovan Agent status change: " + ToString(st->GetProgramStatus()) + " -> " +
                ToString(s));
  st->SetProgramStatus(s);
  parts_->SendStatus(ToString(s));
}

template <class F>
auto Program::Guarded(const char* doing, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    logger_.Fatal(std::string("[main] Error ") + doing + ": " + e.what());
  }
}

base::Error Program::Reload() {
  std::lock_guard g(lifecycle_);
  if (finished_ || stopping_) return {};
  return Guarded("reloading", [&] {
    logger_.Print("[main] Kestrovan Agent " + config::Version() + " reloading");
    if (state_.load()) SetStatus(ProgramStatus::Reloading);
    stopParts();
    initConfig();
    validateConfig();
    logger_.Print("[main] Kestrovan Agent " + config::Version() + " reloaded");
    startParts();
    return base::Error();
  });
}

base::Error Program::Restart() {
  std::lock_guard g(lifecycle_);
  if (finished_ || stopping_) return {};
  return Guarded("restarting", [&] {
    logger_.Print("[main] Kestrovan Agent " + config::Version() + " restarting");
    if (state_.load()) SetStatus(ProgramStatus::Restarting);
    stopParts();
    // A service stop that came meanwhile waits for the lock and then ends the process; the new image would
    // never hear of it.
    if (stopping_) return base::Error();
    return parts_->RestartProcess();
  });
}

base::Error Program::Update() {
  std::lock_guard g(lifecycle_);
  // After the service stop nothing runs any more: there is nothing to update, and no restart would follow.
  if (finished_ || stopping_) return base::Error("update not possible");
  auto [possible, offered] = UpdatePossible();
  if (!possible) return base::Error("update not possible");
  logger_.Print("[main] Kestrovan Agent " + config::Version() + " updating to " + offered->String());
  SetStatus(ProgramStatus::Updating);
  if (base::Error err = downloadAndInstallUpdate()) {
    logger_.Print("[main] Error updating agent: " + base::LogFailure(err));
    SetStatus(ProgramStatus::Running);
    return err;
  }
  logger_.Print("[main] Kestrovan Agent " + config::Version() + " updated");
  return {};
}

base::Error Program::downloadAndInstallUpdate() {
  // The update's own failures are values; one that throws fails the update the same way, and the program
  // goes on as it was.
  try {
    return installUpdate();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

base::Error Program::installUpdate() {
  update::UpdateRun run;
  run.logger = &logger_;
  run.offered = state_.load()->UpdateVersion();
  run.installDir = config::InstallDir();
  run.publicKey = std::string(update::BuiltInPublicKey());
  run.tempRoot = update::TempRoot();
  run.download = [this](const std::string& dir) { return parts_->DownloadUpdateFiles(dir); };
  run.checkStart = [this] { return parts_->CheckProgramStarts(); };
  return update::downloadAndInstallUpdate(run);
}

std::pair<bool, std::optional<base::SemVer>> Program::UpdatePossible() {
  std::shared_ptr<state::State> st = state_.load();
  if (!st) return {false, std::nullopt};
  std::optional<base::SemVer> offered = st->UpdateVersion();
  if (!offered) return {false, std::nullopt};
  if (st->GetProgramStatus() != ProgramStatus::Running) return {false, offered};
  if (!offered->GreaterThan(config::SemVersion())) return {false, offered};
  if (config::InstallDir().empty()) return {false, offered};
  return {true, offered};
}

}  // namespace orvidel
