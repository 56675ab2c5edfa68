#!/bin/sh
# The console's /api/status against nginx serving a static answer of the same size, both on loopback in the
# same run, each loaded by wrk with 64 connections (X-Skip-Logging set, so the request log stays quiet).
# Reports throughput and p99 latency of both, the ratio, and the agent's threads and descriptors before
# and after the load. Targets: at least 0.5 times nginx's throughput, p99 under 5 ms, threads and
# descriptors back to their baseline. Builds the release preset first. Usage: bench/console.sh [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
secs=${1:-10}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

log=$(mktemp /tmp/orvidel-bench-build-XXXXXX)
if ! { cmake --preset release -S "$root" >/dev/null && cmake --build --preset release -j 3 --target orvidel; } \
    >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -f "$log"

work=$(mktemp -d /tmp/orvidel-bench-console-XXXXXX)
agent_pid=""
nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
agent_port=$(free_port)
refused_port=$(free_port)
nginx_port=$(free_port)

# The agent: minimum connection information from its file, a server that refuses, no tunnel.
mkdir -p "$work/conf" "$work/data" "$work/log" "$work/bin"
cat >"$work/conf/orvidel.conf" <<CONF
listen-port = $agent_port
server-url = "http://127.0.0.1:$refused_port"
sec-code = "123456"
CONF
"$root/build/release/orvidel" --config-dir "$work/conf" --data-dir "$work/data" --log-dir "$work/log" \
  --program-dir "$work/bin" >"$work/agent.out" 2>&1 &
agent_pid=$!

body='{"program_status":"Running","update_error":""}'
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/status { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

wait_http() {
  i=0
  until python3 -c "import urllib.request,sys; urllib.request.urlopen('http://127.0.0.1:$1/api/status', timeout=1)" \
      2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "nothing answers on port $1"; cat "$work/agent.out"; exit 1; }
    sleep 0.1
  done
}
wait_http "$agent_port"
wait_http "$nginx_port"
[ "$(python3 -c "import urllib.request; print(len(urllib.request.urlopen('http://127.0.0.1:$agent_port/api/status').read()))")" = "${#body}" ] ||
  { echo "the answers differ in size"; exit 1; }

threads() { awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status"; }
fds() { find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
sleep 1
threads_before=$(threads)
fds_before=$(fds)

run_wrk() {
  wrk -t2 -c64 -d"${secs}s" --latency -H 'X-Skip-Logging: yes' "http://127.0.0.1:$1/api/status" >"$work/wrk-$2.txt"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk-$2.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk-$2.txt")
  errors=$(grep -E 'Socket errors|Non-2xx' "$work/wrk-$2.txt" || true)
  echo "$2: $rps requests/s, p99 $p99${errors:+, $errors}"
}
nginx_line=$(run_wrk "$nginx_port" nginx)
agent_line=$(run_wrk "$agent_port" console)
echo "$nginx_line"
echo "$agent_line"

# Connection tasks end once wrk has closed its connections.
i=0
while [ "$(threads)" -gt "$threads_before" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
threads_after=$(threads)
fds_after=$(fds)
echo "console threads: $threads_before before, $threads_after after; descriptors: $fds_before before, $fds_after after"

python3 - "$work/wrk-nginx.txt" "$work/wrk-console.txt" "$threads_before" "$threads_after" "$fds_before" \
  "$fds_after" <<'PY'
import re, sys
def read(path):
    text = open(path).read()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    bad = re.search(r"Socket errors|Non-2xx", text) is not None
    return rps, p99, bad
n_rps, _, n_bad = read(sys.argv[1])
c_rps, c_p99, c_bad = read(sys.argv[2])
tb, ta, fb, fa = map(int, sys.argv[3:7])
ratio = c_rps / n_rps
checks = [
    ("throughput ratio %.2f (target >= 0.5)" % ratio, ratio >= 0.5),
    ("console p99 %.2f ms (target < 5 ms)" % c_p99, c_p99 < 5.0),
    ("no socket errors or non-2xx answers", not (n_bad or c_bad)),
    ("threads back to baseline", ta <= tb),
    ("descriptors back to baseline", fa <= fb),
]
for text, ok in checks:
    print(("PASS " if ok else "MISS ") + text)
# For bench/all.sh: measure, ours, peer, ratio, target; a value without a peer: measure, ours, target, met.
print("ratio\tconsole /api/status throughput\t%.0f req/s\tnginx %.0f req/s\t%.2f\t>= 0.5" % (c_rps, n_rps, ratio))
print("value\tconsole /api/status p99 latency\t%.2f ms\t< 5 ms\t%s" % (c_p99, "met" if c_p99 < 5.0 else "NOT met"))
sys.exit(0 if all(ok for _, ok in checks) else 1)
PY
