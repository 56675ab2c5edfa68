// The entry of the Kestrovan Agent.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/exit.h"
#include "base/file.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/spawn.h"
#include "base/text.h"
#include "build_info.h"
#include "config/config.h"
#include "journal/journal.h"
#include "process.h"
#include "program.h"
#include "service/service.h"
#include "vpn/tunnels.h"

namespace orvidel {
namespace {

// The version this executable reports. The self-update tests build a second executable from this file
// that carries a newer version text, so that one build tree holds an old and a new agent.
#ifdef ORVIDEL_VERSION_TEXT
constexpr const char* kProgramVersion = ORVIDEL_VERSION_TEXT;
#else
constexpr const char* kProgramVersion = build::kVersion;
#endif

// The one-shot actions end the process; the first that applies wins.
void RunOneShotActions(service::Service& svc) {
  if (std::string action = config::ServiceCommand(); !action.empty()) {
    base::Error err = svc.Control(action);
    if (!err) base::ExitProcess(0);
    // A print that fails has nowhere else to go; the exit status still tells the failure.
    (void)base::WriteAll(1, err.message() + "\n");
    base::ExitProcess(1);
  }
  if (config::MakeTunnels()) {
    // As above.
    (void)base::WriteAll(1, "Error making tunnels: " + vpn::MakeTunnels().String() + "\n");
    base::ExitProcess(1);
  }
  if (std::string type = config::MakeTunnel(); !type.empty()) {
    // As above.
    (void)base::WriteAll(1, "Error making tunnel: " + vpn::MakeTunnel(type).String() + "\n");
    base::ExitProcess(1);
  }
  if (config::RemoveTunnels()) {
    // As above.
    (void)base::WriteAll(1, "Error removing tunnels: " + vpn::RemoveTunnels().String() + "\n");
    base::ExitProcess(1);
  }
}

// Under the service manager the program log goes to the log file: the previous file is kept as ".1" and a
// fresh one started. The file stays open for the rest of the process, across reloads.
void SwitchToLogFile(journal::Journal& journal, service::ServiceLogger& slogger) {
  const std::string path = config::LogFile();
  struct stat st;
  // Best effort: a log that cannot be moved aside is appended to instead.
  if (::stat(path.c_str(), &st) == 0) (void)::rename(path.c_str(), (path + ".1").c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The service logger has no error queue: its own failures have nowhere to go.
    (void)slogger.Error("Could not open log file: " + path);
    return;
  }
  journal.SetOutput(std::make_shared<base::FdWriter>(fd));
  // As above.
  (void)slogger.Info("Writing logs to " + path);
}

}  // namespace
}  // namespace orvidel

namespace orvidel {
namespace {

int Main(int argc, char** argv) {
  // Before any thread exists, so that every task inherits the mask and the signals reach only the runner.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Before an update can move the running file aside.
  RecordExecutable();
  config::ProcessStart(argc, argv, kProgramVersion);

  auto journal = std::make_shared<journal::Journal>();
  base::Logger logger(*journal);
  // A task that fails leaves its line where the operator reads the rest.
  base::SetTaskLog(logger);
  Program prg(*journal, logger, NewComponents());

  service::Options opts;
  opts.executable = ExecutablePath();
  auto svc = service::Service::New({"orvidel", "Kestrovan Agent", "Kestrovan Agent Service"}, opts);
  if (!svc.ok()) logger.Fatal(svc.error().message());
  auto slogger = (*svc)->Logger();
  if (!slogger.ok()) logger.Fatal(slogger.error().message());
  prg.SetServiceLogger(*slogger);

  prg.initConfig();
  RunOneShotActions(**svc);
  prg.validateConfig();

  if (!(*svc)->Interactive() && !config::LogFile().empty()) SwitchToLogFile(*journal, **slogger);

  logger.Print("[main] Kestrovan Agent " + config::Version() + " started");
  std::string line = base::Str("Starting Service PID:", ::getpid(), " OS:linux ARCH:", build::kArch,
                               " PLATFORM:", (*svc)->Platform(), " EUID:", ::geteuid());
  // The program log carries the same line; the service logger has nowhere to report its own failure.
  (void)(*slogger)->Info(line);
  logger.Print("[main] " + line);

  if (base::Error err = (*svc)->Run(prg); err) {
    // The fatal line below carries the failure to the program log as well.
    (void)(*slogger)->Error(err.message());
    logger.Fatal(err.message());
  }
  logger.Print("[main] Kestrovan Agent " + config::Version() + " stopped");
  return 0;
}

}  // namespace
}  // namespace orvidel

int main(int argc, char** argv) {
  // The entry's own task follows the rule of every other: an abort ends the process with its stack; any
  // other failure that reaches this far ends it with status 1 and its text, instead of the runtime's abort
  // (which would leave a core and a status the service manager does not count as a failure).
  try {
    orvidel::base::ExitProcess(orvidel::Main(argc, argv));
  } catch (const orvidel::base::Panic& p) {
    orvidel::base::StderrLog("panic: " + p.message() + "\n" + p.stack());
  } catch (const std::exception& e) {
    orvidel::base::StderrLog(std::string("[main] Error: ") + e.what());
  } catch (...) {
    orvidel::base::StderrLog("[main] Error: unknown exception");
  }
  orvidel::base::ExitProcess(1);
}
