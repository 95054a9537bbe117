#!/usr/bin/env bash
# Checks that the engine's folders include each other without a cycle and
# that the app includes only public engine headers, then builds the tree
# twice and runs everything:
# - a release build (with the benchmarks, which are built but not run) and
#   its test suite;
# - one clang build with libFuzzer's hooks, AddressSanitizer and
#   UndefinedBehaviorSanitizer (build/fuzz, as scripts/fuzz.sh makes it):
#   the fuzz smoke replays each corpus through its fuzz target, then the
#   whole test suite runs on the same objects, corpus replays included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check_layers.py
jobs=$(nproc)

# Each phase ends with the wall time and the CPU time its processes took, so
# that a slow run shows where the time went.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
# Sets cpu to the CPU seconds (user + system) of the finished child
# processes. The shell's own `times` is read here, not in a pipe or $(...),
# whose subshell would count only its own children.
read_cpu() {
  times >"$times_file"
  cpu=$(sed -n 2p "$times_file" | awk '{ for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } } END { printf "%.0f", s }')
}
read_cpu
started=$SECONDS
cpu_started=$cpu
phase_done() {
  read_cpu
  echo "phase $1: $((SECONDS - started)) s wall, $((cpu - cpu_started)) s CPU"
  started=$SECONDS
  cpu_started=$cpu
}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
phase_done "release build"
(cd build/release && ctest --output-on-failure -j "$jobs")
phase_done "release tests"

KIV_BUILD_JOBS=$jobs bash scripts/fuzz.sh smoke 0
phase_done "fuzz build and smoke"
cmake --build build/fuzz -j "$jobs"
phase_done "sanitizer build"
(cd build/fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
phase_done "sanitizer tests"
