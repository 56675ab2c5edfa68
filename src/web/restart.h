#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/semver.h"
#include "state/state.h"
#include "web/render.h"
#include "web/server.h"

// The restart and update pages: a confirmation, a POST of the field "action" that starts the operation in a
// detached task and answers at once with a progress view (whose script polls /api/status until the agent
// runs again), or the view that says the operation is not possible now.
namespace orvidel::web {

enum class LifecycleAction { Reload, Restart, Update };

// What a posted action starts. The status is tested first: unless it is Running, any action fails with
// "Cannot <action> agent when it is not running, currently <status>"; then an action the page does not
// offer fails with "Unknown action: <action>". The restart page offers "reload" and "restart", the update
// page "update".
base::Result<LifecycleAction> restartAction(state::ProgramStatus status, std::string_view action);
base::Result<LifecycleAction> updateAction(state::ProgramStatus status, std::string_view action);

// The page data: "RestartPossible"/"UpdatePossible" (the status is Running), "ProgramStatus", "Action",
// "CurrentVersion" and "UpdateVersion" ("<nil>" when nothing is offered) of the update page, and the flags
// that choose the view: "Progress" (possible and an action posted), "Confirm" (possible, no action) and
// "NotPossible"; "Reloading" names the restart page's progress heading.
View restartView(state::ProgramStatus status, const std::string& action);
View updateView(state::ProgramStatus status, const std::string& action, const base::SemVer& current,
                const std::optional<base::SemVer>& offered);

// The bodies of the detached tasks. A failed reload or restart writes "Error reloading agent: <msg>" or
// "Error restarting agent: <msg>" to standard error and ends the process with status 1. An update clears the
// update error, and a failure is logged and becomes the update error; after a successful one the program
// restarts at once, and should that fail, "Error restarting agent: <msg>" goes into the program log and
// the process ends with status 1, so that the service manager starts the newly installed files.
void doReload(const Server::Context& ctx);
void doRestart(const Server::Context& ctx);
void doUpdate(const Server::Context& ctx);

}  // namespace orvidel::web
