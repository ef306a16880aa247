#!/usr/bin/env bash
# Runs the agent on a sample configuration in a temporary folder, asks it for
# its queues and its download table, and stops it.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/ferry-demo.XXXXXX)
agent_pid=
cleanup() {
  [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sid=demo
mkdir -p "$work/cache" "$work/mnt" "$work/run" "$work/conf"
export ZB_RUN_DIR="$work/run" ZB_CONF_DIR="$work/conf"
cat > "$work/conf/0_$sid.json" <<JSON
{
  "ferryd-sock": "$work/run/ferryd.sock",
  "syncagent-sock": "$work/run/zbsyncagent.sock",
  "cache": "$work/cache",
  "pidfile": "$work/run/ferryd.pid",
  "log": "$work/ferryd.log",
  "latency-log": "$work/latency.log",
  "config-log": "$work/config.log"
}
JSON

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "ferryd -d -S $sid -m $work/mnt (configuration $work/conf/0_$sid.json)"
"$bin/ferryd" -d -S "$sid" -m "$work/mnt" &
agent_pid=$!
for _ in $(seq 50); do [[ -S "$work/run/ferryd.sock" ]] && break; sleep 0.1; done
[[ -S "$work/run/ferryd.sock" ]] || { echo "ferryd did not start" >&2; exit 1; }

if [[ -x "$bin/ferryctl" ]]; then
  step "ferryctl -S <socket> -q   (request queues)"
  "$bin/ferryctl" -S "$work/run/ferryd.sock" -q
  step "ferryctl -S <socket> -d   (download table)"
  "$bin/ferryctl" -S "$work/run/ferryd.sock" -d
fi

step "SIGTERM"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
echo "ferryd exited with status $status"
[[ ! -e "$work/run/ferryd.pid" ]] && echo "pidfile removed"
exit "$status"
