#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "state/state.h"
#include "store/store.h"
#include "vpn/child.h"
#include "vpn/config_file.h"
#include "vpn/management.h"

namespace orvidel::vpn {

enum class Status : int { Stopped = 0, Stopping = 1, Starting = 2, Started = 3 };
// "Stopped", "Stopping", "Starting", "Started"; any other value "Undefined".
std::string ToString(Status s);

// What the manager reads from the settings and the data directories, read anew at every use. The program
// binds them to its settings (bound_settings.h); every member is set.
struct Settings {
  std::function<std::string()> OpenvpnExecutable;
  std::function<std::string()> OpenvpnConfig;
  std::function<std::string()> OpenvpnHost;
  std::function<int64_t()> OpenvpnPort;
  // Each gives the path of the file found, created or written.
  std::function<base::Result<std::string>(const std::string& name, int mode)> FindOrNewDataFile;
  std::function<base::Result<std::string>(const std::string& name, std::string_view contents, int mode)>
      WriteDataFile;
};

struct Options {
  Settings settings;
  // The management interface's address (also passed to OpenVPN) and the clock of every schedule.
  ManagementOptions management;
  std::shared_ptr<base::Clock> clock;  // empty: the system clock
};

// The given settings with the system clock: what the program runs with.
Options DefaultOptions(Settings settings);

// Supervises the one OpenVPN client process: a request loop takes start, restart, stop and done signals
// one at a time; every started process gets a monitor task, which restarts a process that ended on its own
// after a back-off, and a management task (or the emulator for a test executable). Such a restart whose
// start fails (no descriptor for the password file, no process to be had) is tried again on the same
// back-off schedule, so that a passing shortage never leaves the tunnel down for good; a start asked for
// from outside that fails is not repeated.
//
// Failures are logged and leave the loop running; a step that throws is logged as the failure of its
// start or stop. However the loop ends, it closes its signals, so no sender waits on it afterwards.
class VPNManager : public std::enable_shared_from_this<VPNManager> {
 public:
  VPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
             std::shared_ptr<store::Store> store, Options options);
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  // The request loop; returns after a done signal. Afterwards every signal returns at once, untaken.
  void Run();
  // Each hands one signal to the loop and returns once the loop has taken it (or has ended).
  void Start();
  void Restart();
  void Stop();
  // Stop, then done: returns after the stop has been carried out and the loop has ended.
  void End();

  Status GetStatus() const;
  bool IsStarted() const;
  bool ConfigExists() const;
  // Whether the configuration file was written (see updateConfigFile).
  base::Result<bool> UpdateConfig(std::string_view text);
  base::Error SendManagementCommand(const std::string& cmd, Management::ReplyFn callback);

 private:
  enum class Request { Start, Restart, Stop, Done, AutoStart };

  void send(Request r);
  void setStatus(Status s);
  void setStatusLocked(Status s);  // mu_ held for writing

  // What a start of OpenVPN needs: its arguments and the management password they name the file of.
  struct Launch {
    std::vector<std::string> args;
    std::string password;
  };
  struct ManagementPassword {
    std::string password;
    std::string path;
  };

  // Each true when the start got under way and failed (the status is back to Stopped).
  bool tryStart();
  bool startOpenVPN();
  void tryStop();
  base::Result<Launch> openVPNargs();
  base::Result<ManagementPassword> createManagementPwFile();
  std::string getStatusPath();
  void stopOpenVPN();
  base::Error sendExitSignalCommand();
  Child::SignalResult killOpenVPNProcess(const std::shared_ptr<Child>& child);
  void monitorProcess(const std::shared_ptr<Child>& child);
  // The back-off, then an automatic start if the status is still Stopped and the loop still runs.
  void restartAfterBackoff();
  // The same in a task of its own, after an automatic start that failed.
  void scheduleRestart();
  // False when the loop ended during the wait, so that no restart follows.
  bool restartWait();
  void fakeManage(const std::shared_ptr<Child>& child);
  bool isCurrent(const std::shared_ptr<Child>& child) const;

  void storeOpenVPNProcessInfo(int64_t pid);
  void clearOpenVPNProcessInfo();
  void killStaleOpenVPNProcess();

  // Waits up to d of the manager's clock; true when the loop has ended (or `child`, if given, was reaped).
  bool waitForEnd(base::Clock::Duration d, const std::shared_ptr<Child>& child);

  base::Logger logger_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<store::Store> store_;
  Settings settings_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<Management> mgmt_;

  base::Channel<Request> requests_;

  mutable std::shared_mutex mu_;
  Status status_ = Status::Stopped;
  std::shared_ptr<Child> cmd_;
  int restartCount_ = 0;
  std::optional<base::Clock::TimePoint> lastRestart_;  // none: the zero time

  // The end of the loop, for tasks that wait (back-off, emulator).
  std::mutex lifeMu_;
  std::condition_variable lifeCv_;
  bool ended_ = false;
};

std::shared_ptr<VPNManager> NewVPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
                                          std::shared_ptr<store::Store> store, Options options);
// With DefaultOptions(settings).
std::shared_ptr<VPNManager> NewVPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
                                          std::shared_ptr<store::Store> store, Settings settings);

}  // namespace orvidel::vpn
