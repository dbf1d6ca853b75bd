#!/usr/bin/env bash
# Cluster benchmark: bench_cluster starts local worker processes on 127.0.0.1
# (free ports; each configuration gets its own workers, each with its share of
# the cores), times one worker's Store of the whole encoded frame (MB/s) and
# the scatter of the frame (MB/s of IPC bytes), and runs the SQL queries over
# 1, 2, 3 and 4 workers next to the same queries in one process. Not part of
# bench/run.sh.
#
#   bench/cluster.sh                          # 10,000,000 rows
#   bench/cluster.sh --rows 200000 --reps 3
#   bench/cluster.sh --workers 4
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3), SORVAN_CLUSTER_WORKER_THREADS
# (threads of every worker; default the cores divided by the workers).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/bench_lib.sh"
ROWS=10000000
ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) ROWS=$2; shift 2 ;;
    --reps) ARGS+=(--reps "$2"); shift 2 ;;
    --workers) ARGS+=(--workers "$2"); shift 2 ;;
    --only) ARGS+=(--only "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bench_configure
ninja -C "$BUILD" -j"${BENCH_JOBS:-3}" bench_cluster sorvan_cluster_worker_main >/dev/null

exec "$BUILD/bench/bench_cluster" "$ROWS" "$BUILD/tests/sorvan_cluster_worker_main" "${ARGS[@]}"
