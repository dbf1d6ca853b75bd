#!/usr/bin/env bash
# MongoDB test servers in one Node process (tests/servers/mongodb/serve.mjs):
# the in-memory CongoDB wire server of @push.rocks/smartmongo (its JavaScript
# server only; no mongod is downloaded or started) and the scripted peer
# (tests/servers/mongodb/peer.mjs) that answers with fixed BSON types. Both
# listen on 127.0.0.1 on ports the system picks.
#
#   mongodb.sh start            starts them; prints NAME=value lines (eval-able):
#                                 SORVAN_TEST_MONGO_DIR       scratch directory
#                                 SORVAN_TEST_MONGO_URI       mongodb:// URI of CongoDB
#                                 SORVAN_TEST_MONGO_PEER_URI  mongodb:// URI of the scripted peer
#   mongodb.sh stop DIR         stops the servers of DIR and removes DIR
#   mongodb.sh run CMD ARGS...  starts them, runs CMD with the variables
#                               exported, stops them whatever CMD does, and
#                               exits with CMD's status
#
# Needs `npm ci` in tests/servers/mongodb (scripts/setup.sh does it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
pkg="$here/mongodb"

stop_server() {
  local dir=$1
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  if [ -f "$dir/serve.pid" ]; then
    local pid
    pid=$(cat "$dir/serve.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

start_server() {
  if [ ! -d "$pkg/node_modules/@push.rocks/smartmongo" ]; then
    echo "mongodb.sh: run 'npm ci' in $pkg first" >&2
    exit 1
  fi
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/sorvan-mongo.XXXXXX")
  (cd "$pkg" && exec node serve.mjs "$dir/ready" >"$dir/serve.log" 2>&1 </dev/null) &
  echo $! >"$dir/serve.pid"
  for _ in $(seq 1 200); do
    [ -f "$dir/ready" ] && break
    if ! kill -0 "$(cat "$dir/serve.pid")" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ ! -f "$dir/ready" ]; then
    cat "$dir/serve.log" >&2 || true
    stop_server "$dir"
    echo "mongodb.sh: the servers did not start" >&2
    exit 1
  fi
  local MONGO_PORT PEER_PORT
  eval "$(cat "$dir/ready")"
  echo "SORVAN_TEST_MONGO_DIR='$dir'"
  echo "SORVAN_TEST_MONGO_URI='mongodb://127.0.0.1:$MONGO_PORT/?serverSelectionTimeoutMS=5000'"
  echo "SORVAN_TEST_MONGO_PEER_URI='mongodb://127.0.0.1:$PEER_PORT/?serverSelectionTimeoutMS=5000'"
}

case "${1:-}" in
  start)
    start_server
    ;;
  stop)
    stop_server "${2:?mongodb.sh stop DIR}"
    ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "mongodb.sh run CMD ARGS..." >&2; exit 2; }
    facts=$(start_server)
    eval "$facts"
    export SORVAN_TEST_MONGO_DIR SORVAN_TEST_MONGO_URI SORVAN_TEST_MONGO_PEER_URI
    trap 'stop_server "$SORVAN_TEST_MONGO_DIR"' EXIT
    trap 'exit 130' INT TERM
    set +e
    "$@"
    status=$?
    set -e
    exit $status
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac
