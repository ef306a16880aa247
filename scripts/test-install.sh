#!/usr/bin/env bash
# Installs the build into temporary trees with DESTDIR and checks what an
# operator gets: exactly the programs, manual pages, units, examples and the
# configuration folder; units that name the installed programs, that systemd
# accepts and whose sandbox systemd-analyze security scores 2.0 or better;
# manual pages that render cleanly, that mandoc -Tlint accepts, that carry
# the build's version and date, the unit's real path and each option of the
# programs' help texts.
# Usage: test-install.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)
for tool in man systemd-analyze mandoc; do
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
/usr/lib/systemd/system/ferry-metrics@.service
/usr/lib/systemd/system/ferry-metrics@.timer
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
[[ -d "$stage/etc/ferry" ]] || fail "/etc/ferry, the folder the unit reads, is not made"
"$stage/usr/sbin/ferryd" -v | grep -q '^Zenbrook:ferryd v' || fail "installed ferryd does not run"

# 2. The unit follows the prefix it was installed with.
other=$tmp/other
DESTDIR=$other cmake --install "$build" --prefix /opt/ferry >"$tmp/install2.log" || { cat "$tmp/install2.log"; exit 1; }
grep -q "exec /opt/ferry/sbin/ferryd -d " "$other/opt/ferry/lib/systemd/system/ferryd@.service" ||
  fail "unit under /opt/ferry does not run /opt/ferry/sbin/ferryd"
grep -q "/opt/ferry/bin/ferryctl -S " "$other/opt/ferry/lib/systemd/system/ferry-metrics@.service" ||
  fail "metrics unit under /opt/ferry does not run /opt/ferry/bin/ferryctl"
zcat "$other/opt/ferry/share/man/man8/ferryd.8.gz" | grep -q -x -F '.B /opt/ferry/lib/systemd/system/ferryd@.service' ||
  fail "ferryd.8 under /opt/ferry does not name the unit at /opt/ferry/lib/systemd/system"
[[ -x "$other/opt/ferry/sbin/ferryd" ]] || fail "/opt/ferry/sbin/ferryd is missing"

unit=$stage/usr/lib/systemd/system/ferryd@.service
grep -q "exec /usr/sbin/ferryd -d " "$unit" || fail "unit does not run /usr/sbin/ferryd -d"

# 3. systemd accepts the units for an instance, and scores the agent's
#    sandbox 2.0 or better (exposure levels are tenths: --threshold=20).
mkdir -p "$tmp/units"
cp "$stage"/usr/lib/systemd/system/ferry* "$tmp/units/"
if ! out=$(cd "$tmp/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
             "$tmp/units/ferryd@0_abc.service" "$tmp/units/ferry-metrics@0_abc.service" \
             "$tmp/units/ferry-metrics@0_abc.timer" 2>&1); then
  fail "systemd-analyze verify: $out"
elif grep -i "ferry" <<<"$out" | grep -qv "^$"; then
  fail "systemd-analyze verify warns: $out"
fi
for u in ferryd@0_abc.service ferry-metrics@0_abc.service; do
  if ! score=$(cd "$tmp/units" && systemd-analyze security --offline=yes --threshold=20 \
                 "$tmp/units/$u" 2>&1); then
    fail "systemd-analyze security scores $u above 2.0: $(tail -1 <<<"$score")"
  fi
  echo "$u: $(grep -o 'Overall exposure level.*' <<<"$score")"
done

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
[[ "$got" == "[-d][-l][3][-M][1][-S][my_sid][-m][/share/m][-W][-y][5]" ]] || fail "unit command line gives $got"
# The check before it: the same options with -t, its summary not in the journal.
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
pre_script=$(sed -e "s/^\/bin\/sh -c '//" -e "s/' ferryd %i\$//" <<<"$pre")
pre_script=${pre_script//\$\$/\$}
pre_script=${pre_script//%%/%}
pre_script=${pre_script//\/usr\/sbin\/ferryd/$tmp/args}
got=$(FERRYD_MOUNTPOINT=/share/m FERRYD_OPTS="-W" sh -c "$pre_script; echo" ferryd 1_my_sid)
[[ "$got" == "" ]] || fail "unit's check prints to the journal: $got"
got=$(FERRYD_MOUNTPOINT=/share/m FERRYD_OPTS="-W" sh -c "${pre_script% >/dev/null}" ferryd 1_my_sid)
[[ "$got" == "[-t][-d][-M][1][-S][my_sid][-m][/share/m][-W]" ]] || fail "unit's check gives $got"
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
version=$("$build/bin/ferryd" -v | sed -n 's/^Zenbrook:ferryd v\([^ ]*\) build \([0-9]\{4\}\)\([0-9][0-9]\)\([0-9][0-9]\) .*/\1 \2-\3-\4/p')
for page in "$man_dir"/man*/*.gz; do
  zcat "$page" | grep -q '^\.SH EXIT STATUS' || fail "$page has no EXIT STATUS section"
  # The build's version and date (the build stamp's day), in a form mandoc
  # takes; no lint message at all, style included.
  read -r v d <<<"$version"
  zcat "$page" | head -1 | grep -q -E "^\.TH [A-Z]+ [18] $d \"ferry $v\" " ||
    fail "$(basename "$page"): .TH is not of version $v and date $d: $(zcat "$page" | head -1)"
  # Named as installed: mandoc takes the section from the name.
  plain=$tmp/lint/$(basename "$page" .gz)
  mkdir -p "$tmp/lint"
  zcat "$page" >"$plain"
  lint=$(mandoc -Tlint -W style "$plain" 2>&1 || true)
  [[ -z "$lint" ]] || fail "$(basename "$page"): mandoc -Tlint: $lint"
done
zcat "$man_dir/man8/ferryd.8.gz" | grep -q -x -F '.B /usr/lib/systemd/system/ferryd@.service' ||
  fail "ferryd.8 does not name the unit at /usr/lib/systemd/system"

[[ $failures -eq 0 ]] || exit 1
echo "install tree, unit and manual pages: ok"
