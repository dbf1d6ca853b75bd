#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  1. Release build (g++): engine tests, C host, export check.
#  2. Instrumented build (clang: ASan + UBSan + libFuzzer): engine tests again,
#     then each fuzz target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

scripts/setup.sh

echo "== Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build
# The servers of the connector tests (tests/servers/*.sh), for both test
# runs; the trap is set before any starts, so whatever started is stopped on
# exit, on failure too.
source scripts/servers.sh
trap stop_servers EXIT
start_servers

echo "== Release tests"
(cd build && ctest --output-on-failure -j "$JOBS")

if [ -d sorvan_napi/test ]; then
  echo "== Addon tests (node --test)"
  SORVAN_NAPI_PATH="$ROOT/build/sorvan_napi.node" node --test sorvan_napi/test/
fi

echo "== Instrumented build (ASan + UBSan + fuzzer)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSORVAN_SANITIZE=ON -DSORVAN_FUZZ=ON -DSORVAN_BENCH=OFF >/dev/null
ninja -C build-asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== Sanitizer tests"
(cd build-asan && ctest --output-on-failure -j "$JOBS")

echo "== Fuzz targets (short runs on the seed corpora)"
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
for f in build-asan/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  corpus="$ROOT/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
  echo "-- $name (${FUZZ_SECONDS}s)"
  "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>"$work.log" \
    || { tail -50 "$work.log"; rm -rf "$work" "$work.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work" "$work.log"
done

echo "== All tests passed"
