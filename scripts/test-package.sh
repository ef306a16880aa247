#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it: its name, its
# files, the computed library dependencies, maintainer scripts that only
# reload systemd, and no lintian errors.
# Usage: test-package.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$tmp/ferry_${version}_$(dpkg --print-architecture).deb
[[ -f "$deb" ]] || { ls "$tmp" >&2; fail "no $(basename "$deb")"; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/sbin/ferryd ./usr/sbin/storemend ./usr/bin/ferryctl \
         ./usr/lib/systemd/system/ferryd@.service ./usr/share/man/man8/ferryd.8.gz \
         ./usr/share/man/man1/ferryctl.1.gz ./usr/share/man/man8/storemend.8.gz \
         ./usr/share/doc/ferry/copyright ./usr/share/doc/ferry/examples/0_abc.json; do
  grep -q -x -F "$f" <<<"$contents" || fail "package lacks $f"
done
grep -q -i -e standin -e _tests -e _bench <<<"$contents" && fail "package carries test programs"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/ferryd@.service |
  grep -q "exec /usr/sbin/ferryd -d " || fail "packaged unit does not run /usr/sbin/ferryd"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libev4 libsqlite3-0 libsystemd0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -e "$deb" "$tmp/control"
for script in postinst postrm; do
  [[ -x "$tmp/control/$script" ]] || { fail "$script missing or not executable"; continue; }
  commands=$(grep -v -e '^#' -e '^ *$' -e '^set -e$' -e '^ *if \[ -d /run/systemd/system \]; then$' \
               -e '^ *fi$' "$tmp/control/$script" || true)
  [[ "$commands" == "    systemctl daemon-reload >/dev/null || true" ]] ||
    fail "$script does more than systemctl daemon-reload: $commands"
done

if ! lintian --fail-on error --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1; then
  fail "lintian reports errors:
$(grep -E '^E:' "$tmp/lintian.log" || cat "$tmp/lintian.log")"
fi
grep -E '^[WE]:' "$tmp/lintian.log" || true

[[ $failures -eq 0 ]] || exit 1
echo "$(basename "$deb"): ok"
