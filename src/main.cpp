// The entry of the Kestrovan Agent.

#include <pthread.h>
#include <signal.h>

#include <string>

#include "base/exit.h"
#include "base/log.h"
#include "config/config.h"
#include "vpn/tunnels.h"

namespace orvidel {
namespace {

// Stands in for the service manager integration until it is built: every action fails the way a failed
// action is reported.
[[noreturn]] void RunServiceCommand(const std::string& action) {
  (void)base::WriteAll(
      1, "Failed to " + action + " Kestrovan Agent: service manager integration is not built\n");
  base::ExitProcess(1);
}

void InitConfig(const base::Logger& logger) {
  config::InitResult r = config::Initialize();
  if (r.err) logger.Fatal("[main] Error initializing configuration: " + r.err.message());
  for (const auto& w : r.warnings) logger.Print("[main] WARNING:" + w);
}

void ValidateConfig(const base::Logger& logger) {
  for (const auto& err : config::Validate()) logger.Print("[main] ERROR:" + err.message());
}

// The one-shot actions end the process; the first that applies wins.
void RunOneShotActions() {
  if (std::string action = config::ServiceCommand(); !action.empty()) RunServiceCommand(action);
  if (config::MakeTunnels()) {
    (void)base::WriteAll(1, "Error making tunnels: " + vpn::MakeTunnels().String() + "\n");
    base::ExitProcess(1);
  }
  if (std::string type = config::MakeTunnel(); !type.empty()) {
    (void)base::WriteAll(1, "Error making tunnel: " + vpn::MakeTunnel(type).String() + "\n");
    base::ExitProcess(1);
  }
  if (config::RemoveTunnels()) {
    (void)base::WriteAll(1, "Error removing tunnels: " + vpn::RemoveTunnels().String() + "\n");
    base::ExitProcess(1);
  }
}

}  // namespace
}  // namespace orvidel

int main(int argc, char** argv) {
  using namespace orvidel;
  // Before any thread exists, so that every task inherits the mask and the signals reach only the runner.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  config::ProcessStart(argc, argv);

  base::FdWriter stdout_writer(1);
  base::Logger logger(stdout_writer);

  InitConfig(logger);
  RunOneShotActions();
  ValidateConfig(logger);

  logger.Print("[main] Configuration:");
  config::Print(logger.writer());
  base::ExitProcess(0);
}
