# Shared pieces of the benchmark scripts (bench/run.sh, cloud.sh, cluster.sh
# and the connector benchmarks that start their own test server). Sourced,
# not run; sets ROOT and BUILD.
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3), BENCH_DIR (scratch, default a
# temporary directory).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SORVAN_BUILD_DIR:-$ROOT/build}"

# ROWS: the default ($1), or the value of "--rows N" among the rest.
bench_rows() {
  ROWS=$1
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --rows) ROWS=$2; shift 2 ;;
      *) echo "unknown option $1" >&2; exit 2 ;;
    esac
  done
}

# Makes $BUILD a tree that builds the benchmarks: a new Release tree when
# there is none, and the benchmarks turned on in one configured without them
# (the test script's tree, which leaves them out).
bench_configure() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVAN_BENCH=ON >/dev/null
  elif ! grep -q '^SORVAN_BENCH:BOOL=ON$' "$BUILD/CMakeCache.txt"; then
    cmake -S "$ROOT" -B "$BUILD" -DSORVAN_BENCH=ON >/dev/null
  fi
}

# Builds bench_$1 (configuring the build tree first) and sets BIN to it.
bench_build() {
  bench_configure
  ninja -C "$BUILD" -j"${BENCH_JOBS:-3}" "bench_$1" >/dev/null
  BIN="$BUILD/bench/bench_$1"
}

# WORK: BENCH_DIR or a new temporary directory named after $1. On exit the
# server of tests/servers/$2.sh whose directory is in BENCH_SERVER_DIR (set
# once it runs) is stopped and a temporary WORK removed.
bench_scratch() {
  WORK="${BENCH_DIR:-$(mktemp -d "/tmp/sorvan-$1-bench.XXXXXX")}"
  mkdir -p "$WORK"
  BENCH_SERVER=$2
  BENCH_SERVER_DIR=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "$BENCH_SERVER_DIR" ] && "$ROOT/tests/servers/$BENCH_SERVER.sh" stop "$BENCH_SERVER_DIR"
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}

# Starts the private MariaDB servers (general log off) for the scratch set up
# by bench_scratch; sets URL and CLIENT, the mariadb client on the same
# server over TCP, as the connector reaches it.
bench_mariadb() {
  eval "$(MARIADB_GENERAL_LOG=0 "$ROOT/tests/servers/mariadb.sh" start)"
  BENCH_SERVER_DIR=$SORVAN_TEST_MYSQL_DIR
  URL="$SORVAN_TEST_MYSQL_URL"
  local hostport=${URL#*@}
  hostport=${hostport%%/*}
  CLIENT=(mariadb --no-defaults -h "${hostport%%:*}" -P "${hostport##*:}" -u sorvan -psorvan-test-pw -D sorvan)
}

# Wall seconds and peak RSS (MB) of a command: "secs rss".
measure() {
  local out
  out=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -1)
  echo "$(echo "$out" | awk '{print $1}') $(echo "$out" | awk '{printf "%.0f", $2/1024}')"
}
# The value of KEY in a workload's line "<workload> rows=.. seconds=.. ...".
field() { echo "$1" | sed "s/.* $2=\([0-9.]*\).*/\1/"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }'; }
rate() { awk -v n="$ROWS" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
