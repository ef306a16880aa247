#!/usr/bin/env bash
# Installs the build into temporary trees with DESTDIR and checks what an
# operator gets: exactly the programs, manual pages, unit and examples; a unit
# that names the installed program and that systemd accepts; manual pages that
# render cleanly and carry each option of the programs' help texts.
# Usage: test-install.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)
for tool in man systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# 1. The tree under /usr: nothing more, nothing less.
stage=$tmp/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
expected="/usr/bin/ferryctl
/usr/lib/systemd/system/ferryd@.service
/usr/sbin/ferryd
/usr/sbin/storemend
/usr/share/doc/ferry/changelog.gz
/usr/share/doc/ferry/copyright
/usr/share/doc/ferry/examples/0_abc.env
/usr/share/doc/ferry/examples/0_abc.json
/usr/share/man/man1/ferryctl.1.gz
/usr/share/man/man8/ferryd.8.gz
/usr/share/man/man8/storemend.8.gz"
actual=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort)
[[ "$actual" == "$expected" ]] || fail "installed tree differs:
$(diff <(echo "$expected") <(echo "$actual") || true)"
for p in usr/sbin/ferryd usr/sbin/storemend usr/bin/ferryctl; do
  [[ -x "$stage/$p" ]] || fail "$p is not executable"
done
"$stage/usr/sbin/ferryd" -v | grep -q '^Zenbrook:ferryd v' || fail "installed ferryd does not run"

# 2. The unit follows the prefix it was installed with.
other=$tmp/other
DESTDIR=$other cmake --install "$build" --prefix /opt/ferry >"$tmp/install2.log" || { cat "$tmp/install2.log"; exit 1; }
grep -q "exec /opt/ferry/sbin/ferryd -d " "$other/opt/ferry/lib/systemd/system/ferryd@.service" ||
  fail "unit under /opt/ferry does not run /opt/ferry/sbin/ferryd"
[[ -x "$other/opt/ferry/sbin/ferryd" ]] || fail "/opt/ferry/sbin/ferryd is missing"

unit=$stage/usr/lib/systemd/system/ferryd@.service
grep -q "exec /usr/sbin/ferryd -d " "$unit" || fail "unit does not run /usr/sbin/ferryd -d"

# 3. systemd accepts the unit for an instance.
mkdir -p "$tmp/units"
cp "$unit" "$tmp/units/ferryd@.service"
if ! out=$(cd "$tmp/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
             "$tmp/units/ferryd@0_abc.service" 2>&1); then
  fail "systemd-analyze verify: $out"
elif grep -i "ferryd@" <<<"$out" | grep -qv "^$"; then
  fail "systemd-analyze verify warns: $out"
fi

# 4. The instance name <mode>_<sid> becomes -M and -S; the mount point and the
#    further options come from the environment file. The command line of the
#    unit runs with a stand-in program that prints its arguments.
cat >"$tmp/args" <<'STUB'
#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done
STUB
chmod +x "$tmp/args"
line=$(sed -n 's/^ExecStart=//p' "$unit")
script=$(sed -e "s/^\/bin\/sh -c '//" -e "s/' ferryd %i\$//" <<<"$line")
script=${script//\$\$/\$}
script=${script//%%/%}
script=${script//\/usr\/sbin\/ferryd/$tmp/args}
got=$(FERRYD_MOUNTPOINT=/share/m FERRYD_OPTS="-W -y 5" sh -c "$script" ferryd 1_my_sid)
[[ "$got" == "[-d][-M][1][-S][my_sid][-m][/share/m][-W][-y][5]" ]] || fail "unit command line gives $got"
if env -u FERRYD_MOUNTPOINT sh -c "$script" ferryd 0_abc 2>"$tmp/err"; then
  fail "unit command line runs without FERRYD_MOUNTPOINT"
fi
grep -q "FERRYD_MOUNTPOINT: is not set in /etc/ferry/0_abc.env" "$tmp/err" ||
  fail "no clear error without FERRYD_MOUNTPOINT: $(cat "$tmp/err")"

# 5. Manual pages render without warnings and carry each line of the help text:
#    "-X   --long   description" is the option "-X, --long" followed by the
#    description, and every heading and list item appears as written.
render() { MANWIDTH=300 MAN_KEEP_FORMATTING= man --warnings -E ascii -l "$1" 2>"$tmp/warn" | sed 's/^ *//'; }
check_help() {
  local page=$1 program=$2 rendered line opt desc n
  rendered=$(render "$page")
  [[ -s "$tmp/warn" ]] && fail "$page renders with warnings: $(cat "$tmp/warn")"
  while IFS= read -r line; do
    if [[ $line =~ ^\ {4}(-[A-Za-z])\ {3}(--[^ ]+)\ +(.*)$ ]]; then
      opt="${BASH_REMATCH[1]}, ${BASH_REMATCH[2]}"
      desc=${BASH_REMATCH[3]}
      n=$(grep -n -x -F -e "$opt" <<<"$rendered" | head -1 | cut -d: -f1 || true)
      [[ -n "$n" ]] || n=$(grep -n -F -e "$opt " <<<"$rendered" | head -1 | cut -d: -f1 || true)
      if [[ -z "$n" ]]; then
        fail "$page: option $opt is missing"
      elif [[ "$(sed -n "$((n + 1))p" <<<"$rendered")" != "$desc" ]]; then
        fail "$page: $opt is not described as \"$desc\""
      fi
    elif [[ $line =~ ^\ +(-\ .+)$ ]]; then
      grep -q -x -F -e "${BASH_REMATCH[1]}" <<<"$rendered" || fail "$page: list item \"${BASH_REMATCH[1]}\" is missing"
    elif [[ $line =~ ^[a-z]+\ options:$ ]]; then
      grep -q -x -F -e "$line" <<<"$rendered" || fail "$page: heading \"$line\" is missing"
    fi
  done < <("$build/bin/$program" -h || true)
}
man_dir=$stage/usr/share/man
check_help "$man_dir/man8/ferryd.8.gz" ferryd
check_help "$man_dir/man1/ferryctl.1.gz" ferryctl
render "$man_dir/man8/storemend.8.gz" >/dev/null
[[ -s "$tmp/warn" ]] && fail "storemend.8 renders with warnings: $(cat "$tmp/warn")"
for page in "$man_dir"/man*/*.gz; do
  zcat "$page" | grep -q '^\.SH EXIT STATUS' || fail "$page has no EXIT STATUS section"
done

[[ $failures -eq 0 ]] || exit 1
echo "install tree, unit and manual pages: ok"
