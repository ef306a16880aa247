#!/usr/bin/env bash
# Soak run of the agent with the stand-ins (not part of make test):
#   scripts/soak.sh [SECONDS] [CLIENTS] [RESTARTS]   (defaults: 120 s, 32 clients, 0)
# Builds the normal build, then runs build/bin/ferry_soak, which prints
# requests served, errors, answers lost or duplicated, and the agent's peak
# RSS and descriptors. Run as root to include reads through the FUSE mount.
# With RESTARTS the agent runs under the service manager stand-in and is
# restarted that many times, one every 3 s, while 100 readers wait on
# downloads in flight (the run then lasts as long as the restarts).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
make build BUILD="$BUILD" >/dev/null
exec "$BUILD/bin/ferry_soak" --seconds "${1:-120}" --clients "${2:-32}" --restarts "${3:-0}"
