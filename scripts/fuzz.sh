#!/usr/bin/env bash
# Fuzzes one target for a while:   scripts/fuzz.sh TARGET SECONDS [JOBS]
# Lists the targets:               scripts/fuzz.sh list
# Rewrites the whole-document seeds from projects kiv writes:
#                                  scripts/fuzz.sh seeds
# Every target over its corpus and then RUNS inputs from a fixed random
# seed, the same run each time (CI replays the corpora: RUNS 0):
#                                  scripts/fuzz.sh smoke RUNS
#
# TARGET is a file name of fuzz/ without .cpp (e.g. doc_snapshot). The
# targets are built in build/fuzz with clang 16, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer. The committed seeds in fuzz/corpus/TARGET
# start the run; what the fuzzer learns goes to build/fuzz/corpus/TARGET, and
# a crash, leak, timeout or oversized allocation to fuzz/artifacts/TARGET/
# (a finding belongs in fuzz/corpus/TARGET once it is fixed, where every
# build replays it). The run is split over JOBS processes (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
configure() {
  local launcher=()
  # Through ccache where it is on; switched off, it would only keep the
  # precompiled headers out of the build.
  command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Optimised lightly and with line tables only, as fuzzing builds usually
  # are: the sanitizers' reports keep their file and line, and the build
  # takes a fraction of a full debug build's time. Without NDEBUG.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKIV_FUZZ=ON -DKIV_BENCH=OFF >/dev/null
}

options=(
  -max_len=16384
  -timeout=10            # a loop is a finding
  -rss_limit_mb=2048     # so is growing without bound
  -malloc_limit_mb=512   # and one allocation driven by a claimed count
  -close_fd_mask=3       # the app's own output
  -print_funcs=0
)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

case "${1:-}" in
  smoke)
    runs=${2:?"usage: scripts/fuzz.sh smoke RUNS"}
    configure
    cmake --build "$build" --target fuzz_all -- -j "${KIV_BUILD_JOBS:-$(nproc)}"
    for f in fuzz/*.cpp; do
      target=$(basename "$f" .cpp)
      [ "$target" = replay_main ] && continue
      # New inputs go to a scratch folder, never into the committed corpus.
      scratch="$build/smoke/$target"
      rm -rf "$scratch" && mkdir -p "$scratch"
      echo "fuzz smoke: $target"
      "$build/fuzz_$target" "${options[@]}" -seed=1 -runs="$runs" -artifact_prefix="$scratch/" \
        "$scratch" "fuzz/corpus/$target" 2>"$scratch.log" || { tail -50 "$scratch.log"; exit 1; }
    done
    exit 0
    ;;
  list)
    for f in fuzz/*.cpp; do
      name=$(basename "$f" .cpp)
      [ "$name" = replay_main ] || echo "$name"
    done
    exit 0
    ;;
  seeds)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/release --target test_fuzz_seeds
    KIV_WRITE_FUZZ_SEEDS=1 build/release/test_fuzz_seeds --gtest_filter='SeedsTest.*'
    exit 0
    ;;
  "" | -h | --help)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac

target=$1
seconds=${2:?"usage: scripts/fuzz.sh TARGET SECONDS [JOBS]"}
jobs=${3:-1}
[ -f "fuzz/$target.cpp" ] || { echo "no fuzz target '$target' (see scripts/fuzz.sh list)" >&2; exit 2; }

configure
cmake --build "$build" --target "fuzz_$target" -- -j "${KIV_BUILD_JOBS:-3}"

work="$build/corpus/$target"
artifacts="fuzz/artifacts/$target"
mkdir -p "$work" "$artifacts" "fuzz/corpus/$target"

options+=(
  -max_total_time="$seconds"
  -print_final_stats=1
  -artifact_prefix="$artifacts/"
)
# Fork mode: a finding is saved and the run goes on.
options+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

exec "$build/fuzz_$target" "${options[@]}" "$work" "fuzz/corpus/$target"
