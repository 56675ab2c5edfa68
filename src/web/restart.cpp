/*
 * Serves the restart and update pages and starts the lifecycle operation that a confirmed POST
 * asks for. Both handlers go through serveAction. It reads the program status once, checks the
 * posted action with restartAction or updateAction, and builds the page data with the matching
 * view function. It then starts doReload, doRestart or doUpdate through base::Spawn before
 * rendering. A request that is not a POST only renders the data for the current status with an
 * empty action.
 */
#include "web/restart.h"

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn.h"
#include "config/config.h"

namespace orvidel::web {

using state::ProgramStatus;

namespace {

// The status is tested before the action. When the status is not Running, even an unknown action
// fails with the "Cannot ..." text. When it is Running, "stop" fails with "Unknown action: stop".
base::Result<LifecycleAction> decide(
    ProgramStatus status, std::string_view action,
    std::initializer_list<std::pair<std::string_view, LifecycleAction>> offered) {
  if (status != ProgramStatus::Running) {
    return base::Error("Cannot " + std::string(action) + " agent when it is not running, currently " +
                       state::ToString(status));
  }
  for (const auto& [name, a] : offered) {
    if (action == name) return a;
  }
  return base::Error("Unknown action: " + std::string(action));
}

// The request's part common to both pages: for a POST, the action it starts (an abort answers 500 when
// the form does not parse, the status is not Running or the action is not offered), started in a
// detached task once the page data have been taken from the same read of the status.
template <class Decide, class MakeView>
void serveAction(const std::shared_ptr<Server::Context>& ctx, const Page& page, ResponseWriter& w, Request& r,
                 Decide decideFn, MakeView makeView) {
  // Nothing starts here. With an empty action, the view shows the confirmation when the status is
  // Running.
  if (r.method != "POST") {
    page.Render(w, r, makeView(ctx->state->GetProgramStatus(), std::string()));
    return;
  }
  const auto& form = r.PostForm();
  if (!form.ok()) base::Abort("Error parsing form: " + form.error().message());
  std::string action = r.PostFormValue("action");
  // A single read of the status serves both the decision and the page data, so the page shows the
  // status that was checked.
  ProgramStatus status = ctx->state->GetProgramStatus();
  base::Result<LifecycleAction> chosen = decideFn(status, action);
  if (!chosen.ok()) base::Abort(chosen.error().message());
  View data = makeView(status, action);
  // The task holds its own shared_ptr to the context, so the context stays alive after this
  // request has ended.
  std::shared_ptr<const Server::Context> task = ctx;
  base::Error started;
  switch (*chosen) {
    case LifecycleAction::Reload:
      started = base::Spawn("reload", [task] { doReload(*task); });
      break;
    case LifecycleAction::Restart:
      started = base::Spawn("restart", [task] { doRestart(*task); });
      break;
    case LifecycleAction::Update:
      started = base::Spawn("update", [task] { doUpdate(*task); });
      break;
  }
  // Without its task nothing would happen while the page waits for it: this request fails instead.
  if (!started.ok()) base::Abort(started.message());
  page.Render(w, r, std::move(data));
}

}  // namespace

base::Result<LifecycleAction> restartAction(ProgramStatus status, std::string_view action) {
  return decide(status, action, {{"reload", LifecycleAction::Reload}, {"restart", LifecycleAction::Restart}});
}

base::Result<LifecycleAction> updateAction(ProgramStatus status, std::string_view action) {
  return decide(status, action, {{"update", LifecycleAction::Update}});
}

// For Running with "reload", Progress and Reloading are set. For Running with no action, only
// Confirm is set. For any other status, NotPossible is set, whatever the action.
View restartView(ProgramStatus status, const std::string& action) {
  bool possible = status == ProgramStatus::Running;
  View v;
  v.Flag("RestartPossible", possible);
  v.Set("ProgramStatus", state::ToString(status));
  v.Set("Action", action);
  v.Flag("Progress", possible && !action.empty());
  v.Flag("Confirm", possible && action.empty());
  v.Flag("NotPossible", !possible);
  v.Flag("Reloading", action == "reload");
  return v;
}

View updateView(ProgramStatus status, const std::string& action, const base::SemVer& current,
                const std::optional<base::SemVer>& offered) {
  bool possible = status == ProgramStatus::Running;
  View v;
  v.Flag("UpdatePossible", possible);
  v.Set("ProgramStatus", state::ToString(status));
  v.Set("CurrentVersion", current.String());
  v.Set("UpdateVersion", offered ? offered->String() : "<nil>");
  v.Set("Action", action);
  v.Flag("Progress", possible && !action.empty());
  v.Flag("Confirm", possible && action.empty());
  v.Flag("NotPossible", !possible);
  return v;
}

void doReload(const Server::Context& ctx) {
  ctx.logger.Print("[web] Reloading agent");
  if (base::Error err = ctx.prg->Reload()) {
    base::StderrLog("Error reloading agent: " + err.message());
    ctx.exit(1);
  }
}

void doRestart(const Server::Context& ctx) {
  ctx.logger.Print("[web] Restarting agent");
  if (base::Error err = ctx.prg->Restart()) {
    base::StderrLog("Error restarting agent: " + err.message());
    ctx.exit(1);
  }
}

void doUpdate(const Server::Context& ctx) {
  ctx.logger.Print("[web] Updating agent");
  // Cleared first, so a failure from an earlier attempt is not reported while this one runs.
  ctx.state->SetUpdateError(base::Error());
  if (base::Error err = ctx.prg->Update()) {
    ctx.logger.Print("[web] Error updating agent: " + err.message());
    ctx.state->SetUpdateError(err);
    return;
  }
  ctx.logger.Print("[web] Agent updated, restarting");
  if (base::Error err = ctx.prg->Restart()) {
    ctx.logger.Print("Error restarting agent: " + err.message());
    // Every component has stopped and the new files are in place: only a fresh start can run them.
    ctx.exit(1);
  }
}

Handler Server::restart() const {
  Page page(ctx_->pages, "restart");
  return [ctx = ctx_, page](ResponseWriter& w, Request& r) {
    serveAction(ctx, page, w, r, restartAction, restartView);
  };
}

Handler Server::update() const {
  Page page(ctx_->pages, "update");
  return [ctx = ctx_, page](ResponseWriter& w, Request& r) {
    // Built per request, so the offered version is read from the state each time the page renders.
    auto view = [&ctx](ProgramStatus status, const std::string& action) {
      return updateView(status, action, config::SemVersion(), ctx->state->UpdateVersion());
    };
    serveAction(ctx, page, w, r, updateAction, view);
  };
}

}  // namespace orvidel::web
