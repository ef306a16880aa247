#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Silent when everything is present; as non-root it prints the command to run.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libev-dev libsqlite3-dev sqlite3 libspdlog-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3 attr socat
  libsystemd-dev systemd man-db groff-base mandoc dpkg-dev file lintian binutils
  prometheus-node-exporter
  clang-14 libclang-rt-14-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
if ! apt-get install -y --no-install-recommends "${missing[@]}" >/tmp/ferry-apt.log 2>&1; then
  apt-get update >/tmp/ferry-apt.log 2>&1
  apt-get install -y --no-install-recommends "${missing[@]}" >>/tmp/ferry-apt.log 2>&1 ||
    { cat /tmp/ferry-apt.log >&2; exit 1; }
fi
