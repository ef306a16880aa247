#!/usr/bin/env bash
# Two mounts' agents side by side, scraped the way an operator runs them: the
# command line of the installed ferry-metrics@.service writes each agent's
# metrics into one textfile folder (under a time limit, written beside the
# name and renamed), and Debian's node exporter serves that folder. The
# scrape must hold both mounts' series, and the exporter must not refuse any
# ("was collected before with the same name and label values"). A stopped
# agent's file is removed. Prints the scrape's ferry_build_info and
# ferry_sync_daemon_up lines.
# Usage: test-metrics-scrape.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)
exporter=$(command -v prometheus-node-exporter || true)
[[ -n "$exporter" ]] || { echo "SKIP: prometheus-node-exporter is not installed (scripts/install-deps.sh)"; exit 77; }
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The metrics unit's own command line, with the textfile folder and the
# runtime folder of the agents moved into this test's folder.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >/dev/null
unit=$tmp/stage/usr/lib/systemd/system/ferry-metrics@.service
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)' ferry-metrics %i$/\1/p" "$unit")
[[ -n "$script" ]] || { echo "FAIL: no ExecStart in $unit" >&2; exit 1; }
script=${script//\$\$/\$}
script=${script//\/var\/lib\/prometheus\/node-exporter/$tmp/textfile}
script=${script//\/run\/ferryd\//$tmp/run/}
script=${script//\/usr\/bin\/ferryctl/$build/bin/ferryctl}
mkdir -p "$tmp/textfile"

start_agent() {  # <mode>_<sid>
  local inst=$1 dir=$tmp/run/$1
  mkdir -p "$dir/mnt" "$dir/cache"
  cat >"$dir/conf.json" <<JSON
{"ferryd-sock": "$dir/ferryd.sock", "syncagent-sock": "$dir/sync.sock",
 "cache": "$dir/cache", "pidfile": "$dir/ferryd.pid"}
JSON
  ZB_RUN_DIR=$dir "$build/bin/ferryd" -d -l 3 -M "${inst%%_*}" -S "${inst#*_}" -m "$dir/mnt" \
    -F "$dir/conf.json" 2>"$dir/ferryd.log" &
  pids+=($!)
  agent_pid=$!
  for _ in $(seq 100); do [[ -S "$dir/ferryd.sock" ]] && return 0; sleep 0.1; done
  fail "$inst: the agent did not listen: $(cat "$dir/ferryd.log")"
}
start_agent 0_abc
start_agent 1_xyz
xyz_pid=$agent_pid
for inst in 0_abc 1_xyz; do
  sh -c "$script" ferry-metrics "$inst" || fail "$inst: the metrics unit's command failed"
done
ls "$tmp/textfile" | grep -v '\.prom$' && fail "a temporary file is left in the textfile folder"

# The node exporter on a free port of the loopback, its textfile collector alone.
port=
for _ in 1 2 3 4 5; do
  try=$((30000 + RANDOM % 30000))
  "$exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$tmp/textfile" --web.listen-address="127.0.0.1:$try" \
    >"$tmp/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 50); do
    grep -q "Listening on" "$tmp/exporter.log" && break
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$exporter_pid" 2>/dev/null && grep -q "Listening on" "$tmp/exporter.log"; then
    pids+=("$exporter_pid")
    port=$try
    break
  fi
  wait "$exporter_pid" 2>/dev/null || true
done
[[ -n "$port" ]] || { echo "FAIL: the node exporter did not start: $(cat "$tmp/exporter.log")" >&2; exit 1; }

scrape() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
  cat <&3
  exec 3<&-
}
out=$(scrape)
grep -q '^node_textfile_scrape_error 0$' <<<"$out" || fail "the textfile collector reports an error"
for sid in abc xyz; do
  grep -q "^ferry_build_info{.*sid=\"$sid\"" <<<"$out" || fail "no series of mount $sid in the scrape"
done
grep -q "was collected before" "$tmp/exporter.log" &&
  fail "the node exporter refuses series: $(grep "was collected before" "$tmp/exporter.log" | head -2)"
grep -E '^ferry_(build_info|sync_daemon_up)' <<<"$out"
echo "$(grep -c '^ferry_' <<<"$out") ferry series from two mounts"

# A stopped agent's figures go: the unit's command fails and removes its file.
kill "$xyz_pid"
wait "$xyz_pid" 2>/dev/null || true
if sh -c "$script" ferry-metrics 1_xyz 2>/dev/null; then fail "metrics of a stopped agent written"; fi
[[ -e "$tmp/textfile/ferry_1_xyz.prom" ]] && fail "a stopped agent's metrics stay on show"
[[ -e "$tmp/textfile/ferry_0_abc.prom" ]] || fail "the running agent's metrics went too"

[[ $failures -eq 0 ]] || exit 1
echo "two-mount scrape: ok"
