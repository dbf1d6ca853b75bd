#!/usr/bin/env bash
# The MySQL connector next to the mariadb command-line client on the same
# private MariaDB server in the same run (not part of bench/run.sh: it starts
# its own server and moves gigabytes through it).
#
#   bench/mysql.sh                 # 1,000,000 rows x 5 columns
#   bench/mysql.sh --rows 200000
#
# Workloads: sorvan_write_mysql append (LOAD DATA LOCAL INFILE from memory)
# vs mariadb -e "LOAD DATA LOCAL INFILE" of the same text as a file;
# sorvan_read_mysql of the table vs mariadb --batch -e "SELECT ..." > file.
# Each runs in its own process; the lines give rows/s, the ratio to the
# client and peak RSS.
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3), BENCH_DIR (scratch, default a
# temporary directory).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
bench_rows 1000000 "$@"
bench_build mysql
bench_scratch mysql mariadb

bench_mariadb
TABLE_DDL="(id BIGINT, price DOUBLE, name TEXT, day DATE, ts DATETIME(6))"
LOAD_OPTS="CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n'"

echo "[mysql-bench] $ROWS rows x 5 columns; files in $WORK"
"$BIN" file "$ROWS" "$WORK/rows.csv"

fresh_table() { "${CLIENT[@]}" -e "DROP TABLE IF EXISTS $1; CREATE TABLE $1 $TABLE_DDL"; }

# Loading.
fresh_table t_cli
read -r cli_in cli_in_rss < <(measure "${CLIENT[@]}" --local-infile=1 \
  -e "LOAD DATA LOCAL INFILE '$WORK/rows.csv' INTO TABLE t_cli $LOAD_OPTS")
fresh_table t_write
line=$("$BIN" write "$ROWS" "$URL" t_write)
write_secs=$(field "$line" seconds)
write_rss=$(field "$line" peak_rss_mb)

# Both tables must hold the same rows.
diff=$("${CLIENT[@]}" -N -e "SELECT COUNT(*) FROM (SELECT id, price, name, day, ts, COUNT(*) c FROM (SELECT * FROM t_cli UNION ALL SELECT * FROM t_write) u GROUP BY id, price, name, day, ts HAVING c <> 2) d")
[ "$diff" = 0 ] || { echo "[mysql-bench] t_write differs from the client's load in $diff rows" >&2; exit 1; }

# Reading.
Q="SELECT id, price, name, day, ts FROM t_cli"
read -r cli_out cli_out_rss < <(measure sh -c "$(printf '%q ' "${CLIENT[@]}") --batch -e \"$Q\" > '$WORK/out.tsv'")
line=$("$BIN" read "$URL" "$Q")
read_secs=$(field "$line" seconds)
read_rss=$(field "$line" peak_rss_mb)
read_rows=$(field "$line" rows)
[ "$read_rows" = "$ROWS" ] || { echo "[mysql-bench] read gave $read_rows rows" >&2; exit 1; }

printf '\n%-36s %10s %12s %10s %8s\n' workload seconds rows/s vs_client rss_MB
printf '%-36s %10s %12s %10s %8s\n' 'mariadb LOAD DATA LOCAL INFILE' "$cli_in" "$(rate "$cli_in")" 1.00 "$cli_in_rss"
printf '%-36s %10s %12s %10s %8s\n' 'sorvan_write_mysql (bulk)' "$write_secs" "$(rate "$write_secs")" "$(ratio "$write_secs" "$cli_in")" "$write_rss"
printf '%-36s %10s %12s %10s %8s\n' 'mariadb --batch SELECT > file' "$cli_out" "$(rate "$cli_out")" 1.00 "$cli_out_rss"
printf '%-36s %10s %12s %10s %8s\n' 'sorvan_read_mysql' "$read_secs" "$(rate "$read_secs")" "$(ratio "$read_secs" "$cli_out")" "$read_rss"
echo "(vs_client: the client's seconds / ours; >= 0.8 is the target; write_mysql's RSS includes the frame it writes)"
