#!/usr/bin/env bash
# The PostgreSQL connector next to psql \copy on the same private server in
# the same run (not part of bench/run.sh: it starts its own server and moves
# gigabytes through it).
#
#   bench/postgres.sh                 # 10,000,000 rows x 5 columns
#   bench/postgres.sh --rows 200000
#
# Workloads: sorvan_write_sql append (COPY path) vs psql "\copy t FROM rows.csv
# CSV HEADER"; sorvan_write_sql_srvn of the same rows; sorvan_scan_sql of the
# table vs psql "\copy (SELECT ...) TO file CSV". Each runs in its own process;
# the lines give rows/s, the ratio to psql and peak RSS.
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3), BENCH_DIR (scratch, default a
# temporary directory).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
bench_rows 10000000 "$@"
bench_build postgres
bench_scratch pg postgres
chmod 755 "$WORK"

eval "$(PG_LOG_STATEMENT=none "$ROOT/tests/servers/postgres.sh" start)"
BENCH_SERVER_DIR=$SORVAN_TEST_PG_DIR
CONN="$SORVAN_TEST_PG_SOCKET_CONN"
PSQL=(psql "$CONN" -X -q -v ON_ERROR_STOP=1)
TABLE_DDL="(id bigint, price double precision, name text, day date, ts timestamp)"

echo "[pg-bench] $ROWS rows x 5 columns; files in $WORK"
"$BIN" files "$ROWS" "$WORK"

fresh_table() { "${PSQL[@]}" -c "DROP TABLE IF EXISTS $1; CREATE TABLE $1 $TABLE_DDL"; }

# Loading.
fresh_table t_psql
read -r psql_in psql_in_rss < <(measure "${PSQL[@]}" -c "\\copy t_psql FROM '$WORK/rows.csv' CSV HEADER")
fresh_table t_write
line=$("$BIN" write "$ROWS" "$CONN" t_write)
write_secs=$(field "$line" seconds)
write_rss=$(field "$line" peak_rss_mb)
fresh_table t_srvn
line=$("$BIN" srvn "$WORK/rows.srvn" "$CONN" t_srvn)
srvn_secs=$(field "$line" seconds)
srvn_rss=$(field "$line" peak_rss_mb)

# The three tables must hold the same rows.
for t in t_write t_srvn; do
  diff=$("${PSQL[@]}" -tA -c "SELECT count(*) FROM ((SELECT * FROM t_psql EXCEPT ALL SELECT * FROM $t) UNION ALL (SELECT * FROM $t EXCEPT ALL SELECT * FROM t_psql)) d")
  [ "$diff" = 0 ] || { echo "[pg-bench] $t differs from the psql load in $diff rows" >&2; exit 1; }
done

# Reading.
Q="SELECT id, price, name, day, ts FROM t_psql"
read -r psql_out psql_out_rss < <(measure "${PSQL[@]}" -c "\\copy ($Q) TO '$WORK/out.csv' CSV")
line=$("$BIN" scan "$CONN" "$Q")
scan_secs=$(field "$line" seconds)
scan_rss=$(field "$line" peak_rss_mb)
scan_rows=$(field "$line" rows)
[ "$scan_rows" = "$ROWS" ] || { echo "[pg-bench] scan read $scan_rows rows" >&2; exit 1; }

printf '\n%-34s %10s %12s %10s %8s\n' workload seconds rows/s vs_psql rss_MB
printf '%-34s %10s %12s %10s %8s\n' 'psql \copy FROM csv' "$psql_in" "$(rate "$psql_in")" 1.00 "$psql_in_rss"
printf '%-34s %10s %12s %10s %8s\n' 'sorvan_write_sql (COPY)' "$write_secs" "$(rate "$write_secs")" "$(ratio "$write_secs" "$psql_in")" "$write_rss"
printf '%-34s %10s %12s %10s %8s\n' 'sorvan_write_sql_srvn' "$srvn_secs" "$(rate "$srvn_secs")" "$(ratio "$srvn_secs" "$psql_in")" "$srvn_rss"
printf '%-34s %10s %12s %10s %8s\n' 'psql \copy (SELECT) TO csv' "$psql_out" "$(rate "$psql_out")" 1.00 "$psql_out_rss"
printf '%-34s %10s %12s %10s %8s\n' 'sorvan_scan_sql' "$scan_secs" "$(rate "$scan_secs")" "$(ratio "$scan_secs" "$psql_out")" "$scan_rss"
echo "(vs_psql: psql's seconds / ours; >= 0.8 is the target; write_sql's RSS includes the frame it writes)"
