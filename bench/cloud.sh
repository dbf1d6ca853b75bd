#!/usr/bin/env bash
# The cloud object-store round trip through the emulators (not part of
# bench/run.sh: it starts s3rver and azurite and moves hundreds of megabytes
# through them).
#
#   bench/cloud.sh              # a 100 MB SRVN object
#   bench/cloud.sh --mb 20
#
# For each store (s3rver, azurite) it prints the SRVN write and load of a
# local file, then the same frame stored as an object and read back: MB/s and
# this process's processor milliseconds per MB (the emulator's time is not
# counted). The client's share is the cloud line minus the local line.
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3). Needs `npm ci` in tests/servers/cloud.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/bench_lib.sh"
MB=100
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) MB=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bench_configure
ninja -C "$BUILD" -j"${BENCH_JOBS:-3}" bench_cloud >/dev/null
export BENCH_CLOUD_BIN="$BUILD/bench/bench_cloud" MB

"$ROOT/tests/servers/cloud.sh" run bash -c '
  set -euo pipefail
  echo "== s3rver ($MB MB)"
  "$BENCH_CLOUD_BIN" s3://b/bench/object.srvn \
    "{\"endpoint\":\"$SORVAN_TEST_S3_ENDPOINT\",\"allow_http\":true,\"access_key_id\":\"S3RVER\",\"secret_access_key\":\"S3RVER\"}" "$MB"
  echo "== azurite ($MB MB)"
  AZURE_STORAGE_ENDPOINT=$SORVAN_TEST_AZURE_ENDPOINT AZURE_ALLOW_HTTP=true "$BENCH_CLOUD_BIN" az://cont/bench/object.srvn \
    "{\"account_name\":\"devstoreaccount1\",\"access_key\":\"Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==\"}" "$MB"
'
