#!/usr/bin/env bash
# Benchmark suite: SorvaN next to DuckDB and Polars on the same files in the
# same run. Builds the Release addon if needed, installs the pinned peers
# (bench/package-lock.json), generates the data sets in bench/data/ and writes
# bench/results/latest.md and latest.json. Fails when any engine disagrees.
#
#   bench/run.sh                 # 10,000,000-row data sets
#   bench/run.sh --size 10       # ten times more
#   bench/run.sh --rows 1000000 --runs 3 --only sort_f64,join --engines sorvan,duckdb
#   bench/run.sh --sizes 1,10,30 # growth with size, every workload (--only picks
#                                # some): results/scaling.md, scaling.svg, and
#                                # latest.md of its 10,000,000-row size
#   bench/run.sh --strict        # also fail when a ratio or memory goal is missed
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 4).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/bench_lib.sh"

# Tools: the project's set-up script installs whatever is missing.
for tool in cmake ninja node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    "$ROOT/scripts/setup.sh"
    break
  fi
done

# Release build of the addon (an existing build tree of another type is left
# alone; the benchmark then builds its own).
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$BUILD/CMakeCache.txt"; then
  echo "[bench] $BUILD is not a Release build; using $ROOT/build-bench"
  BUILD="$ROOT/build-bench"
fi
bench_configure
ninja -C "$BUILD" -j"${BENCH_JOBS:-4}" sorvan_napi bench_parquet_load bench_encrypted_roundtrip
# spill family: the streamed group-by over an SRVN file (no Node entry).
ninja -C "$BUILD" -j"${BENCH_JOBS:-4}" bench_groupby_srvn bench_lazy_srvn
export SORVAN_NAPI_PATH="$BUILD/sorvan_napi.node"

# Pinned peers.
if [ ! -d "$HERE/node_modules" ] || [ "$HERE/package-lock.json" -nt "$HERE/node_modules/.package-lock.json" ]; then
  (cd "$HERE" && npm ci --no-audit --no-fund)
fi

exec node "$HERE/run.mjs" "$@"
