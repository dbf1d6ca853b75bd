#!/usr/bin/env bash
# Object-store emulators for the cloud tests and benchmarks, each on
# 127.0.0.1 and a free port, with their data in one scratch directory:
#   s3rver 3.7.1 (S3; bucket "b" made at start),
#   azurite 3.35.0 (Azure Blob only, in memory, --disableTelemetry; account
#     devstoreaccount1 with its well-known key; container "cont" made at start),
#   the GCS stand-in tests/servers/cloud/gcs_fake.mjs (token endpoint that
#     verifies RS256 assertions, object GET ?alt=media, media upload).
# The emulators come from the test package in tests/servers/cloud (npm ci).
#
#   cloud.sh start       starts all three; prints eval-able lines:
#                          SORVAN_TEST_CLOUD_DIR        the scratch directory
#                          SORVAN_TEST_S3_ENDPOINT      http://127.0.0.1:PORT (bucket b)
#                          SORVAN_TEST_AZURE_ENDPOINT   http://127.0.0.1:PORT/devstoreaccount1 (container cont)
#                          SORVAN_TEST_GCS_ENDPOINT     http://127.0.0.1:PORT (any bucket)
#                          SORVAN_TEST_GCS_KEY          a service-account key file the fake trusts
#                          SORVAN_TEST_GCS_OTHER_KEY    the same account with a key the fake refuses
#   cloud.sh stop DIR    stops the emulators of DIR and removes DIR
#   cloud.sh run CMD...  starts them, runs CMD with the variables exported,
#                        stops them whatever CMD does, exits with CMD's status
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
PKG=$HERE/cloud
BIN=$PKG/node_modules/.bin
AZURE_ACCOUNT=devstoreaccount1
AZURE_KEY='Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=='

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

# Waits until 127.0.0.1:$1 accepts connections (up to ~20 s).
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

stop_server() {
  local dir=$1 pid
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    # Each emulator runs in its own process group (setsid).
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

start_server() {
  [ -x "$BIN/s3rver" ] && [ -x "$BIN/azurite-blob" ] || {
    echo "cloud.sh: run 'npm ci' in $PKG first" >&2
    exit 1
  }
  local dir
  dir=$(mktemp -d /tmp/sorvan-cloud.XXXXXX)
  trap 'stop_server "$dir"' ERR
  mkdir -p "$dir/s3" "$dir/azurite" "$dir/gcs"

  local s3_port az_port gcs_port
  s3_port=$(free_port)
  setsid "$BIN/s3rver" -d "$dir/s3" -a 127.0.0.1 -p "$s3_port" -s --configure-bucket b \
    >"$dir/s3rver.log" 2>&1 </dev/null &
  echo $! >"$dir/s3rver.pid"

  az_port=$(free_port)
  # In memory; started inside the scratch directory so that anything it
  # writes lands there.
  (cd "$dir/azurite" && exec setsid "$BIN/azurite-blob" --blobHost 127.0.0.1 --blobPort "$az_port" \
    --inMemoryPersistence --disableTelemetry --silent >"$dir/azurite.log" 2>&1 </dev/null) &
  echo $! >"$dir/azurite.pid"

  setsid node "$PKG/gcs_fake.mjs" "$dir/gcs" >"$dir/gcs.log" 2>&1 </dev/null &
  echo $! >"$dir/gcs.pid"

  wait_port "$s3_port" || { cat "$dir/s3rver.log" >&2; echo "cloud.sh: s3rver did not start" >&2; false; }
  wait_port "$az_port" || { cat "$dir/azurite.log" >&2; echo "cloud.sh: azurite did not start" >&2; false; }
  for _ in $(seq 1 200); do [ -s "$dir/gcs/gcs.port" ] && break; sleep 0.1; done
  [ -s "$dir/gcs/gcs.port" ] || { cat "$dir/gcs.log" >&2; echo "cloud.sh: the GCS fake did not start" >&2; false; }
  gcs_port=$(cat "$dir/gcs/gcs.port")
  wait_port "$gcs_port"

  local az_endpoint="http://127.0.0.1:$az_port/$AZURE_ACCOUNT"
  node "$PKG/azure_container.mjs" "$az_endpoint" "$AZURE_ACCOUNT" "$AZURE_KEY" cont ||
    { cat "$dir/azurite.log" >&2; echo "cloud.sh: could not create the Azure container" >&2; false; }
  trap - ERR

  echo "SORVAN_TEST_CLOUD_DIR='$dir'"
  echo "SORVAN_TEST_S3_ENDPOINT='http://127.0.0.1:$s3_port'"
  echo "SORVAN_TEST_AZURE_ENDPOINT='$az_endpoint'"
  echo "SORVAN_TEST_GCS_ENDPOINT='http://127.0.0.1:$gcs_port'"
  echo "SORVAN_TEST_GCS_KEY='$dir/gcs/gcs_key.json'"
  echo "SORVAN_TEST_GCS_OTHER_KEY='$dir/gcs/gcs_other_key.json'"
}

case "${1:-}" in
  start)
    start_server
    ;;
  stop)
    stop_server "${2:?cloud.sh stop DIR}"
    ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "cloud.sh run CMD ARGS..." >&2; exit 2; }
    facts=$(start_server)
    eval "$facts"
    export SORVAN_TEST_CLOUD_DIR SORVAN_TEST_S3_ENDPOINT SORVAN_TEST_AZURE_ENDPOINT SORVAN_TEST_GCS_ENDPOINT \
      SORVAN_TEST_GCS_KEY SORVAN_TEST_GCS_OTHER_KEY
    trap 'stop_server "$SORVAN_TEST_CLOUD_DIR"' EXIT
    trap 'exit 130' INT TERM
    set +e
    "$@"
    status=$?
    set -e
    exit $status
    ;;
  *)
    sed -n '2,24p' "$0" >&2
    exit 2
    ;;
esac
