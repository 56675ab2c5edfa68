#include "service/definitions.h"

#include <cctype>

namespace orvidel::service {

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// systemd splits command lines at blanks and reads \x20 back as one.
std::string SystemdEscapeBlanks(const std::string& path) {
  return ReplaceAll(path, " ", "\\x20");
}

std::string Fill(std::string_view tmpl, const Description& d, const std::string& exe) {
  std::string s(tmpl);
  s = ReplaceAll(std::move(s), "{{Name}}", d.name);
  s = ReplaceAll(std::move(s), "{{DisplayName}}", d.display_name);
  s = ReplaceAll(std::move(s), "{{Description}}", d.description);
  s = ReplaceAll(std::move(s), "{{PathQuoted}}", ShellQuote(exe));
  s = ReplaceAll(std::move(s), "{{PathEscaped}}", SystemdEscapeBlanks(exe));
  s = ReplaceAll(std::move(s), "{{Path}}", exe);
  return s;
}

// The condition takes the rest of its line as the path and does not read escapes, so it gets the path as
// it stands; with \x20 there a path with a blank would never count as executable and the unit would
// never start.
constexpr std::string_view kSystemdUnit = R"TEXT([Unit]
Description={{Description}}
ConditionFileIsExecutable={{Path}}

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart={{PathEscaped}}
Restart=always
RestartSec=120
EnvironmentFile=-/etc/sysconfig/{{Name}}

[Install]
WantedBy=multi-user.target
)TEXT";

// The job's script blocks run under /bin/sh, so the path is quoted there like in the SysV script.
constexpr std::string_view kUpstartHead = R"TEXT(# {{Description}}

description    "{{DisplayName}}"

)TEXT";

constexpr std::string_view kUpstartBody = R"TEXT(start on filesystem or runlevel [2345]
stop on runlevel [!2345]

respawn
respawn limit 10 5
umask 022

console none

pre-start script
    test -x {{PathQuoted}} || { stop; exit 0; }
end script

# Start
script
    if [ -f /etc/sysconfig/{{Name}} ]; then
        set -a
        . /etc/sysconfig/{{Name}}
        set +a
    fi

    exec {{PathQuoted}}
end script
)TEXT";

// openrc-run sources the script with /bin/sh, which reads \x20 as "x20"; the path is quoted as in the SysV
// script, so that a blank in it stays a blank.
constexpr std::string_view kOpenRCScript = R"TEXT(#!/sbin/openrc-run
supervisor=supervise-daemon
name="{{DisplayName}}"
description="{{Description}}"
command={{PathQuoted}}
command_args=""
name=$(basename "$(readlink -f "$command")")
supervise_daemon_args="--stdout /var/log/${name}.log --stderr /var/log/${name}.err"
)TEXT";

// The path is quoted wherever the shell reads it, so a blank or any other character in it stays part of
// the path. Restart runs stop in a subshell, so that a stop that gives up still reaches the restart's own
// message, and a start that fails fails the restart.
constexpr std::string_view kSysVScript = R"TEXT(#!/bin/sh
# chkconfig: - 99 01
# description: {{Description}}
# processname: {{Path}}

### BEGIN INIT INFO
# Provides:          {{Path}}
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {{DisplayName}}
# Description:       {{Description}}
### END INIT INFO

cmd={{PathQuoted}}

name=$(basename "$(readlink -f "$0")")
pid_file="/var/run/$name.pid"
stdout_log="/var/log/$name.log"
stderr_log="/var/log/$name.err"

if [ -e "/etc/sysconfig/$name" ]; then
    . "/etc/sysconfig/$name"
fi

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && cat "/proc/$(get_pid)/stat" > /dev/null 2>&1
}

do_start() {
    if is_running; then
        echo "Already started"
    else
        echo "Starting $name"
        "$cmd" >> "$stdout_log" 2>> "$stderr_log" &
        echo $! > "$pid_file"
        if ! is_running; then
            echo "Unable to start, see $stdout_log and $stderr_log"
            exit 1
        fi
    fi
}

do_stop() {
    if is_running; then
        printf '%s' "Stopping $name.."
        kill "$(get_pid)"
        i=0
        while [ "$i" -lt 10 ]; do
            if ! is_running; then
                break
            fi
            printf '.'
            sleep 1
            i=$((i + 1))
        done
        echo
        if is_running; then
            echo "Not stopped; may still be shutting down or shutdown may have failed"
            exit 1
        else
            echo "Stopped"
            if [ -f "$pid_file" ]; then
                rm "$pid_file"
            fi
        fi
    else
        echo "Not running"
    fi
}

case "$1" in
    start)
        do_start
        ;;
    stop)
        do_stop
        ;;
    restart)
        (do_stop)
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        do_start
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
        ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
        ;;
esac
exit 0
)TEXT";

// The rest of "initctl (upstart <digits>.<digits>.<digits>)" from at on, as a regular expression would take
// it: each run of digits as long as it can be and then shorter, each dot any character but a line break.
// Matched by hand: std::regex's matcher is some 60 KB of the static executable for two simple patterns.
bool VersionRest(std::string_view s, std::size_t at, std::size_t group,
                 std::array<std::string_view, 3>& out) {
  std::size_t digits = 0;
  while (at + digits < s.size() && std::isdigit(static_cast<unsigned char>(s[at + digits]))) ++digits;
  for (std::size_t n = digits; n > 0; --n) {
    const std::size_t next = at + n;
    if (next >= s.size()) continue;
    out[group] = s.substr(at, n);
    if (group == 2) {
      if (s[next] == ')') return true;
    } else if (s[next] != '\n' && s[next] != '\r' && VersionRest(s, next + 1, group + 1, out)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  return "'" + ReplaceAll(std::string(s), "'", "'\\''") + "'";
}

std::string SystemdUnit(const Description& d, const std::string& exe) {
  return Fill(kSystemdUnit, d, exe);
}

std::optional<std::array<int, 3>> UpstartVersion(std::string_view initctl_output) {
  static constexpr std::string_view kHead = "initctl (upstart ";
  std::array<std::string_view, 3> groups;
  std::size_t at = initctl_output.find(kHead);
  while (at != std::string_view::npos && !VersionRest(initctl_output, at + kHead.size(), 0, groups))
    at = initctl_output.find(kHead, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::array<int, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    try {
      v[i] = std::stoi(std::string(groups[i]));
    } catch (...) {
      return std::nullopt;  // too many digits to be a version
    }
  }
  return v;
}

bool UpstartKillsWithInt(const std::optional<std::array<int, 3>>& version) {
  return !version || *version > std::array<int, 3>{0, 6, 5};
}

std::string UpstartJob(const Description& d, const std::string& exe, bool kill_signal_int) {
  std::string job = Fill(kUpstartHead, d, exe);
  if (kill_signal_int) job += "kill signal INT\n\n";
  return job + Fill(kUpstartBody, d, exe);
}

std::string OpenRCScript(const Description& d, const std::string& exe) {
  return Fill(kOpenRCScript, d, exe);
}

std::string SysVScript(const Description& d, const std::string& exe) {
  return Fill(kSysVScript, d, exe);
}

}  // namespace orvidel::service
