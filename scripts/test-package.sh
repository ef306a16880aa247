#!/usr/bin/env bash
# Builds the Debian packages from the build tree and checks them: their
# names, their files, the computed library dependencies, the debug-symbols
# package that goes with the stripped programs, what the maintainer scripts
# do on install, upgrade, remove and purge, a machine-readable copyright, no
# lintian errors or warnings, and the same bytes when built twice.
# Usage: test-package.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian readelf objcopy; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Built twice into two folders: the packages must be the same bytes.
for run in a b; do
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/$run" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; exit 1; }
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$tmp/a/ferry_${version}_${arch}.deb
dbg=$tmp/a/ferry-dbgsym_${version}_${arch}.ddeb
for f in "$deb" "$dbg"; do
  [[ -f "$f" ]] || { ls "$tmp/a" >&2; fail "no $(basename "$f")"; exit 1; }
  cmp -s "$f" "$tmp/b/$(basename "$f")" || fail "$(basename "$f") differs when built again"
done

# 1. The files.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/sbin/ferryd ./usr/sbin/storemend ./usr/bin/ferryctl \
         ./usr/lib/systemd/system/ferryd@.service ./usr/lib/systemd/system/ferry-metrics@.service \
         ./usr/lib/systemd/system/ferry-metrics@.timer ./usr/share/man/man8/ferryd.8.gz \
         ./usr/share/man/man1/ferryctl.1.gz ./usr/share/man/man8/storemend.8.gz \
         ./usr/share/doc/ferry/copyright ./usr/share/doc/ferry/examples/0_abc.json ./etc/ferry/; do
  grep -q -x -F "$f" <<<"$contents" || fail "package lacks $f"
done
grep -q -i -e standin -e _tests -e _bench <<<"$contents" && fail "package carries test programs"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/ferryd@.service |
  grep -q "exec /usr/sbin/ferryd -d " || fail "packaged unit does not run /usr/sbin/ferryd"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libev4 libsqlite3-0 libsystemd0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# The copyright says MIT (Expat) in Debian's machine-readable form, as the
# tree's LICENSE does.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/ferry/copyright)
grep -q -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright" ||
  fail "copyright is not machine-readable"
grep -q -x 'License: Expat' <<<"$copyright" || fail "copyright does not name the Expat (MIT) license"
grep -q '^MIT License' "$source_dir/LICENSE" || fail "LICENSE is not the MIT license"

# 2. Stripped programs, their debug information in ferry-dbgsym by build id.
mkdir -p "$tmp/root" "$tmp/dbg"
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -x "$dbg" "$tmp/dbg"
[[ "$(dpkg-deb -f "$dbg" Package)" == ferry-dbgsym ]] || fail "debug package is not ferry-dbgsym"
[[ "$(dpkg-deb -f "$dbg" Depends)" == "ferry (= $version)" ]] ||
  fail "ferry-dbgsym does not depend on ferry (= $version): $(dpkg-deb -f "$dbg" Depends)"
for p in usr/sbin/ferryd usr/sbin/storemend usr/bin/ferryctl; do
  id=$(readelf -n "$tmp/root/$p" | sed -n 's/^ *Build ID: //p')
  [[ -n "$id" ]] || { fail "$p has no build id"; continue; }
  readelf -S "$tmp/root/$p" | grep -q '\.debug_info' && fail "$p is not stripped"
  debug=$tmp/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -f "$debug" ]] || { fail "ferry-dbgsym has no debug file for $p ($id)"; continue; }
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "$debug holds no debug information"
done

# 3. The maintainer scripts, run as dpkg runs them, with systemd "running"
#    (a private /run with systemd/system in it), a systemctl that records its
#    calls and a policy-rc.d that allows them (or, once, refuses them).
#    Skipped where no mount namespace can be made.
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [[ -x "$tmp/control/$script" ]] || fail "$script missing or not executable"
done
mkdir -p "$tmp/bin"
cat >"$tmp/bin/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$tmp/calls"
STUB
chmod +x "$tmp/bin/systemctl"
printf '#!/bin/sh\nexit 0\n' >"$tmp/allow"
printf '#!/bin/sh\nexit 101\n' >"$tmp/deny"
chmod +x "$tmp/allow" "$tmp/deny"
policy=allow
run_script() {  # script, arguments: the calls it made, one per line
  : >"$tmp/calls"
  unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system &&
                    { [ ! -e /usr/sbin/policy-rc.d ] || mount --bind "$1" /usr/sbin/policy-rc.d; } &&
                    PATH="$0:$PATH" && shift && exec "$@"' \
    "$tmp/bin" "$tmp/$policy" "$tmp/control/$1" "${@:2}" 2>/dev/null
  cat "$tmp/calls"
}
if unshare -m true 2>/dev/null; then
  expect() {  # what, expected calls, script and arguments
    local got
    got=$(run_script "${@:3}") || fail "$1: the script failed"
    [[ "$got" == "$2" ]] || fail "$1: expected \"$2\", got \"$got\""
  }
  reload="systemctl --system daemon-reload"
  expect "fresh install" "$reload" postinst configure
  expect "upgrade" "$reload
systemctl try-restart ferryd@*.service" postinst configure 0.9.0
  expect "remove" "systemctl stop ferry-metrics@*.timer ferry-metrics@*.service ferryd@*.service" \
    prerm remove
  expect "upgrade (old prerm)" "" prerm upgrade "$version"
  expect "removed" "$reload" postrm remove
  expect "upgrade (old postrm)" "" postrm upgrade "$version"
  # Purge takes the instances' enablement with it, nothing else (a private
  # /etc/systemd/system with links as "systemctl enable" makes them).
  mkdir -p "$tmp/etc-systemd/multi-user.target.wants" "$tmp/etc-systemd/ferryd@0_abc.service.wants"
  ln -s /usr/lib/systemd/system/ferryd@.service "$tmp/etc-systemd/multi-user.target.wants/ferryd@0_abc.service"
  ln -s /usr/lib/systemd/system/ferry-metrics@.timer \
    "$tmp/etc-systemd/ferryd@0_abc.service.wants/ferry-metrics@0_abc.timer"
  ln -s /lib/systemd/system/other.service "$tmp/etc-systemd/multi-user.target.wants/other.service"
  : >"$tmp/calls"
  unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system &&
                    mount --bind "$1" /etc/systemd/system && PATH="$0:$PATH" && shift &&
                    exec "$@"' "$tmp/bin" "$tmp/etc-systemd" "$tmp/control/postrm" purge ||
    fail "purge: the script failed"
  left=$(cd "$tmp/etc-systemd" && find . -type l | sort | tr '\n' ' ')
  [[ "$left" == "./multi-user.target.wants/other.service " ]] || fail "purge leaves links: $left"
  [[ "$(cat "$tmp/calls")" == "$reload" ]] || fail "purge: calls $(cat "$tmp/calls")"
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    policy=deny  # a chroot's "start nothing": obeyed
    expect "remove, policy-rc.d refusing" "" prerm remove
  fi
else
  echo "maintainer scripts: not run (no mount namespace here)"
fi

# 4. Lintian, on both packages.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$dbg" >"$tmp/lintian.log" 2>&1; then
  fail "lintian reports errors or warnings:
$(grep -E '^[WE]:' "$tmp/lintian.log" || cat "$tmp/lintian.log")"
fi
echo "lintian: $(grep -E '^[A-Z]:' "$tmp/lintian.log" | grep -c . || true) tags"
grep -E '^[A-Z]:' "$tmp/lintian.log" || true

[[ $failures -eq 0 ]] || exit 1
echo "$(basename "$deb"), $(basename "$dbg"): ok"
