/*
 * Checks the text generated for each service system: a systemd unit, an Upstart job, an OpenRC
 * script and a SysV script. It also checks the Upstart version parser that picks the kill signal,
 * and shell quoting. The install path contains a space or a quote, so quoting is exercised
 * throughout. Scripts are not only compared as text but also run or sourced with sh, proving the
 * shell reads the path back unchanged. Lines drops blank lines so layout spacing never affects a
 * comparison.
 */
#include "service/definitions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "support/support.h"

using orvidel::service::Description;
using orvidel::service::ShellQuote;

namespace {

// The three fields are the short name, the display name and the description. The short name
// appears in the EnvironmentFile path, the display name in the Upstart description, and the long
// description in the systemd Description and the comment headers.
const Description kAgent{"orvidel", "Kestrovan Agent", "Kestrovan Agent Service"};
// The space in this path is what forces every generator to quote or escape it.
const std::string kBlankPath = "/opt/kestrovan agent/orvidel";

// Empty lines carry no meaning in any of the definitions.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline also returns a final line that has no trailing newline.
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(Definitions, SystemdUnit) {
  // The same path appears in two forms: raw in ConditionFileIsExecutable, and with its space
  // escaped as \x20 in ExecStart.
  EXPECT_EQ(Lines(orvidel::service::SystemdUnit(kAgent, kBlankPath)),
            (std::vector<std::string>{
                "[Unit]",
                "Description=Kestrovan Agent Service",
                "ConditionFileIsExecutable=/opt/kestrovan agent/orvidel",
                "[Service]",
                "StartLimitInterval=5",
                "StartLimitBurst=10",
                "ExecStart=/opt/kestrovan\\x20agent/orvidel",
                "Restart=always",
                "RestartSec=120",
                "EnvironmentFile=-/etc/sysconfig/orvidel",
                "[Install]",
                "WantedBy=multi-user.target",
            }));
}

// A parsed version below 0.6.6 gives false, and 0.6.6 or later gives true. Any text that does not
// parse also gives true: a missing parenthesis, a newline inside the version, or a number too
// large. The last case shows a later well-formed match in the text is still found after an earlier
// bad one.
TEST(Definitions, UpstartVersionDecidesTheKillSignal) {
  struct Case {
    const char* output;
    bool kill_int;
  } cases[] = {
      {"initctl (upstart 1.12.1)\nCopyright (C) 2006-2014 Canonical Ltd.\n", true},
      {"initctl (upstart 0.6.6)", true},
      {"initctl (upstart 0.6.5)", false},
      {"initctl (upstart 0.3.11)", false},
      {"initctl (upstart unknown)", true},
      {"", true},
      {"initctl (upstart 0.6.5", true},
      {"initctl (upstart 0.6\n5)", true},
      {"initctl (upstart 99999999999.0.0)", true},
      {"initctl (upstart x) initctl (upstart 0.6.5)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(orvidel::service::UpstartKillsWithInt(orvidel::service::UpstartVersion(c.output)), c.kill_int);
  }
  // A parsed version comes back as its three numeric parts.
  auto v = orvidel::service::UpstartVersion("initctl (upstart 1.12.1)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::array<int, 3>{1, 12, 1}));
}

TEST(Definitions, UpstartJob) {
  // With the flag true, the third line is the INT kill signal; with it false, that line is absent.
  auto lines = Lines(orvidel::service::UpstartJob(kAgent, kBlankPath, true));
  EXPECT_EQ(lines[0], "# Kestrovan Agent Service");
  EXPECT_EQ(lines[1], "description    \"Kestrovan Agent\"");
  EXPECT_EQ(lines[2], "kill signal INT");
  EXPECT_EQ(lines[3], "start on filesystem or runlevel [2345]");
  EXPECT_EQ(lines[4], "stop on runlevel [!2345]");
  for (const char* l : {"respawn", "respawn limit 10 5", "umask 022", "console none", "# Start"}) {
    EXPECT_TRUE(Has(lines, l)) << l;
  }
  // The job checks the quoted path is executable and otherwise stops quietly with exit 0.
  EXPECT_TRUE(Has(lines, "    test -x '/opt/kestrovan agent/orvidel' || { stop; exit 0; }"));
  EXPECT_TRUE(Has(lines, "    exec '/opt/kestrovan agent/orvidel'"));
  EXPECT_FALSE(Has(Lines(orvidel::service::UpstartJob(kAgent, kBlankPath, false)), "kill signal INT"));
}

// Besides the exact lines, the script is sourced by sh. This confirms that command holds the path
// itself and that name is recomputed as the basename of the resolved command.
TEST(Definitions, OpenRCScript) {
  const std::string script = orvidel::service::OpenRCScript(kAgent, kBlankPath);
  EXPECT_EQ(Lines(script),
            (std::vector<std::string>{
                "#!/sbin/openrc-run",
                "supervisor=supervise-daemon",
                "name=\"Kestrovan Agent\"",
                "description=\"Kestrovan Agent Service\"",
                "command='/opt/kestrovan agent/orvidel'",
                "command_args=\"\"",
                "name=$(basename \"$(readlink -f \"$command\")\")",
                "supervise_daemon_args=\"--stdout /var/log/${name}.log --stderr /var/log/${name}.err\"",
            }));
  // openrc-run sources the script with the shell: the command it hands on must be the path itself.
  orvidel::testing::TempDir dir;
  // One directory name has a space and the other an apostrophe, covering both quoting hazards.
  for (const char* sub : {"kestrovan agent", "it's here"}) {
    const std::string path = dir / (std::string(sub) + "/orvidel");
    SCOPED_TRACE(path);
    ::mkdir((dir / sub).c_str(), 0755);
    orvidel::testing::WriteFile(path, "", 0755);
    orvidel::testing::WriteFile(dir / "init", orvidel::service::OpenRCScript(kAgent, path), 0755);
    // The script path is passed as $1, with "sh" standing as $0 of the inline command.
    auto r = orvidel::testing::Run(
        {"sh", "-c", ". \"$1\"; printf '%s|%s' \"$command\" \"$name\"", "sh", dir / "init"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The script reassigns name from the command path, so orvidel prints here and not the display
    // name.
    EXPECT_EQ(r.out, path + "|orvidel");
  }
}

// Whatever the path holds, the shell reads it back unchanged.
TEST(Definitions, ShellQuoteKeepsEveryByte) {
  // The set includes the empty string and text with command substitution, backquotes, a double
  // quote, a backslash and a glob star. None of them may be expanded.
  for (std::string s :
       {"", "/usr/sbin/orvidel", "/opt/a b/orvidel", "/opt/it's/x", "/o/$(touch /tmp/x)`id`\"\\*"}) {
    SCOPED_TRACE(s);
    auto r = orvidel::testing::Run({"sh", "-c", "printf '%s' " + ShellQuote(s)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, s);
  }
  // A single quote is written by closing the quote, adding an escaped quote and reopening the
  // quote.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

// Checks the chkconfig and LSB header lines and the quoted cmd line. It then checks the script's
// syntax with sh -n, runs shellcheck when it is installed, and finally runs the script itself.
TEST(Definitions, SysVScriptHeaderAndQuotedCommand) {
  const std::string path = "/opt/it's here/orvidel";
  std::string script = orvidel::service::SysVScript(kAgent, path);
  auto lines = Lines(script);
  EXPECT_EQ(lines[0], "#!/bin/sh");
  for (const std::string& l : std::vector<std::string>{
           "# chkconfig: - 99 01", "# description: Kestrovan Agent Service", "# processname: " + path,
           "### BEGIN INIT INFO", "# Provides:          " + path, "# Required-Start:", "# Required-Stop:",
           "# Default-Start:     2 3 4 5", "# Default-Stop:      0 1 6",
           "# Short-Description: Kestrovan Agent", "# Description:       Kestrovan Agent Service",
           "### END INIT INFO", "cmd='/opt/it'\\''s here/orvidel'"}) {
    EXPECT_TRUE(Has(lines, l)) << l;
  }
  orvidel::testing::TempDir dir;
  orvidel::testing::WriteFile(dir / "orvidel", script, 0755);
  auto syntax = orvidel::testing::Run({"sh", "-n", dir / "orvidel"});
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  if (orvidel::testing::HaveCommand("shellcheck")) {
    auto check = orvidel::testing::Run({"shellcheck", "-s", "sh", "-e", "SC1090", dir / "orvidel"});
    EXPECT_EQ(check.status, 0) << check.out;
  } else {
    std::cerr << "shellcheck not installed: only the syntax of the SysV script was checked\n";
  }
  // An unknown action prints the usage line, naming the script by the path it was run as, and
  // exits with status 1.
  auto usage = orvidel::testing::Run({dir / "orvidel", "bogus"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "Usage: " + (dir / "orvidel") + " {start|stop|restart|status}\n");
}
