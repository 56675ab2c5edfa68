#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/semver.h"
#include "journal/journal.h"
#include "program_interface.h"
#include "service/logger.h"
#include "service/service.h"
#include "state/state.h"
#include "update/update.h"

namespace orvidel {

// The running parts of one run, built anew at every start. The program drives them through these steps in
// its fixed order; tests replace them with fakes that record the order.
class Components {
 public:
  virtual ~Components() = default;
  // Opens the store; a failure ends the process.
  virtual void OpenStore(const base::Logger& logger) = 0;
  // Makes the VPN manager on the store and the state and starts its request loop as a task. Like the store,
  // a loop that cannot start (no thread to be had) ends the process; so do the next two.
  virtual void StartVpn(const base::Logger& logger, std::shared_ptr<state::State> st) = 0;
  // Makes the agent and starts its main loop as a task.
  virtual void StartAgent(ProgramInterface& prg, const base::Logger& logger,
                          std::shared_ptr<state::State> st) = 0;
  // Makes the web console and starts it as a task.
  virtual void StartWeb(ProgramInterface& prg, journal::Journal& journal, const base::Logger& logger,
                        std::shared_ptr<state::State> st) = 0;
  // Each returns once its part has taken its signal.
  virtual void StopAgent() = 0;
  virtual void StopVpn() = 0;
  virtual void StopWeb() = 0;
  virtual void CloseStore() = 0;
  // Reports a status change to the server while the agent is connected; never blocks.
  virtual void SendStatus(const std::string& status) = 0;
  // Replaces the process by a fresh run of the program; returns only on failure.
  virtual base::Error RestartProcess() = 0;
  // Whether the file that RestartProcess runs starts as this agent; asked by an update once it has
  // installed the archive, before it counts as done.
  virtual base::Error CheckProgramStarts() = 0;
  // The agent's download of the update archive and its signature into the directory.
  virtual base::Result<update::UpdateFiles> DownloadUpdateFiles(const std::string& dir) = 0;
};

// The components the program runs with: the store, the VPN manager, the agent and the web console.
std::unique_ptr<Components> NewComponents();

// The lifecycle object: builds, starts, stops, reloads and restarts every running part, and keeps and
// reports the program status. One lifecycle lock serialises Start, Stop, Reload, Restart and Update;
// UpdatePossible never waits for it.
class Program final : public ProgramInterface, public service::Receiver {
 public:
  Program(journal::Journal& journal, const base::Logger& logger, std::unique_ptr<Components> parts);

  void SetServiceLogger(std::shared_ptr<service::ServiceLogger> slogger) { slogger_ = std::move(slogger); }

  // Settings initialisation and validation with their messages; an initialisation failure ends the process.
  void initConfig();
  void validateConfig();

  base::Error Start(service::Service& s) override;
  base::Error Stop(service::Service& s) override;
  // The same without a service (tests).
  void StartNamed(const std::string& name);
  void StopNamed(const std::string& name);

  base::Error Reload() override;
  base::Error Restart() override;
  // Downloads, checks and installs the offered update with the lifecycle lock held throughout; refused with
  // "update not possible" unless UpdatePossible. The status is Updating meanwhile, Running again after a
  // failure, and stays Updating after success until the caller restarts the program.
  base::Error Update() override;
  // Whether an update can run now (an offered version newer than ours, status Running, InstallDir set),
  // and the offered version in every case. Takes no lifecycle lock.
  std::pair<bool, std::optional<base::SemVer>> UpdatePossible() override;

  // The state of the current run (or of none, before the first start).
  std::shared_ptr<state::State> CurrentState() const { return state_.load(); }
  // Whether the service stop has been asked for; it may still wait for the lifecycle lock.
  bool StopRequested() const { return stopping_.load(); }

 private:
  // Builds and starts every running part, and takes them all down again; both run under lifecycle_.
  void startParts();
  void stopParts();
  void SetStatus(state::ProgramStatus s);
  // Runs one lifecycle step. A step that throws half-way leaves parts in a state that no later operation
  // can put right: the process then ends with status 1 after "[main] Error <doing>: <what>", as it does
  // when a start cannot open the store, and the service manager starts it afresh. An abort passes through.
  template <class F>
  auto Guarded(const char* doing, F&& step) -> decltype(step());
  // The update's download, check and installation; a step that throws fails the update with its text.
  base::Error downloadAndInstallUpdate();
  base::Error installUpdate();

  journal::Journal& journal_;
  base::Logger logger_;
  std::shared_ptr<service::ServiceLogger> slogger_;
  std::unique_ptr<Components> parts_;

  std::mutex lifecycle_;
  bool running_ = false;   // under lifecycle_
  bool finished_ = false;  // under lifecycle_: the service stop has run
  // Set by the service stop before it waits for the lifecycle lock: the stop signal is taken by then, so a
  // restart that holds the lock must not replace the process, or the new image would run on.
  std::atomic<bool> stopping_{false};
  std::atomic<std::shared_ptr<state::State>> state_;
};

}  // namespace orvidel
