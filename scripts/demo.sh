#!/usr/bin/env bash
# The whole system on one machine: a temporary "cloud" folder served by the
# sync stand-in, the stand-in FUSE filesystem mounted over it, and the agent
# between them. Each step says what it shows and checks it; the exit status is
# 0 only when every step did what it shows.
#
#   scripts/demo.sh [build dir] [--quiet]
#
# Needs root and /dev/fuse (the trusted.* attributes and the mount). Exits 77
# when they are missing, unless FERRY_REQUIRE_PRIVILEGED=1.
set -uo pipefail

build=build
quiet=0
for arg in "$@"; do
  case "$arg" in
    --quiet) quiet=1 ;;
    *) build=$arg ;;
  esac
done
bin=$(cd "$build/bin" && pwd) || exit 1

bold=$'\033[1m' green=$'\033[32m' red=$'\033[31m' off=$'\033[0m'
[[ -t 1 ]] || { bold= green= red= off=; }
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }
detail() { ((quiet)) || printf '%s\n' "$@"; }
ok() { printf '   %sok%s  %s\n' "$green" "$off" "$*"; }
fail() { printf '   %sFAILED%s  %s\n' "$red" "$off" "$*"; status=1; }
status=0

if [[ $(id -u) -ne 0 || ! -c /dev/fuse ]]; then
  echo "The demonstration needs root and /dev/fuse (FUSE mount, trusted.* attributes)." >&2
  [[ "${FERRY_REQUIRE_PRIVILEGED:-0}" == 1 ]] && exit 1
  exit 77
fi

work=$(mktemp -d /tmp/ferry-demo.XXXXXX)
pids=() readers=()
cleanup() {
  local pid
  for pid in "${readers[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait "${readers[@]}" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  mountpoint -q "$work/mnt" 2>/dev/null && { fusermount3 -u -z "$work/mnt" 2>/dev/null || umount -l "$work/mnt"; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted: stopping everything"; exit 130' INT TERM

sid=demo
cloud=$work/cloud mnt=$work/mnt cache=$work/cache run=$work/run
mkdir -p "$cloud/docs" "$mnt" "$cache" "$run"
export ZB_RUN_DIR=$run
agent_sock=$run/ferryd.sock sync_sock=$run/zbsyncagent.sock

echo "hello from the cloud" > "$cloud/hello.txt"
printf '# Read me\nThe cloud keeps this.\n' > "$cloud/docs/readme.md"
head -c $((6 * 1024 * 1024 + 12345)) /dev/urandom > "$cloud/big.bin"

cat > "$work/mount.json" <<JSON
{
  "ferryd-sock": "$agent_sock",
  "syncagent-sock": "$sync_sock",
  "cache": "$cache",
  "pidfile": "$run/ferryd.pid"
}
JSON

wait_for() {  # wait_for <seconds> <command...>
  local tries=$(($1 * 10)); shift
  for ((t = 0; t < tries; t++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
start() {  # start <name> <ready pattern> <log> <command...>: waits for its ready line
  local name=$1 pattern=$2 log=$3; shift 3
  "$@" > "$log.out" 2> "$log" &
  pids+=($!)
  if ! wait_for 15 grep -q "$pattern" "$log.out"; then
    fail "$name did not start (see below)"; tail -n 20 "$log" >&2; exit 1
  fi
}

say "Start the agent, the stand-in filesystem and the stand-in sync daemon"
detail "   cloud folder: $cloud (3 files, big.bin is $(stat -c %s "$cloud/big.bin") bytes)"
# The agent runs as its unit does under systemd: a service manager (the
# stand-in) that keeps descriptors for it across a restart.
"$bin/servicemgr-standin" --notify-socket "$run/notify.sock" --fdstore 4096 \
  --log "$work/ferryd.log" -- "$bin/ferryd" -d -S "$sid" -m "$mnt" -F "$work/mount.json" \
  > "$work/manager.out" 2>&1 &
manager=$!
pids+=($manager)
wait_for 10 grep -q "^ready 1 " "$work/manager.out" ||
  { fail "ferryd did not start"; cat "$work/ferryd.log" >&2; exit 1; }
ok "ferryd -d is listening on $agent_sock (started by a service manager with a descriptor store)"
start zbfs-standin "^ready" "$work/zbfs.log" "$bin/zbfs-standin" --mount "$mnt" --cache "$cache" \
  --agent-sock "$agent_sock" --chunk-power 20
ok "zbfs-standin mounted $mnt"
start zbsyncagent-standin "^synced" "$work/sync.log" "$bin/zbsyncagent-standin" --sock "$sync_sock" \
  --agent-sock "$agent_sock" --cloud "$cloud" --sid "$sid" --request-log "$work/sync-requests.log" \
  --chunk-delay-ms 150
ok "zbsyncagent-standin announced the cloud's tree through the agent"

say "The cloud's tree appears in the mount"
detail "$(cd "$mnt" && find . -mindepth 1 | sort | sed 's/^/   /')"
for f in hello.txt docs/readme.md big.bin; do
  [[ -e "$mnt/$f" ]] || fail "$f is missing from the mount"
done
[[ $(stat -c %s "$mnt/big.bin") == $(stat -c %s "$cloud/big.bin") ]] && ok "names and sizes match the cloud" \
  || fail "big.bin has the wrong size in the mount"

say "Four concurrent readers of big.bin become one upstream download, and the agent restarts in the middle of it"
downloads_before=$(grep -c 'KRPC_SYNC_API_DOWNLOAD(' "$work/sync-requests.log" 2>/dev/null)
readers=()
for i in 1 2 3 4; do
  cat "$mnt/big.bin" > "$work/read$i" &
  readers+=($!)
done
sleep 0.4
detail "   while they read, ferryctl -q and -d:"
detail "$("$bin/ferryctl" -S "$agent_sock" -q | sed 's/^/   /')"
detail "$("$bin/ferryctl" -S "$agent_sock" -d | sed 's/^/   /')"
agent_before=$(sed -n 's/^ready 1 pid=//p' "$work/manager.out")
kill -HUP "$manager"   # as systemctl restart does: SIGTERM, then the next agent
if wait_for 10 grep -q "^ready 2 " "$work/manager.out"; then
  agent_after=$(sed -n 's/^ready 2 pid=//p' "$work/manager.out")
  ok "the agent restarted (pid $agent_before, then $agent_after) while they read:"
  detail "$(grep -h 'handover: stored\|handover: took over' "$work/ferryd.log" | sed 's/^.*handover: /   /')"
else
  fail "the agent did not come back after the restart"
fi
all_read=1
for pid in "${readers[@]}"; do wait "$pid" || all_read=0; done
readers=()
((all_read)) && ok "all four readers were answered, none of them saw the restart" \
  || fail "a reader failed"
downloads=$(( $(grep -c 'KRPC_SYNC_API_DOWNLOAD(' "$work/sync-requests.log") - downloads_before ))
[[ $downloads == 1 ]] && ok "the sync daemon received exactly 1 download request" \
  || fail "the sync daemon received $downloads download requests"
same=1
for i in 1 2 3 4; do cmp -s "$work/read$i" "$cloud/big.bin" || same=0; done
((same)) && ok "every reader got the cloud's bytes" || fail "bytes read differ from the cloud's"

say "After the reads: nothing waits any more"
after=$("$bin/ferryctl" -S "$agent_sock" -d)
detail "$(sed 's/^/   /' <<< "$after")"
grep -q '"number of waiting events": 0' <<< "$after" && ok "the download table is empty" \
  || fail "records are still waiting"

say "A file created in the mount reaches the cloud folder"
echo "written on the NAS" > "$mnt/from-nas.txt"
if wait_for 10 cmp -s "$mnt/from-nas.txt" "$cloud/from-nas.txt" 2>/dev/null; then
  ok "cloud/from-nas.txt holds: $(cat "$cloud/from-nas.txt")"
else
  fail "from-nas.txt did not reach the cloud"
fi

say "Clean stop"
for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
  kill -TERM "${pids[i]}" 2>/dev/null
  wait "${pids[i]}"
  rc=$?
  [[ $rc == 0 ]] || fail "process ${pids[i]} exited with status $rc"
done
pids=()
mountpoint -q "$mnt" && fail "the mount is still there" || ok "agent and stand-ins stopped, mount gone"
[[ -e "$run/ferryd.pid" ]] && fail "the agent's pidfile was left behind" || ok "pidfile removed"
((status == 0)) && printf '\n%sEvery step did what it shows.%s\n' "$green" "$off"
exit $status
