#!/usr/bin/env bash
# Every database writer and reader of SorvaN next to what a user would pick
# instead, on the same rows against the same test servers, in one run:
#
#   scripts/with_servers.sh bench/databases.sh              # 1,000,000 rows
#   scripts/with_servers.sh bench/databases.sh --rows 200000
#
# PostgreSQL: sorvan_write_sql append (COPY) and upsert (the pipelined INSERT
#   path) vs psql "\copy t FROM rows.csv"; sorvan_scan_sql vs psql
#   "\copy (SELECT ...) TO file".
# MariaDB: sorvan_write_mysql append (LOAD DATA LOCAL from memory) and upsert
#   (the batched path: bulk executions) vs the mariadb client's LOAD DATA
#   LOCAL INFILE of the same rows as a file; sorvan_read_mysql vs
#   "mariadb -B -e SELECT ... > file".
# MongoDB (the CongoDB wire server of the tests): sorvan_write_mongodb and
#   sorvan_read_mongodb vs the Node.js driver (npm mongodb, pinned in
#   bench/package.json): insertMany (unordered) and find().toArray().
# SQL Server (our TDS test peer; no SQL Server runs here): the writer at
#   ROWS rows and the reader, next to FreeTDS's tsql when it is installed.
#   bench_tds runs these workloads in one process; the writer's peak RSS
#   counts from the call's start (the frame written, the process's libraries
#   and what the writer holds).
#
# Each workload runs in its own process (peak RSS its own). SorvaN's seconds
# and the Node driver's cover the call only (rows built or parsed first); the
# command-line tools' seconds are their whole run. Writes are checked to
# agree by a row count and a checksum query over every column on the server;
# reads by the row count and the sum of the id column of what was read.
# The table goes to bench/results/databases.md (BENCH_RESULTS overrides).
#
# For the run the servers' statement logging is off (the test servers log
# every statement): PostgreSQL's log_statement through ALTER SYSTEM and the
# main MariaDB server's general log; both are put back on exit.
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3), BENCH_DIR (scratch, default a
# temporary directory).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
bench_rows 1000000 "$@"
: "${SORVAN_TEST_PG_CONN:?run under scripts/with_servers.sh}"
: "${SORVAN_TEST_MYSQL_URL:?run under scripts/with_servers.sh}"
: "${SORVAN_TEST_MONGO_URI:?run under scripts/with_servers.sh}"
RESULTS="${BENCH_RESULTS:-$ROOT/bench/results/databases.md}"

for b in postgres mysql mongodb tds; do
  bench_build "$b"
  declare "BIN_$b=$BIN"
done
[ -d "$ROOT/bench/node_modules/mongodb" ] || (cd "$ROOT/bench" && npm ci --no-audit --no-fund >/dev/null)

WORK="${BENCH_DIR:-$(mktemp -d /tmp/sorvan-db-bench.XXXXXX)}"
mkdir -p "$WORK"
chmod 755 "$WORK"

PSQL=(psql "$SORVAN_TEST_PG_CONN" -X -q -v ON_ERROR_STOP=1)
hostport=${SORVAN_TEST_MYSQL_URL#*@}; hostport=${hostport%%/*}
MARIADB=(mariadb --no-defaults -h "${hostport%%:*}" -P "${hostport##*:}" -u sorvan -psorvan-test-pw -D sorvan)
general_log=$("${MARIADB[@]}" -N -e "SELECT @@GLOBAL.general_log")

restore() {
  "${PSQL[@]}" -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null 2>&1 || true
  "${MARIADB[@]}" -e "SET GLOBAL general_log = $general_log" >/dev/null 2>&1 || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap restore EXIT
"${PSQL[@]}" -c "ALTER SYSTEM SET log_statement = 'none'" -c "SELECT pg_reload_conf()" >/dev/null
"${MARIADB[@]}" -e "SET GLOBAL general_log = 0"

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
ROWS_OUT=()   # "database|workload|tool|rows|seconds|rss|agrees|vs" lines

# row DATABASE WORKLOAD TOOL ROWS SECONDS RSS AGREES [REFERENCE_SECONDS]
row() {
  local vs="-"
  [ -n "${8:-}" ] && vs=$(ratio "$5" "$8")
  ROWS_OUT+=("$1|$2|$3|$4|$5|$6|$7|$vs")
}
# "yes", or "NO: ..." naming both sides (collected under the table).
agree() { if [ "$1" = "$2" ]; then echo yes; else echo "NO: $3 gave '$1', expected '$2'"; fi; }
# Rows and the sum of the first field of a CSV / TSV file.
file_sum() { awk -F"$2" '{ n++; s += $1 } END { printf "%d %.0f\n", n, s }' "$1"; }
# The report line of a SorvaN workload or the Node driver (the engine may
# print its start-up lines before it).
run_line() { "$@" | grep ' rows=' | tail -1; }
id_sum_expected=$(awk -v n="$ROWS" 'BEGIN { printf "%.0f", n * (n - 1) / 2 }')

echo "[db-bench] $ROWS rows; files in $WORK"

# ------------------------------------------------------------- PostgreSQL
"$BIN_postgres" files "$ROWS" "$WORK" >/dev/null
PG_DDL="(id bigint PRIMARY KEY, price double precision, name text, day date, ts timestamp)"
pg_fresh() { "${PSQL[@]}" -c "DROP TABLE IF EXISTS $1; CREATE TABLE $1 $PG_DDL"; }
pg_check() { "${PSQL[@]}" -tA -c "SELECT count(*) || ' ' || sum(hashtext(concat_ws(',', id, price, name, day, ts))::bigint) FROM $1"; }
pg_fresh db_pg_psql
read -r s rss < <(measure "${PSQL[@]}" -c "\\copy db_pg_psql FROM '$WORK/rows.csv' CSV HEADER")
pg_psql_in=$s
ref=$(pg_check db_pg_psql)
row PostgreSQL write "psql \\copy FROM csv" "$ROWS" "$s" "$rss" "-"
for w in write insert; do
  t=db_pg_$w
  pg_fresh "$t"
  line=$(run_line "$BIN_postgres" "$w" "$ROWS" "$SORVAN_TEST_PG_CONN" "$t")
  [ "$w" = write ] && pg_copy=$(field "$line" seconds) || pg_insert=$(field "$line" seconds)
  label="SorvaN sorvan_write_sql (COPY)"; [ "$w" = insert ] && label="SorvaN sorvan_write_sql upsert (INSERT, pipelined)"
  row PostgreSQL write "$label" "$(field "$line" rows)" "$(field "$line" seconds)" "$(field "$line" peak_rss_mb)" \
    "$(agree "$(pg_check "$t")" "$ref" "PostgreSQL $w")" "$pg_psql_in"
done
Q="SELECT id, price, name, day, ts FROM db_pg_psql"
read -r s rss < <(measure "${PSQL[@]}" -c "\\copy ($Q) TO '$WORK/pg_out.csv' CSV")
pg_psql_out=$s
read -r n sum < <(file_sum "$WORK/pg_out.csv" ,)
row PostgreSQL read "psql \\copy (SELECT) TO csv" "$n" "$s" "$rss" "$(agree "$n $sum" "$ROWS $id_sum_expected" "psql read")"
line=$(run_line "$BIN_postgres" scan "$SORVAN_TEST_PG_CONN" "$Q")
row PostgreSQL read "SorvaN sorvan_scan_sql" "$(field "$line" rows)" "$(field "$line" seconds)" \
  "$(field "$line" peak_rss_mb)" "$(agree "$(field "$line" rows) $(field "$line" id_sum)" "$ROWS $id_sum_expected" "scan_sql")" "$pg_psql_out"
"${PSQL[@]}" -c "DROP TABLE db_pg_psql, db_pg_write, db_pg_insert"

# ------------------------------------------------------------- MariaDB
"$BIN_mysql" file "$ROWS" "$WORK/rows.load"
MY_DDL="(id BIGINT PRIMARY KEY, price DOUBLE, name TEXT, day DATE, ts DATETIME(6))"
LOAD_OPTS="CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n'"
my_fresh() { "${MARIADB[@]}" -e "DROP TABLE IF EXISTS $1; CREATE TABLE $1 $MY_DDL"; }
my_check() { "${MARIADB[@]}" -N -e "SELECT CONCAT(COUNT(*), ' ', SUM(CRC32(CONCAT_WS(',', id, price, name, day, ts)))) FROM $1"; }
my_fresh db_my_cli
read -r s rss < <(measure "${MARIADB[@]}" --local-infile=1 -e "LOAD DATA LOCAL INFILE '$WORK/rows.load' INTO TABLE db_my_cli $LOAD_OPTS")
my_cli_in=$s
ref=$(my_check db_my_cli)
row MariaDB write "mariadb LOAD DATA LOCAL INFILE" "$ROWS" "$s" "$rss" "-"
for w in write upsert; do
  t=db_my_$w
  my_fresh "$t"
  line=$(run_line "$BIN_mysql" "$w" "$ROWS" "$SORVAN_TEST_MYSQL_URL" "$t")
  [ "$w" = write ] && my_load=$(field "$line" seconds) || my_upsert=$(field "$line" seconds)
  label="SorvaN sorvan_write_mysql (LOAD DATA)"; [ "$w" = upsert ] && label="SorvaN sorvan_write_mysql upsert (bulk batches)"
  row MariaDB write "$label" "$(field "$line" rows)" "$(field "$line" seconds)" "$(field "$line" peak_rss_mb)" \
    "$(agree "$(my_check "$t")" "$ref" "MariaDB $w")" "$my_cli_in"
done
Q="SELECT id, price, name, day, ts FROM db_my_cli"
read -r s rss < <(measure sh -c "$(printf '%q ' "${MARIADB[@]}") -B -N -e \"$Q\" > '$WORK/my_out.tsv'")
my_cli_out=$s
read -r n sum < <(file_sum "$WORK/my_out.tsv" '\t')
row MariaDB read "mariadb -B -e SELECT > file" "$n" "$s" "$rss" "$(agree "$n $sum" "$ROWS $id_sum_expected" "mariadb read")"
line=$(run_line "$BIN_mysql" read "$SORVAN_TEST_MYSQL_URL" "$Q")
row MariaDB read "SorvaN sorvan_read_mysql" "$(field "$line" rows)" "$(field "$line" seconds)" \
  "$(field "$line" peak_rss_mb)" "$(agree "$(field "$line" rows) $(field "$line" id_sum)" "$ROWS $id_sum_expected" "read_mysql")" "$my_cli_out"
"${MARIADB[@]}" -e "DROP TABLE db_my_cli, db_my_write, db_my_upsert"

# ------------------------------------------------------------- MongoDB
DRIVER=(node "$ROOT/bench/mongodb_driver.mjs")
"$BIN_mongodb" file "$ROWS" "$WORK/mongo.csv"
NS_NODE="sorvan_bench.db_node_$$"
NS_SV="sorvan_bench.db_sorvan_$$"
line=$(run_line "${DRIVER[@]}" write "$SORVAN_TEST_MONGO_URI" "$NS_NODE" "$WORK/mongo.csv")
mongo_node_in=$(field "$line" seconds)
ref=$("${DRIVER[@]}" check "$SORVAN_TEST_MONGO_URI" "$NS_NODE" | grep "^rows=")
row MongoDB write "Node.js driver insertMany" "$(field "$line" rows)" "$mongo_node_in" "$(field "$line" peak_rss_mb)" \
  "$(agree "$ref" "rows=$ROWS id_sum=$id_sum_expected" "mongodb node write")"
line=$(run_line "${DRIVER[@]}" read "$SORVAN_TEST_MONGO_URI" "$NS_NODE")
mongo_node_out=$(field "$line" seconds)
row MongoDB read "Node.js driver find().toArray()" "$(field "$line" rows)" "$mongo_node_out" "$(field "$line" peak_rss_mb)" \
  "$(agree "$(field "$line" rows) $(field "$line" id_sum)" "$ROWS $id_sum_expected" "mongodb node read")"
"${DRIVER[@]}" drop "$SORVAN_TEST_MONGO_URI" "$NS_NODE" >/dev/null
line=$(run_line "$BIN_mongodb" write "$SORVAN_TEST_MONGO_URI" "$NS_SV" "$ROWS")
row MongoDB write "SorvaN sorvan_write_mongodb" "$(field "$line" rows)" "$(field "$line" seconds)" \
  "$(field "$line" peak_rss_mb)" "$(agree "$("${DRIVER[@]}" check "$SORVAN_TEST_MONGO_URI" "$NS_SV" | grep "^rows=")" "$ref" "mongodb sorvan write")" "$mongo_node_in"
line=$(run_line "$BIN_mongodb" read "$SORVAN_TEST_MONGO_URI" "$NS_SV")
row MongoDB read "SorvaN sorvan_read_mongodb" "$(field "$line" rows)" "$(field "$line" seconds)" \
  "$(field "$line" peak_rss_mb)" "$(agree "$(field "$line" rows) $(field "$line" id_sum)" "$ROWS $id_sum_expected" "read_mongodb")" "$mongo_node_out"
"${DRIVER[@]}" drop "$SORVAN_TEST_MONGO_URI" "$NS_SV" >/dev/null

# ------------------------------------------------------------- SQL Server (TDS peer)
tds_out=$("$BIN_tds" "$ROWS" "$ROWS" | grep -e " rows=" -e "^write_ratio")
echo "$tds_out" | sed 's/^/[tds] /'
tline() { echo "$tds_out" | grep "^$1 " || true; }
tsql_note="tsql is not installed: only the connector is measured"
command -v tsql >/dev/null 2>&1 && tsql_note=""
if [ -n "$(tline tsql_write)" ]; then
  l=$(tline tsql_write)
  tsql_in=$(field "$l" seconds)
  row "SQL Server (TDS peer)" write "tsql, INSERT batches of 1,000 rows" "$(field "$l" rows)" "$tsql_in" "$(field "$l" peak_rss_mb)" "no errors"
fi
l=$(tline tds_write_big)
row "SQL Server (TDS peer)" write "SorvaN sorvan_write_sqlserver" "$(field "$l" rows)" "$(field "$l" seconds)" \
  "$(field "$l" peak_rss_mb)" "$(agree "$(field "$l" rows)" "$ROWS" "write_sqlserver")" "${tsql_in:-}"
if [ -n "$(tline tsql_read)" ]; then
  l=$(tline tsql_read)
  tsql_out=$(field "$l" seconds)
  row "SQL Server (TDS peer)" read "tsql SELECT (output discarded)" "$(field "$l" rows)" "$tsql_out" "$(field "$l" peak_rss_mb)" "row count"
fi
l=$(tline tds_read_peer)
row "SQL Server (TDS peer)" read "SorvaN sorvan_read_sqlserver" "$(field "$l" rows)" "$(field "$l" seconds)" "-" \
  "$(agree "$(field "$l" rows)" "$ROWS" "read_sqlserver")" "${tsql_out:-}"

# ------------------------------------------------------------- the table
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
PROBLEMS=()
for r in "${ROWS_OUT[@]}"; do
  IFS='|' read -r _ _ _ _ _ _ ok _ <<<"$r"
  case $ok in NO*) PROBLEMS+=("${ok#NO: }") ;; esac
done
mkdir -p "$(dirname "$RESULTS")"
{
  echo "# Database writers and readers beside the client tools"
  echo
  echo "Written by \`scripts/with_servers.sh bench/databases.sh --rows $ROWS\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $load_start at start, $load_end at end (shared machine)."
  echo "Rows: id BIGINT, price DOUBLE, name text, day DATE, ts DATETIME(6) / timestamp (SQL); id, price, name, flag, ts for MongoDB; id, price, name, day, flag for SQL Server."
  echo "Servers (the test servers, statement logging off for the run): PostgreSQL 15 (fsync off, synchronous_commit off, shared_buffers 64MB);"
  echo "MariaDB $("${MARIADB[@]}" -N -e 'SELECT VERSION()') (innodb_buffer_pool_size 128M, innodb_flush_log_at_trx_commit 0, doublewrite off, no binary log, max_allowed_packet $("${MARIADB[@]}" -N -e 'SELECT @@max_allowed_packet'));"
  echo "MongoDB: the in-memory CongoDB wire server of the tests; SQL Server: the TDS test peer (tests/peers/tds), which stores nothing."
  echo "Tools: $(psql --version), $(mariadb --version | sed 's/,.*//'), Node.js $(node --version) with mongodb $(node -p "require('$ROOT/bench/node_modules/mongodb/package.json').version")$(command -v tsql >/dev/null && echo ", FreeTDS $(tsql -C 2>/dev/null | sed -n 's/.*Version: *//p' | head -1)")."
  [ -n "$tsql_note" ] && echo "$tsql_note."
  echo
  echo "vs tool: the tool's seconds / ours (above 1: SorvaN is faster). SorvaN and the Node driver: seconds of the call; psql, mariadb, tsql: the whole process."
  echo
  echo "| database | workload | client | rows | seconds | rows/s | vs tool | peak RSS MB | agrees |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---|"
  for r in "${ROWS_OUT[@]}"; do
    IFS='|' read -r db wl tool n s rss ok vs <<<"$r"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$db" "$wl" "$tool" "$n" "$s" \
      "$(awk -v n="$n" -v s="$s" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "-" }')" "$vs" "$rss" "$ok"
  done
  echo
  echo "Within SorvaN, seconds per row: MariaDB batched upsert / LOAD DATA path $(ratio "$my_load" "$my_upsert"); PostgreSQL INSERT path / COPY path $(ratio "$pg_copy" "$pg_insert")."
  if [ ${#PROBLEMS[@]} -gt 0 ]; then
    echo
    echo "Disagreements:"
    for p in "${PROBLEMS[@]}"; do echo "- $p"; done
  fi
} >"$RESULTS"
cat "$RESULTS"
[ ${#PROBLEMS[@]} -eq 0 ]
