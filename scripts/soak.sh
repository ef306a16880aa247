#!/usr/bin/env bash
# Soak run of the agent with the stand-ins (not part of make test):
#   scripts/soak.sh [SECONDS] [CLIENTS]      (defaults: 120 s, 32 clients)
# Builds the normal build, then runs build/bin/ferry_soak, which prints
# requests served, errors, answers lost or duplicated, and the agent's peak
# RSS and descriptors. Run as root to include reads through the FUSE mount.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
make build BUILD="$BUILD" >/dev/null
exec "$BUILD/bin/ferry_soak" --seconds "${1:-120}" --clients "${2:-32}"
