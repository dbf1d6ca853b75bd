#!/usr/bin/env bash
# Cluster benchmark: starts four local worker processes on 127.0.0.1 (free
# ports), then runs bench_cluster against them: scatter of the frame (GB/s of
# IPC bytes) and the SQL workload over 1, 2 and 4 workers next to the same
# query in one process. Not part of bench/run.sh.
#
#   bench/cluster.sh                 # 10,000,000 rows
#   bench/cluster.sh --rows 200000
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
BUILD="${SORVAN_BUILD_DIR:-$ROOT/build}"
ROWS=10000000
WORKERS=4
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) ROWS=$2; shift 2 ;;
    --workers) WORKERS=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" -j"${BENCH_JOBS:-3}" bench_cluster sorvan_cluster_worker_main >/dev/null
WORKER_BIN="$BUILD/tests/sorvan_cluster_worker_main"

export SORVAN_CLUSTER_BIND=127.0.0.1
PIDS=()
FIFOS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for f in "${FIFOS[@]}"; do rm -f "$f"; done
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

ADDRS=()
for _ in $(seq "$WORKERS"); do
  started=""
  for _try in 1 2 3 4 5; do
    port=$(free_port)
    out=$(mktemp -u /tmp/sorvan-cluster-bench.XXXXXX)
    mkfifo "$out" "$out.in"
    FIFOS+=("$out" "$out.in")
    # The worker serves until its standard input closes: this script holds
    # the writing end open (and kills the workers at the end).
    exec {keep}<>"$out.in"
    "$WORKER_BIN" "$port" <"$out.in" >"$out" &
    PIDS+=($!)
    if read -r -t 10 line <"$out" && [ "$line" = ready ]; then
      started=1
      break
    fi
  done
  [ -n "$started" ] || { echo "worker did not start" >&2; exit 1; }
  ADDRS+=("127.0.0.1:$port")
done

"$BUILD/bench/bench_cluster" "$ROWS" "${ADDRS[@]}"
