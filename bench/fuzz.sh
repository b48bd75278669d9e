#!/usr/bin/env bash
# The long fuzz run: each libFuzzer target under tests/fuzz for ten million executions (or a time
# bound), starting from its seed corpus, then a table of executions, speed, coverage and crashes.
# Builds build-fuzz with clang. What a target finds is kept under bench/out/fuzz/<target>/: the
# inputs that crashed it and its log.
#
#   bench/fuzz.sh [target...]
#
# Environment: FUZZ_RUNS (executions per target, default 10000000), FUZZ_SECONDS (a time bound per
# target in seconds; 0, the default, means none), FUZZ_TIMEOUT (seconds one input may take, 10).
# Exits non-zero when a target crashed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

runs="${FUZZ_RUNS:-10000000}"
seconds="${FUZZ_SECONDS:-0}"
per_input="${FUZZ_TIMEOUT:-10}"
out="$here/bench/out/fuzz"

say() { echo "fuzz: $*" >&2; }
die() { echo "fuzz: error: $*" >&2; exit 1; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    die "need root to run: $*"; fi
}
packages=(cmake make pkg-config clang-14 libfuzzer-14-dev libboost-dev libsodium-dev nlohmann-json3-dev libsoci-dev libsqlite3-dev)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    die "could not install ${missing[*]}"
fi

say "building the fuzz targets in build-fuzz"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DNETDISK_FUZZ=ON >/dev/null ||
  die "cmake configure failed"
cmake --build build-fuzz -j"$(nproc)" --target fuzz >/dev/null || die "the build failed (run: cmake --build build-fuzz --target fuzz)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

tmp="$(mktemp -d /tmp/netdisk-fuzz.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

bound="-runs=$runs"
[ "$seconds" != 0 ] && bound+=" -max_total_time=$seconds"
say "bound per target: $bound"

rows=()
crashed=0
for t in "${targets[@]}"; do
  bin="build-fuzz/fuzz_$t"
  [ -x "$bin" ] || die "no fuzz target $t (looked for $bin)"
  [ -d "tests/fuzz/corpus/$t" ] || die "no seed corpus tests/fuzz/corpus/$t"
  mkdir -p "$out/$t" "$tmp/$t"
  log="$out/$t/log.txt"
  say "$t: running"
  rc=0
  # shellcheck disable=SC2086
  "$bin" $bound -timeout="$per_input" -print_final_stats=1 -artifact_prefix="$out/$t/" \
    "$tmp/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)"
  rss="$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
  feat="$(grep -o 'ft: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
  corp="$(grep -o 'corp: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
  found="$(find "$out/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$tmp" | wc -l)"
  if [ "$rc" != 0 ] || [ "$found" != 0 ]; then
    crashed=1
    say "$t: exit status $rc, $found input(s) kept in $out/$t/ (log: $log)"
    grep -m3 -E 'ERROR|fuzz check failed|SUMMARY' "$log" >&2 || true
  fi
  rows+=("$(printf '%-15s %12s %9s %7s %8s %7s %8s %8s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${feat:-?}" \
    "${corp:-?}" "${rss:-?}" "$found")")
done

echo
echo "Fuzzing ($bound per target, $(nproc) cores, clang $(clang++-14 -dumpversion))"
printf '%-15s %12s %9s %7s %8s %7s %8s %8s\n' target executions exec/s cov features corpus rss_mb crashes
printf '%s\n' "${rows[@]}"
exit "$crashed"
