#!/usr/bin/env bash
# Installs what is missing (the npm peers beside the builds), builds, and
# runs every test:
#  1. Release build (g++): engine tests, C hosts, export check, the addon's
#     node --test suite.
#  2. Instrumented build (clang: ASan + UBSan + libFuzzer), compiled in the
#     background at low priority while stage 1 builds and tests: the engine
#     tests again, the node --test suite against the instrumented addon, then
#     every fuzz target for FUZZ_SECONDS on its seed corpus, as many side by
#     side as there are cores (default 10 s each with 4 cores or more, 3 s on
#     fewer, which keeps the stage near a minute and a quarter on 2 cores,
#     each process's start and seed run included).
# A summary of each stage's wall time ends the output, on failure too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)
# The MongoDB driver keeps its counters in a shared-memory file named after
# the process id (/dev/shm/mongoc-PID), which can outlive the process; a
# later process given the same id then prints a warning on stderr, which the
# tests that compare stderr would read. The counters are not needed here.
export MONGOC_DISABLE_SHM=1
if [ -z "${FUZZ_SECONDS:-}" ]; then
  if [ "$JOBS" -ge 4 ]; then FUZZ_SECONDS=10; else FUZZ_SECONDS=3; fi
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/sorvan-test.XXXXXX")

# ---------------------------------------------------------------- timing
T0=$(date +%s)
STAGE_LINES=()
declare -A STAGE_BEGAN=()
stage_begin() { STAGE_BEGAN[$1]=$(date +%s); }
stage_end() {
  local began=${STAGE_BEGAN[$1]}
  STAGE_LINES+=("$(printf '%-44s %4ds  (from %4ds to %4ds)' "$1" $(($(date +%s) - began)) $((began - T0)) $(($(date +%s) - T0)))")
}
summary() {
  echo "== Stage times (wall clock; the instrumented build overlaps the Release stages)"
  local l
  for l in "${STAGE_LINES[@]}"; do echo "   $l"; done
  printf '   %-44s %4ds\n' "total" $(($(date +%s) - T0))
}

# ---------------------------------------------------------------- clean-up
ASAN_BUILD_PID=""
NPM_PID=""
source scripts/servers.sh
cleanup() {
  local status=$?
  if [ -n "$NPM_PID" ] && kill -0 "$NPM_PID" 2>/dev/null; then
    kill -- -"$NPM_PID" 2>/dev/null || kill "$NPM_PID" 2>/dev/null || true
    wait "$NPM_PID" 2>/dev/null || true
  fi
  if [ -n "$ASAN_BUILD_PID" ] && kill -0 "$ASAN_BUILD_PID" 2>/dev/null; then
    kill -- -"$ASAN_BUILD_PID" 2>/dev/null || kill "$ASAN_BUILD_PID" 2>/dev/null || true
    wait "$ASAN_BUILD_PID" 2>/dev/null || true
  fi
  stop_servers
  summary
  rm -rf "$WORK"
  exit $status
}
# Set before anything starts, so whatever started is stopped on failure too.
trap cleanup EXIT

stage_begin "setup"
scripts/setup.sh --packages
stage_end "setup"
# The npm peers (mostly downloads) install beside the builds; the tests wait
# for them.
NPM_LOG="$WORK/npm-setup.log"
stage_begin "npm peers (background)"
set -m
( exec scripts/setup.sh --npm >"$NPM_LOG" 2>&1 ) &
NPM_PID=$!
set +m

# ---------------------------------------------------------------- builds
# Neither build compiles the benchmarks, which no test runs (the scripts under
# bench/ turn them on in the tree they use). The fuzz targets run for seconds
# here: they are guided by the code they reach, not also by the values the
# engine compares, whose recording would slow the sanitizer tests (the same
# engine) by a third.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVAN_WERROR=ON -DSORVAN_BENCH=OFF >/dev/null
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSORVAN_SANITIZE=ON -DSORVAN_FUZZ=ON -DSORVAN_FUZZ_DEEP_GUIDANCE=OFF -DSORVAN_BENCH=OFF -DSORVAN_WERROR=ON >/dev/null

# The instrumented build runs at low priority beside the Release stages: it
# takes the cores they leave idle (links, test waits, server start-up) and
# gives them back at once. Its output goes to a log shown when it is awaited.
ASAN_LOG="$WORK/asan-build.log"
stage_begin "instrumented build (background)"
set -m
( exec nice -n 10 ninja -C build-asan >"$ASAN_LOG" 2>&1 ) &
ASAN_BUILD_PID=$!
set +m

echo "== Release build"
stage_begin "Release build"
ninja -C build
stage_end "Release build"

status=0
wait "$NPM_PID" || status=$?
NPM_PID=""
stage_end "npm peers (background)"
cat "$NPM_LOG"
if [ "$status" -ne 0 ]; then
  echo "installing the npm peers failed"
  exit 1
fi

# The servers of the connector tests (tests/servers/*.sh), for every test run.
stage_begin "test servers start"
start_servers
stage_end "test servers start"

echo "== Release tests"
stage_begin "Release tests (ctest)"
(cd build && ctest --output-on-failure -j "$JOBS")
stage_end "Release tests (ctest)"

# node --test runs one test file fewer than the cores at a time, which on a
# 2-core machine is one: the addon's files wait on timers and worker threads
# as much as they compute, so they run as many at a time as there are cores.
echo "== Addon tests (node --test)"
stage_begin "addon tests (node --test)"
SORVAN_NAPI_PATH="$ROOT/build/sorvan_napi.node" node --test --test-concurrency="$JOBS" sorvan_napi/test/
stage_end "addon tests (node --test)"

echo "== Instrumented build (ASan + UBSan + fuzzer)"
status=0
wait "$ASAN_BUILD_PID" || status=$?
ASAN_BUILD_PID=""
stage_end "instrumented build (background)"
if [ "$status" -ne 0 ]; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$ASAN_LOG" | tail -200 || true
  echo "instrumented build failed"
  exit 1
fi
# Ninja's own progress lines are noise here; compiler output is not.
grep -v '^\[[0-9]*/[0-9]*\] ' "$ASAN_LOG" || true

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The Release run's test times order the sanitizer run: ctest starts the
# longest tests first (the same tests, each a few times slower), so no long
# test is left running alone at the end.
mkdir -p build-asan/Testing/Temporary
cp build/Testing/Temporary/CTestCostData.txt build-asan/Testing/Temporary/ 2>/dev/null || true
echo "== Sanitizer tests"
stage_begin "sanitizer tests (ctest)"
(cd build-asan && ctest --output-on-failure -j "$JOBS")
stage_end "sanitizer tests (ctest)"

# Node.js itself is not instrumented: the sanitizer runtime is preloaded for
# the instrumented addon. Leak checking stays off (the JavaScript engine keeps
# its heap to the end); the suite skips its resident-memory checks, which the
# sanitizer's own allocator and quarantine make meaningless.
echo "== Addon tests against the instrumented addon (node --test)"
stage_begin "addon tests, instrumented (node --test)"
ASAN_RUNTIME=$(clang++-14 -print-file-name=libclang_rt.asan-x86_64.so)
LD_PRELOAD="$ASAN_RUNTIME" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
  SORVAN_TEST_SANITIZED=1 SORVAN_NAPI_PATH="$ROOT/build-asan/sorvan_napi.node" node --test --test-concurrency="$JOBS" sorvan_napi/test/
stage_end "addon tests, instrumented (node --test)"

echo "== Fuzz targets (${FUZZ_SECONDS}s each on the seed corpora, $JOBS at a time)"
stage_begin "fuzz targets"
run_fuzz_target() {
  local f=$1 name corpus dir
  name=$(basename "$f"); name=${name#fuzz_}
  corpus="$ROOT/fuzz/corpus/$name"
  dir="$WORK/fuzz-$name"
  mkdir -p "$dir/corpus"
  [ -d "$corpus" ] && cp -r "$corpus/." "$dir/corpus/"
  if "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 "$dir/corpus" >"$dir/log" 2>&1; then
    echo "-- $name (${FUZZ_SECONDS}s): ok"
    rm -rf "$dir"
  else
    echo "-- $name (${FUZZ_SECONDS}s): FAILED"
    tail -50 "$dir/log"
    touch "$WORK/fuzz-failed"
  fi
}
running=0
for f in build-asan/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_fuzz_target "$f" &
  running=$((running + 1))
done
wait
stage_end "fuzz targets"
if [ -e "$WORK/fuzz-failed" ]; then
  echo "fuzz targets failed"
  exit 1
fi

echo "== All tests passed"
