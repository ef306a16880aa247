#!/usr/bin/env bash
# Builds, tests and packages the tree as a Debian maintainer's build would:
# the flags of dpkg-buildflags with every hardening feature
# (_FORTIFY_SOURCE, -fstack-protector-strong, -z relro -z now, and
# -ffile-prefix-map of the source folder), CMake's build type None so that
# only those flags apply. Then: every test in that build, lintian's hardening
# tags on its package, and a second build of the programs alone in another
# folder whose packages must be the same bytes (reproducible builds: the
# times are the commit's, no build path is recorded).
# Usage: debian-build.sh <build dir>   (JOBS: parallel jobs, nproc by default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
jobs=${JOBS:-$(nproc)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# debhelper's CMake build does the same: CPPFLAGS go with the compiler flags.
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
echo "CXXFLAGS=$CXXFLAGS"
echo "LDFLAGS=$LDFLAGS"

configure() {  # <build dir>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=None -DFERRY_BENCHMARKS=OFF >/dev/null
}
configure "$build"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

packages=$build/debian-packages
rm -rf "$packages"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$packages" >"$build/cpack.log" 2>&1 ||
  { cat "$build/cpack.log"; exit 1; }
debs=$(ls "$packages"/*.deb "$packages"/*.ddeb)

# The hardening lintian looks for (fortified functions, bind now, PIE,
# stack protector, relro): not one tag of it.
lintian --display-info --tag-display-limit 0 $debs >"$build/lintian.log" 2>&1 || true
if grep -E '^[EWI]: .*hardening-' "$build/lintian.log"; then
  echo "FAIL: lintian finds hardening missing" >&2
  exit 1
fi
for p in ferryd ferryctl storemend; do
  dynamic=$(readelf -d "$build/bin/$p")
  grep -q -E 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" ||
    { echo "FAIL: $p is not linked with -z now" >&2; exit 1; }
  symbols=$(readelf --dyn-syms -W "$build/bin/$p")
  grep -q -E '__[a-z]+_chk@' <<<"$symbols" ||
    { echo "FAIL: $p uses no fortified function" >&2; exit 1; }
done
echo "hardening: bind now, fortified functions, no lintian hardening tag"

# Reproducible: the programs built again in another folder, packaged, the
# same bytes.
again=$build-again
rm -rf "$again"
configure "$again"
cmake --build "$again" -j "$jobs" --target ferryd ferryctl storemend ferry_changelog >/dev/null
cpack -G DEB --config "$again/CPackConfig.cmake" -B "$again/debian-packages" >"$again/cpack.log" 2>&1 ||
  { cat "$again/cpack.log"; exit 1; }
for f in $debs; do
  if ! cmp "$f" "$again/debian-packages/$(basename "$f")"; then
    echo "FAIL: $(basename "$f") is not reproducible (built again in $again)" >&2
    exit 1
  fi
done
rm -rf "$again"
echo "reproducible: $(for f in $debs; do basename "$f"; done | tr '\n' ' ')the same bytes from two builds"
