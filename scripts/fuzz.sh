#!/usr/bin/env bash
# Runs every fuzz target of a build made with -DFERRY_FUZZ=ON for a bounded
# time, all of them side by side, from the generated seeds and the kept
# regression inputs.
#   scripts/fuzz.sh BUILD SECONDS [TARGET...]
# Fails when a target crashes; the crashing input is kept under
# BUILD/fuzz/work/artifacts/<target>/ (copy it to fuzz/regressions/<target>/
# once the fault is fixed, so every build replays it).
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/fuzz.sh BUILD SECONDS [TARGET...]}
seconds=${2:?usage: scripts/fuzz.sh BUILD SECONDS [TARGET...]}
shift 2
bin="$build/fuzz"
[[ -x "$bin/fuzz_seeds" ]] || { echo "fuzz.sh: $bin/fuzz_seeds missing; build with -DFERRY_FUZZ=ON" >&2; exit 2; }

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in "$bin"/fuzz_*; do
    name=${f##*/fuzz_}
    [[ -x "$f" && "$name" != seeds && "$name" != *_replay ]] && targets+=("$name")
  done
fi

work="$bin/work"
rm -rf "$work"
mkdir -p "$work"
"$bin/fuzz_seeds" "$work/seeds" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

dict_of() {
  case "$1" in
    confs) echo fuzz/json.dict ;;
    listfile) echo fuzz/listfile.dict ;;
    *) echo fuzz/packets.dict ;;
  esac
}

failed=()
declare -A pids
for t in "${targets[@]}"; do
  exe="$bin/fuzz_$t"
  [[ -x "$exe" ]] || { echo "fuzz.sh: no target $t" >&2; failed+=("$t"); continue; }
  corpus="$work/corpus/$t" artifacts="$work/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  regressions="fuzz/regressions/$t"
  [[ -d "$regressions" ]] || regressions=""
  echo "== fuzz $t for ${seconds}s"
  # The corpus folder comes first: new inputs go there, the seeds stay as they are.
  "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=8192 \
    -dict="$(dict_of "$t")" -artifact_prefix="$artifacts" -print_final_stats=1 \
    "$corpus" "$work/seeds/$t" $regressions >"$work/$t.log" 2>&1 &
  pids[$t]=$!
done

for t in "${!pids[@]}"; do
  wait "${pids[$t]}"
  rc=$?
  echo "== $t"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$work/$t.log" | sed 's/^/   /'
  if [[ $rc -ne 0 ]]; then
    echo "fuzz.sh: $t failed (exit $rc); the end of its log:" >&2
    tail -n 60 "$work/$t.log" >&2
    ls -l "$work/artifacts/$t/" >&2
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz.sh: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${seconds}s side by side without a fault"
