#!/usr/bin/env bash
# sorvan_write_mysql into tables of each engine of a private MariaDB server
# (general log off), the same rows into each:
#
#   bench/mysql_engines.sh                 # 100,000 rows x 5 columns
#   bench/mysql_engines.sh --rows 200000
#
# Targets: an InnoDB table, a MyISAM table, an Aria table, and an updatable
# view over an InnoDB table. Each is written twice, in fresh tables: mode
# append (above 10,000 rows: LOAD DATA LOCAL from memory where the table
# rolls back, multi-row INSERTs where it cannot) and mode upsert on key id
# (bulk executions where the table rolls back, multi-row INSERTs where it
# cannot). The lines give rows/s and the ratio to InnoDB's rows/s in the
# same mode (the target for MyISAM and Aria: at least 0.20).
#
# Environment: SORVAN_BUILD_DIR (default <repo>/build, a Release build),
# BENCH_JOBS (build parallelism, default 3), BENCH_DIR (scratch, default a
# temporary directory).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
bench_rows 100000 "$@"
bench_build mysql
bench_scratch mysql-engines mariadb

bench_mariadb
COLUMNS_DDL="(id BIGINT PRIMARY KEY, price DOUBLE, name TEXT, day DATE, ts DATETIME(6))"

# fresh TARGET: the table (or view) TARGET, empty.
fresh() {
  "${CLIENT[@]}" -e "DROP VIEW IF EXISTS v_innodb; DROP TABLE IF EXISTS t_innodb, t_myisam, t_aria, t_under_view"
  case "$1" in
    t_innodb) "${CLIENT[@]}" -e "CREATE TABLE t_innodb $COLUMNS_DDL ENGINE=InnoDB" ;;
    t_myisam) "${CLIENT[@]}" -e "CREATE TABLE t_myisam $COLUMNS_DDL ENGINE=MyISAM" ;;
    t_aria) "${CLIENT[@]}" -e "CREATE TABLE t_aria $COLUMNS_DDL ENGINE=Aria" ;;
    v_innodb) "${CLIENT[@]}" -e "CREATE TABLE t_under_view $COLUMNS_DDL ENGINE=InnoDB;
      CREATE VIEW v_innodb AS SELECT id, price, name, day, ts FROM t_under_view" ;;
  esac
}
# stored TARGET: rows in it.
stored() { "${CLIENT[@]}" -N -e "SELECT COUNT(*) FROM $1"; }

echo "[mysql-engines-bench] $ROWS rows x 5 columns"
declare -A RATE
printf '\n%-10s %-20s %10s %12s %9s\n' mode target seconds rows/s vs_innodb
for mode in write upsert; do
  for target in t_innodb t_myisam t_aria v_innodb; do
    fresh "$target"
    line=$("$BIN" "$mode" "$ROWS" "$URL" "$target")
    secs=$(field "$line" seconds)
    n=$(stored "$target")
    [ "$n" = "$ROWS" ] || { echo "[mysql-engines-bench] $target holds $n rows after $mode" >&2; exit 1; }
    RATE[$mode.$target]=$(rate "$secs")
    printf '%-10s %-20s %10s %12s %9s\n' "$([ "$mode" = write ] && echo append || echo upsert)" "$target" "$secs" \
      "${RATE[$mode.$target]}" "$(awk -v a="${RATE[$mode.$target]}" -v b="${RATE[$mode.t_innodb]}" \
        'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
done
echo "(vs_innodb: rows/s over InnoDB's in the same mode; MyISAM and Aria target >= 0.20)"
