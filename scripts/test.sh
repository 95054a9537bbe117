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

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && ctest --output-on-failure -j "$jobs")

KIV_BUILD_JOBS=$jobs bash scripts/fuzz.sh smoke 0
cmake --build build/fuzz -j "$jobs"
(cd build/fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
