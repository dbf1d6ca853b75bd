#!/usr/bin/env bash
# Arrow IPC codec and frame-exchange benchmark, with apache-arrow on the same
# bytes for comparison.
#   SORVAN_BUILD_DIR=build bench/ipc.sh [rows]     (default 10,000,000)
# Needs the bench_ipc program (ninja -C $SORVAN_BUILD_DIR bench_ipc) and the
# npm package of tests/peers/arrow (scripts/setup.sh installs it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${SORVAN_BUILD_DIR:-$here/../build}"
rows="${1:-10000000}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$build/bench/bench_ipc" "$rows" "$tmp/stream.arrows"
node "$here/ipc_peer.mjs" "$tmp/stream.arrows"
