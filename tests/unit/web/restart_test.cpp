/*
 * Tests the restart and update console code at three levels: the functions that choose a lifecycle
 * action from the program status and the posted action, the view builders rendered to HTML through
 * a Page, and the tasks that call the program and report through the log, the shared state and an
 * exit callback. Page tests start fresh settings in a temporary directory and compare the visible
 * text of the content area. Task tests use a scripted program that returns preset errors and
 * records each call.
 */
#include "web/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder.h"
#include "settings.h"
#include "support/log_capture.h"

namespace orvidel::web {
namespace {

using state::ProgramStatus;
using ::testing::HasSubstr;
using testing::MakeRequest;
using ::testing::Not;
using testing::Recorder;

// The status is checked first: any status other than Running is refused with a message that quotes
// the action as given, even an unknown one such as "bogus" or an empty string. Only when Running
// is the action matched, case-sensitively and per page: the restart page takes "reload" and
// "restart", and the update page takes only "update".
TEST(LifecycleActions, TheStatusIsTestedBeforeTheAction) {
  struct Case {
    bool updatePage;
    ProgramStatus status;
    const char* action;
    std::optional<LifecycleAction> starts;
    const char* abort;
  } cases[] = {
      {false, ProgramStatus::Running, "reload", LifecycleAction::Reload, ""},
      {false, ProgramStatus::Running, "restart", LifecycleAction::Restart, ""},
      {false, ProgramStatus::Running, "update", std::nullopt, "Unknown action: update"},
      {false, ProgramStatus::Running, "", std::nullopt, "Unknown action: "},
      {false, ProgramStatus::Running, "Reload", std::nullopt, "Unknown action: Reload"},
      {false, ProgramStatus::Updating, "restart", std::nullopt,
       "Cannot restart agent when it is not running, currently Updating"},
      {false, ProgramStatus::Reloading, "bogus", std::nullopt,
       "Cannot bogus agent when it is not running, currently Reloading"},
      {true, ProgramStatus::Running, "update", LifecycleAction::Update, ""},
      {true, ProgramStatus::Running, "restart", std::nullopt, "Unknown action: restart"},
      {true, ProgramStatus::Running, "reload", std::nullopt, "Unknown action: reload"},
      {true, ProgramStatus::Starting, "update", std::nullopt,
       "Cannot update agent when it is not running, currently Starting"},
      {true, static_cast<ProgramStatus>(7), "", std::nullopt,
       "Cannot  agent when it is not running, currently Undefined"},
  };
  for (const auto& c : cases) {
    // The updatePage flag picks which decider runs; both return either the chosen action or an
    // error whose message is compared.
    auto got = c.updatePage ? updateAction(c.status, c.action) : restartAction(c.status, c.action);
    std::string name = std::string(c.updatePage ? "/update " : "/restart ") + c.action;
    // ASSERT ends the test at the first case whose success flag disagrees, because the checks
    // below assume the right branch.
    ASSERT_EQ(got.ok(), c.starts.has_value()) << name << ": " << got.error().message();
    if (c.starts) {
      EXPECT_EQ(*got, *c.starts) << name;
    } else {
      EXPECT_EQ(got.error().message(), c.abort) << name;
    }
  }
}

// Before each test the settings restart in a temporary directory. Render wraps a view in a Page
// named after its template, serves a GET for "/name", requires status 200 and returns the whole
// HTML.
class LifecyclePages : public ::testing::Test {
 protected:
  void SetUp() override { testing::StartSettings(tmp); }
  std::string Render(const std::string& name, View data) {
    Page page(PageContext{&logger, nullptr}, name);
    Request r = MakeRequest("GET", "/" + name);
    Recorder w;
    page.Render(w, r, std::move(data));
    EXPECT_EQ(w.code, 200);
    return w.body;
  }
  // The page's text between the content markers, with tags and runs of white space squeezed.
  static std::string Text(const std::string& html) {
    // The slice runs from the opening main tag up to the closing one; the opening tag itself is
    // then skipped as markup, so only the content remains.
    std::size_t a = html.find("<main class=\"content\">"), b = html.find("</main>");
    std::string inner = html.substr(a, b - a), out;
    bool inTag = false, space = false;
    // Everything from '<' to '>' is dropped, and the end of a tag counts as white space. So
    // "<h1>Restart</h1>\n<p>Do" becomes "Restart Do". Only space, newline and tab count as white
    // space, and entities such as "&lt;" pass through unchanged.
    for (char c : inner) {
      if (c == '<') inTag = true;
      if (!inTag) {
        bool ws = c == ' ' || c == '\n' || c == '\t';
        if (ws) {
          space = true;
          continue;
        }
        // A pending space is written only before the next visible character and never at the
        // start, so leading and trailing space vanish and each run shrinks to one space.
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
      }
      if (c == '>') {
        inTag = false;
        space = true;
      }
    }
    return out;
  }
  orvidel::testing::TempDir tmp;
  orvidel::testing::LogCapture log;
  base::Logger logger{log};
};

// Each status and action pair gives one of three views. Running with no action gives the
// confirmation with two submit buttons. A chosen action gives a spinner with the restart-progress
// element. Any other status gives a refusal that names the status.
TEST_F(LifecyclePages, TheRestartPagesThreeViews) {
  struct Case {
    ProgramStatus status;
    std::string action;
    std::string text;
    bool spinner, form;
  } cases[] = {
      {ProgramStatus::Running, "",
       "Restart Do you want to reload or restart the Kestrovan Agent? All connections are cut during the "
       "operation. Reload closes all connections, reloads and validates the configuration, then restarts all "
       "services inside the running process. Restart closes all connections, then restarts the process. On "
       "Windows it signals the service manager to restart the service. Reload Restart",
       false, true},
      {ProgramStatus::Running, "reload", "Reloading Please wait...", true, false},
      {ProgramStatus::Running, "restart", "Restarting Please wait...", true, false},
      {ProgramStatus::Reloading, "",
       "Restart not possible The Kestrovan Agent is not running or is in a state where it cannot be "
       "restarted. Currently: Reloading See the log for more information.",
       false, false},
  };
  for (const auto& c : cases) {
    std::string html = Render("restart", restartView(c.status, c.action));
    EXPECT_EQ(Text(html), c.text) << c.action;
    EXPECT_EQ(html.find("class=\"spinner\"") != std::string::npos, c.spinner) << c.action;
    EXPECT_EQ(html.find("id=\"restart-progress\"") != std::string::npos, c.spinner) << c.action;
    EXPECT_EQ(
        html.find("<button type=\"submit\" class=\"btn btn-primary\" name=\"action\" value=\"reload\">") !=
            std::string::npos,
        c.form);
    EXPECT_EQ(
        html.find("<button type=\"submit\" class=\"btn btn-primary\" name=\"action\" value=\"restart\">") !=
            std::string::npos,
        c.form);
    EXPECT_NE(html.find("<title>Restart \u00b7 Kestrovan Agent</title>"), std::string::npos);
    // The title is the same in every view, and the word "active" appears nowhere in the HTML.
    EXPECT_THAT(html, Not(HasSubstr("active")));
  }
  // Text strips markup, so this raw check shows that the status is rendered in bold.
  EXPECT_THAT(Render("restart", restartView(ProgramStatus::Reloading, "")),
              HasSubstr("Currently: <b>Reloading</b>"));
}

// A missing offered version prints as "<nil>" and reaches the HTML escaped as "&lt;nil&gt;". The
// refusal view shows the status and the offered version rather than the running one.
TEST_F(LifecyclePages, TheUpdatePagesThreeViews) {
  const base::SemVer own = *base::SemVer::Parse("1.2.0");
  struct Case {
    ProgramStatus status;
    std::string action;
    std::optional<base::SemVer> offered;
    std::string text;
  } cases[] = {
      {ProgramStatus::Running, "", base::SemVer::Parse("2.0.0-rc.1").value(),
       "Update Do you want to update the Kestrovan Agent? All connections are cut during the update. Current "
       "version: 1.2.0 Update version: 2.0.0-rc.1 The log (opens in a new window) shows the detailed "
       "progress. "
       "Update"},
      {ProgramStatus::Running, "", std::nullopt,
       "Update Do you want to update the Kestrovan Agent? All connections are cut during the update. Current "
       "version: 1.2.0 Update version: &lt;nil&gt; The log (opens in a new window) shows the detailed "
       "progress. "
       "Update"},
      {ProgramStatus::Running, "update", std::nullopt, "Updating Please wait..."},
      {ProgramStatus::Updating, "", base::SemVer::Parse("2.0.0").value(),
       "Update not possible The Kestrovan Agent is not running or is in a state where it cannot be updated. "
       "Status: Updating Version: 2.0.0 See the log for more information."},
  };
  for (const auto& c : cases) {
    std::string html = Render("update", updateView(c.status, c.action, own, c.offered));
    EXPECT_EQ(Text(html), c.text) << c.action;
    // The progress element appears exactly when an action was posted; the refusal case has an
    // empty action and so has none.
    EXPECT_EQ(html.find("id=\"update-progress\"") != std::string::npos, !c.action.empty());
    EXPECT_NE(html.find("<title>Update \u00b7 Kestrovan Agent</title>"), std::string::npos);
  }
  std::string confirm = Render("update", updateView(ProgramStatus::Running, "", own, std::nullopt));
  EXPECT_THAT(confirm, HasSubstr("Update version: <b>&lt;nil&gt;</b>"));
  EXPECT_THAT(confirm, HasSubstr("<a href=\"/log\" target=\"_blank\""));
  EXPECT_THAT(confirm, HasSubstr("name=\"action\" value=\"update\">Update</button>"));
}

// A program whose operations answer as told and note what was asked.
class ScriptedProgram final : public ProgramInterface {
 public:
  // Each operation records its name before returning its preset error, so the order of calls can
  // be checked. An error left unset counts as success, so the test sets only the ones that should
  // fail.
  base::Error Reload() override { return note("reload", reload); }
  base::Error Restart() override { return note("restart", restart); }
  base::Error Update() override { return note("update", update); }
  // UpdatePossible is fixed and never recorded, so no case expects it in calls.
  std::pair<bool, std::optional<base::SemVer>> UpdatePossible() override { return {false, std::nullopt}; }
  base::Error reload, restart, update;
  std::vector<std::string> calls;

 private:
  base::Error note(const char* what, const base::Error& e) {
    calls.push_back(what);
    return e;
  }
};

// A failed reload or restart calls exit with 1, and a successful reload does not exit. An update
// clears the earlier update error on success. On failure it stores its own error and skips the
// restart. A restart that fails after a successful update exits with 1, and its log line is
// expected without the "[web] " prefix.
TEST(LifecycleTasks, WhatEachTaskDoesAndHowItFails) {
  struct Case {
    const char* name;
    void (*task)(const Server::Context&);
    const char *reload, *restart, *update;  // null: success
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    int exit;                 // -1: none
    const char* updateError;  // after the task
  } cases[] = {
      {"a reload", doReload, nullptr, nullptr, nullptr, {"reload"}, {"[web] Reloading agent"}, -1, "earlier"},
      {"a failed reload",
       doReload,
       "boom",
       nullptr,
       nullptr,
       {"reload"},
       {"[web] Reloading agent"},
       1,
       "earlier"},
      {"a failed restart",
       doRestart,
       nullptr,
       "exec failed",
       nullptr,
       {"restart"},
       {"[web] Restarting agent"},
       1,
       "earlier"},
      {"an update and its restart",
       doUpdate,
       nullptr,
       nullptr,
       nullptr,
       {"update", "restart"},
       {"[web] Updating agent", "[web] Agent updated, restarting"},
       -1,
       ""},
      {"a failed update",
       doUpdate,
       nullptr,
       nullptr,
       "update not possible",
       {"update"},
       {"[web] Updating agent", "[web] Error updating agent: update not possible"},
       -1,
       "update not possible"},
      {"a failed restart after the update",
       doUpdate,
       nullptr,
       "permission denied",
       nullptr,
       {"update", "restart"},
       {"[web] Updating agent", "[web] Agent updated, restarting",
        "Error restarting agent: permission denied"},
       1,
       ""},
  };
  for (const auto& c : cases) {
    orvidel::testing::LogCapture log;
    auto prg = std::make_shared<ScriptedProgram>();
    if (c.reload) prg->reload = base::Error(c.reload);
    if (c.restart) prg->restart = base::Error(c.restart);
    if (c.update) prg->update = base::Error(c.update);
    int exitCode = -1;
    // This is a positional initializer, so the values must follow Context's field order. Only the
    // program, state, logger and exit callback are filled, and the callback records the code
    // instead of ending the process.
    Server::Context ctx{prg,
                        std::make_shared<state::State>("pc"),
                        nullptr,
                        nullptr,
                        nullptr,
                        base::Logger(log),
                        "",
                        nullptr,
                        PageContext{},
                        [&](int code) { exitCode = code; }};
    // Seeding an earlier update error lets each case show whether the task keeps it, clears it or
    // replaces it.
    ctx.state->SetUpdateError(base::Error("earlier"));
    c.task(ctx);
    EXPECT_EQ(prg->calls, c.calls) << c.name;
    EXPECT_EQ(log.Lines(), c.lines) << c.name;
    EXPECT_EQ(exitCode, c.exit) << c.name;
    EXPECT_EQ(ctx.state->UpdateError().message(), c.updateError) << c.name;
  }
}

}  // namespace
}  // namespace orvidel::web
