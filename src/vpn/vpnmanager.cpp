/*
 * Runs and supervises one OpenVPN process. Start, Stop, Restart and End only queue requests, and
 * Run carries them out one at a time, so a start and a stop never overlap. A start launches the
 * child and records its pid and name in the store. It then hands the child to a monitor task, and
 * also to either the management task or, for an executable path containing "fake", an emulator.
 * When the monitor sees a process end that nobody was stopping, it waits on the back-off schedule
 * and queues an automatic start. mu_ guards the status, cmd_ and the restart counters, while
 * lifeMu_ and lifeCv_ wake waiters when the loop ends or a process finishes.
 */
#include "vpn/vpnmanager.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/oserror.h"
#include "base/panic.h"
#include "base/spawn.h"
#include "base/text.h"
#include "util/crypto.h"
#include "vpn/notifications.h"
#include "vpn/proc.h"
#include "vpn/vpn_logger.h"

namespace orvidel::vpn {

using namespace std::chrono_literals;
using base::Str;

namespace {

// These are the waits before each restart in a series, indexed by restartCount_ and held at the
// last entry from the eighth restart on. Counts 0, 1 and 2 wait 1, 2 and 5 seconds, and a count of
// 10 waits 60 seconds.
constexpr int kBackoffSeconds[] = {1, 2, 5, 10, 20, 30, 45, 60};
// A series of automatic restarts is forgotten after twice the longest wait, taken as minutes.
constexpr auto kBackoffReset = std::chrono::seconds(60 * 60 * 2);
// With the 100 ms pause, a stop polls for about 6.1 seconds for the monitor to report the process
// gone before it gives up.
constexpr int kStopChecks = 61;
constexpr auto kStopCheckPause = 100ms;
// The text has eight fields, so the emulator sets the remote address and port and writes the local
// address empty. The empty local port does not parse and keeps its old value.
constexpr const char* kFakeState = "1668712109,CONNECTED,SUCCESS,5.5.0.2,123.123.123.123,7473,,";

}  // namespace

std::string ToString(Status s) {
  switch (s) {
    case Status::Stopped:
      return "Stopped";
    case Status::Stopping:
      return "Stopping";
    case Status::Starting:
      return "Starting";
    case Status::Started:
      return "Started";
  }
  // Reached only for a value outside the four named statuses.
  return "Undefined";
}

VPNManager::VPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
                       std::shared_ptr<store::Store> store, Options options)
    : logger_(logger),
      state_(std::move(state)),
      store_(std::move(store)),
      settings_(std::move(options.settings)) {
  // Unless the management options name their own clock, the manager's clock also paces the
  // management dialogue, so one clock governs the back-off waits, the stop polling and the
  // dialogue.
  clock_ = options.clock ? options.clock : base::Clock::System();
  if (!options.management.clock) options.management.clock = clock_;
  mgmt_ = std::make_shared<Management>(logger_, state_, std::move(options.management));
}

std::shared_ptr<VPNManager> NewVPNManager(const base::Logger& logger, std::shared_ptr<state::State> state,
                                          std::shared_ptr<store::Store> store, Options options) {
  return std::make_shared<VPNManager>(logger, std::move(state), std::move(store), std::move(options));
}

// ---- The request loop ---------------------------------------------------------------------------------

void VPNManager::Run() {
  // However the loop ends, from now on no sender waits: a monitor's late start, or a second End, returns
  // at once, and the tasks that wait for the end stop waiting.
  struct Ending {
    VPNManager& m;
    ~Ending() {
      // Closing the queue first makes every later send return at once, instead of queueing behind
      // a loop that no longer reads.
      m.requests_.Close();
      std::lock_guard lk(m.lifeMu_);
      // ended_ is set under lifeMu_, so a waiter that is checking its predicate cannot miss this
      // notification.
      m.ended_ = true;
      m.lifeCv_.notify_all();
    }
  } ending{*this};
  // A configuration present at launch starts OpenVPN before any request is read.
  if (ConfigExists()) {
    logger_.Print("[vpn] Found VPN config, starting");
    tryStart();
  }
  while (auto req = requests_.Receive()) {
    // Done leaves the loop at once. Requests queued behind it are never carried out.
    if (*req == Request::Done) break;
    switch (*req) {
      case Request::Stop:
        tryStop();
        break;
      case Request::Restart:
        // The stop polls until the monitor marks the process Stopped, or until it gives up, so the
        // following start usually finds a status that lets it proceed.
        tryStop();
        tryStart();
        break;
      case Request::Start:
        tryStart();
        break;
      case Request::AutoStart:
        // The process ended on its own; as long as its starts fail, they are tried again on the back-off
        // schedule, as long as it ends it is restarted on it.
        if (tryStart()) scheduleRestart();
        break;
      case Request::Done:
        break;
    }
  }
}

void VPNManager::send(Request r) {
  // Untaken once the loop has ended: a manager that no longer runs has nothing to start or stop.
  (void)requests_.Send(r);
}
void VPNManager::Start() {
  send(Request::Start);
}
void VPNManager::Restart() {
  send(Request::Restart);
}
void VPNManager::Stop() {
  send(Request::Stop);
}
// Stop is queued ahead of Done, so the loop stops the process before it leaves.
void VPNManager::End() {
  Stop();
  send(Request::Done);
}

Status VPNManager::GetStatus() const {
  std::shared_lock lk(mu_);
  return status_;
}

bool VPNManager::IsStarted() const {
  return GetStatus() == Status::Started;
}

// The check is by pointer identity: a child replaced by a later start is no longer current.
bool VPNManager::isCurrent(const std::shared_ptr<Child>& child) const {
  std::shared_lock lk(mu_);
  return cmd_ == child;
}

void VPNManager::setStatus(Status s) {
  std::unique_lock lk(mu_);
  setStatusLocked(s);
}

// The caller must hold mu_ exclusively.
void VPNManager::setStatusLocked(Status s) {
  // Running changes under the same lock as the status, so the two can never disagree for long.
  state_->SetVpnRunning(s == Status::Started);
  logger_.Print("[vpn] VPN status: " + ToString(status_) + " -> " + ToString(s));
  status_ = s;
}

bool VPNManager::ConfigExists() const {
  return NonEmptyFile(settings_.OpenvpnConfig());
}

base::Result<bool> VPNManager::UpdateConfig(std::string_view text) {
  return updateConfigFile(settings_.OpenvpnConfig(), text);
}

base::Error VPNManager::SendManagementCommand(const std::string& cmd, Management::ReplyFn callback) {
  return mgmt_->SendManagementCommand(cmd, std::move(callback));
}

// Returns true when the loop has ended, or the given child has finished, before the duration
// passes, and false on a time-out. With a null child it waits only for the end. The clock converts
// the duration into real waiting time.
bool VPNManager::waitForEnd(base::Clock::Duration d, const std::shared_ptr<Child>& child) {
  std::unique_lock lk(lifeMu_);
  return lifeCv_.wait_for(lk, clock_->Real(d), [&] { return ended_ || (child && child->Finished()); });
}

// ---- Start ----------------------------------------------------------------------------------------------

bool VPNManager::tryStart() {
  // Returns true only when a start that had reached Starting then failed, which is what makes an
  // automatic start schedule another try.
  try {
    return startOpenVPN();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    logger_.Print(std::string("[vpn] Error starting OpenVPN: ") + e.what());
    // The failure happened before the status became Starting, so the status is left as it was and
    // no retry follows.
    if (GetStatus() != Status::Starting) return false;
    setStatus(Status::Stopped);
    return true;
  }
}

void VPNManager::tryStop() {
  try {
    stopOpenVPN();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    logger_.Print(std::string("[vpn] Error stopping OpenVPN: ") + e.what());
  }
}

bool VPNManager::startOpenVPN() {
  Status s = GetStatus();
  // A start while another is under way or already running does nothing and counts as no failure.
  if (s == Status::Starting || s == Status::Started) return false;
  // Any leftover process that the store records from an earlier run is cleared before a new one is
  // launched with the same configuration.
  killStaleOpenVPNProcess();
  std::string exe = settings_.OpenvpnExecutable();
  if (exe.empty()) {
    logger_.Print("[vpn] OpenVPN executable not found, cannot start VPN Manager");
    return false;
  }
  logger_.Print("[vpn] Starting OpenVPN (" + exe + ") with config: " + settings_.OpenvpnConfig());
  setStatus(Status::Starting);
  base::Result<Launch> launch = openVPNargs();
  if (!launch.ok()) {
    logger_.Print("[vpn] Error getting OpenVPN arguments: " + launch.error().message());
    setStatus(Status::Stopped);
    return true;
  }
  logger_.Print("[vpn] OpenVPN arguments: " + base::FormatList(launch->args));

  VPNLogger out = NewVPNLogger(logger_);
  auto child =
      std::make_shared<Child>(exe, launch->args, [out](std::string_view chunk) { out.Write(chunk); });
  {
    std::unique_lock lk(mu_);
    // cmd_ is set before Start, so the monitor and isCurrent compare against this child from the
    // outset. If Start fails, the child stays recorded, and stopOpenVPN then treats it as not
    // started.
    cmd_ = child;
  }
  if (base::Error err = child->Start()) {
    logger_.Print("[vpn] Error starting OpenVPN: " + err.message());
    setStatus(Status::Stopped);
    return true;
  }
  int64_t pid = child->Pid();
  logger_.Print(Str("[vpn] Started OpenVPN, pid is ", pid));
  // The pid and name are recorded so that killStaleOpenVPNProcess in a later run can recognise
  // this process if it is left behind.
  storeOpenVPNProcessInfo(pid);
  setStatus(Status::Started);

  auto self = shared_from_this();
  if (base::Error err = base::Spawn("vpn monitor", [self, child] { self->monitorProcess(child); })) {
    // Unwatched, the process could end without anyone noticing or restarting it: the start has failed.
    logger_.Print("[vpn] Error starting OpenVPN: " + err.message());
    // Only the reaping matters: the process is killed on purpose, and one already gone needs no kill.
    (void)child->Signal(SIGKILL);
    (void)child->Wait();
    clearOpenVPNProcessInfo();
    setStatus(Status::Stopped);
    return true;
  }
  // An executable path containing "fake" selects the emulator in place of a management connection.
  if (exe.find("fake") != std::string::npos) {
    if (base::Error err = base::Spawn("vpn emulator", [self, child] { self->fakeManage(child); })) {
      logger_.Print("[vpn] Error starting fake management interface emulator: " + err.message());
    }
  } else if (base::Error err = base::Spawn("vpn management", [self, child, password = launch->password] {
               // A task whose process has been replaced must not talk to the next process's interface.
               self->mgmt_->manage(password, [&] { return self->IsStarted() && self->isCurrent(child); });
             })) {
    // As when the management task gives up: the process runs on, unfollowed, and a stop falls back to
    // SIGINT.
    logger_.Print("[vpn] Error connecting to OpenVPN management interface: " + err.message());
    logger_.Print("[vpn] Giving up connecting to OpenVPN management interface");
  }
  // false means the process is running, so an automatic start schedules no further try.
  return false;
}

// The arguments come in this order: an optional --remote, then the config, the status file with
// status version 2, and the management host, port and password file, then an optional --rport. A
// port setting of 0 means no --rport.
base::Result<VPNManager::Launch> VPNManager::openVPNargs() {
  base::Result<ManagementPassword> pw = createManagementPwFile();
  if (!pw.ok()) return pw.error();
  Launch launch;
  launch.password = std::move(pw->password);
  std::vector<std::string>& args = launch.args;
  std::string host = settings_.OpenvpnHost();
  if (!host.empty()) {
    args.push_back("--remote");
    args.push_back(host);
  }
  args.push_back("--config");
  args.push_back(settings_.OpenvpnConfig());
  std::string status = getStatusPath();
  args.push_back("--status");
  args.push_back(status);
  args.push_back("--status-version");
  args.push_back("2");
  const ManagementOptions& m = mgmt_->options();
  args.push_back("--management");
  args.push_back(m.host);
  args.push_back(std::to_string(m.port));
  args.push_back(pw->path);
  int64_t port = settings_.OpenvpnPort();
  if (port != 0) {
    args.push_back("--rport");
    args.push_back(std::to_string(port));
  }
  return launch;
}

base::Result<VPNManager::ManagementPassword> VPNManager::createManagementPwFile() {
  // A new random password is made for each start. It is written readable by the owner only and
  // also returned, so the management task can answer the prompt with it.
  std::string pw = util::RandString(32);
  base::Result<std::string> path = settings_.WriteDataFile("management.pw", pw, 0600);
  if (!path.ok()) {
    base::Error err = path.error().Wrap("could not create management password file");
    logger_.Print("[vpn] Error creating management password file: " + err.message());
    return err;
  }
  logger_.Print("[vpn] Created management password file at " + *path);
  return ManagementPassword{std::move(pw), std::move(*path)};
}

// On failure the error is logged and an empty path comes back, which openVPNargs passes after
// --status as it is.
std::string VPNManager::getStatusPath() {
  base::Result<std::string> path = settings_.FindOrNewDataFile("openvpn.status", 0600);
  if (!path.ok()) {
    logger_.Print("[vpn] Error creating openvpn status file: " + path.error().message());
    return "";
  }
  return *path;
}

// ---- Stop -----------------------------------------------------------------------------------------------

void VPNManager::stopOpenVPN() {
  std::shared_ptr<Child> child;
  {
    std::shared_lock lk(mu_);
    child = cmd_;
  }
  // With no child, or a child whose Start failed, there is nothing to signal, and the status
  // simply becomes Stopped.
  if (!child || !child->Started()) {
    setStatus(Status::Stopped);
    return;
  }
  logger_.Print("[vpn] Stopping OpenVPN");
  setStatus(Status::Stopping);
  // The graceful route goes through the management interface. Only when the command cannot be
  // queued, because no connection is up, does the process get SIGINT directly.
  if (base::Error err = sendExitSignalCommand()) {
    logger_.Print("[vpn] Error sending SIGTERM to OpenVPN: " + err.message());
    logger_.Print("[vpn] Killing OpenVPN process");
    Child::SignalResult r = killOpenVPNProcess(child);
    // The process had already ended, so there is nothing to wait for.
    if (r.finished) {
      logger_.Print("[vpn] Process is already stopped");
      setStatus(Status::Stopped);
      return;
    }
    if (r.err) logger_.Print("[vpn] Error stopping OpenVPN: SyscallError " + r.err.message());
  }
  // The loop waits for the monitor task, which sets Stopped when the process ends, and polls the
  // status without touching the child.
  for (int i = 0; i < kStopChecks; ++i) {
    if (GetStatus() == Status::Stopped) {
      logger_.Print("[vpn] OpenVPN stopped successfully");
      return;
    }
    clock_->Sleep(kStopCheckPause);
  }
  // After giving up, the status stays Stopping. A later start is still allowed, because it refuses
  // only Starting and Started.
  logger_.Print(Str("[vpn] Could not stop OpenVPN (", static_cast<int64_t>(child->Pid()), "), giving up"));
}

base::Error VPNManager::sendExitSignalCommand() {
  logger_.Print("[vpn] Sending SIGTERM to OpenVPN management interface");
  base::Logger logger = logger_;
  // The reply comes later, in the management task, so the callback keeps its own copy of the
  // logger.
  base::Error err = SendManagementCommand("signal SIGTERM", [logger](const std::string& reply) {
    if (reply.find("SUCCESS") != std::string::npos) {
      logger.Print("[vpn] Successfully sent SIGTERM to OpenVPN");
    } else {
      logger.Print("[vpn] Warning: could not send SIGTERM to OpenVPN: " + reply);
    }
  });
  return err.Wrap("could not send SIGTERM to OpenVPN");
}

Child::SignalResult VPNManager::killOpenVPNProcess(const std::shared_ptr<Child>& child) {
  logger_.Print(
      Str("[vpn] Stopping OpenVPN (", static_cast<int64_t>(child->Pid()), ") gracefully with SIGINT"));
  return child->Signal(SIGINT);
}

// ---- Monitor and back-off -------------------------------------------------------------------------------

void VPNManager::monitorProcess(const std::shared_ptr<Child>& child) {
  // Blocks until the process ends and has been reaped.
  base::Error err = child->Wait();
  {
    std::lock_guard lk(lifeMu_);
    lifeCv_.notify_all();  // an emulator of this process ends
  }
  if (!err) {
    logger_.Print("[vpn] OpenVPN ended normally");
  } else {
    logger_.Print("[vpn] OpenVPN ended with error: " + err.message());
  }
  bool endedOnItsOwn;
  {
    // One step, so that no start can replace the process in the middle of it.
    std::unique_lock lk(mu_);
    if (cmd_ != child) return;  // a later start owns the record and the status now
    clearOpenVPNProcessInfo();
    Status old = status_;
    setStatusLocked(Status::Stopped);
    // Only a process that was Starting or Started ended on its own. Stopping means a stop asked
    // for the end, so no restart follows.
    endedOnItsOwn = old == Status::Started || old == Status::Starting;
  }
  if (!endedOnItsOwn) return;
  restartAfterBackoff();
}

void VPNManager::restartAfterBackoff() {
  // No restart is queued if the loop ended during the wait.
  if (!restartWait()) return;
  // A manual start during the wait has already changed the status, so a second start is not queued
  // on top of it.
  if (GetStatus() != Status::Stopped) return;
  logger_.Print("[vpn] Restarting OpenVPN process");
  send(Request::AutoStart);
}

void VPNManager::scheduleRestart() {
  auto self = shared_from_this();
  // This path is used after a failed start. The wait runs in its own task so the request loop is
  // not held up.
  if (base::Error err = base::Spawn("vpn restart", [self] { self->restartAfterBackoff(); })) {
    logger_.Print("[vpn] Error restarting OpenVPN: " + err.message());
  }
}

// Reads the count under mu_, waits with the lock released, then records this restart. For example,
// a restart more than two hours after the previous one resets the count to 0 and waits 1 second.
// Returns false when the loop ended during the wait.
bool VPNManager::restartWait() {
  int seconds;
  {
    std::unique_lock lk(mu_);
    auto now = clock_->Now();
    if (!lastRestart_ || now - *lastRestart_ > kBackoffReset) restartCount_ = 0;
    seconds = kBackoffSeconds[std::min(restartCount_, 7)];
  }
  logger_.Print(Str("[vpn] Waiting ", seconds, " seconds before restarting OpenVPN"));
  bool ended = waitForEnd(std::chrono::seconds(seconds), nullptr);
  {
    std::unique_lock lk(mu_);
    lastRestart_ = clock_->Now();
    restartCount_++;
  }
  return !ended;
}

// ---- The emulator ---------------------------------------------------------------------------------------

void VPNManager::fakeManage(const std::shared_ptr<Child>& child) {
  logger_.Print("[vpn] Starting fake management interface emulator");
  processStateMessage(logger_, *state_, kFakeState);
  // The counts start at zero for each emulator and grow by 0 to 9999 each every five seconds,
  // until the loop ends or the child finishes.
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> draw(0, 9999);
  int64_t in = 0, out = 0;
  while (!waitForEnd(5s, child)) {
    in += draw(rng);
    out += draw(rng);
    processByteCountMessage(logger_, *state_, Str(in, ",", out));
  }
}

// ---- The running-process record -------------------------------------------------------------------------

void VPNManager::storeOpenVPNProcessInfo(int64_t pid) {
  auto found = FindProcess(pid);
  if (!found.ok()) {
    logger_.Print("[vpn] Error finding OpenVPN process: " + found.error().message());
    return;
  }
  // The process may already have exited, and then nothing is stored.
  if (!found->has_value()) {
    logger_.Print(Str("[vpn] Could not find OpenVPN process with PID ", pid));
    return;
  }
  const std::string& name = (*found)->name;
  logger_.Print(Str("[vpn] Saving OpenVPN process info: '", name, "' with PID ", pid));
  if (base::Error err = store_->SetOpenVPNProcessPid(pid)) {
    logger_.Print("[vpn] Error saving OpenVPN process info: " + err.message());
    return;
  }
  // The name is saved only after the pid, and not at all when saving the pid failed.
  if (base::Error err = store_->SetOpenVPNProcessName(name)) {
    logger_.Print("[vpn] Error saving OpenVPN process info: " + err.message());
  }
}

void VPNManager::clearOpenVPNProcessInfo() {
  logger_.Print("[vpn] Clearing OpenVPN process info");
  if (base::Error err = store_->DeleteOpenVPNProcessPid()) {
    logger_.Print("[vpn] Error deleting OpenVPN process PID: " + err.message());
  }
  // The name is deleted even when deleting the pid failed, so each entry is cleared independently.
  if (base::Error err = store_->DeleteOpenVPNProcessName()) {
    logger_.Print("[vpn] Error deleting OpenVPN process name: " + err.message());
  }
}

void VPNManager::killStaleOpenVPNProcess() {
  auto pid = store_->GetOpenVPNProcessPid();
  auto name = store_->GetOpenVPNProcessName();
  // Without both stored values there is nothing to compare, so nothing is killed.
  if (!pid.ok() || !name.ok()) return;
  logger_.Print(Str("[vpn] Checking for existing OpenVPN process '", *name, "' with pid ", *pid));
  auto found = FindProcess(*pid);
  if (!found.ok()) {
    logger_.Print("[vpn] Error finding OpenVPN process: " + found.error().message());
    return;
  }
  if (!found->has_value()) {
    logger_.Print(Str("[vpn] Could not find OpenVPN process with PID ", *pid));
    return;
  }
  if ((*found)->name != *name) return;  // a reused process id
  // The name alone would also match an OpenVPN that someone else runs under a reused id (after a reboot,
  // say): only a process started with this agent's configuration file is ours.
  auto args = ProcessArguments(*pid);
  // Arguments that cannot be read count as not ours.
  if (!args.ok()) return;
  std::string config = settings_.OpenvpnConfig();
  bool ours = false;
  // Only an adjacent "--config" and path pair counts. Arguments {"openvpn", "--config", "/x.conf"}
  // match only when the configured path is exactly "/x.conf".
  for (std::size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == "--config" && (*args)[i + 1] == config) ours = true;
  }
  if (!ours) return;
  logger_.Print(Str("[vpn] Found OpenVPN process '", *name, "' with pid ", *pid));
  if (::kill(static_cast<pid_t>(*pid), SIGKILL) != 0) {
    logger_.Print("[vpn] Error killing OpenVPN process: " + base::ErrnoText(errno));
    return;
  }
  logger_.Print("[vpn] Killed OpenVPN process");
}

}  // namespace orvidel::vpn
