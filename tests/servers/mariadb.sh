#!/usr/bin/env bash
# Private MariaDB servers for the tests and benchmarks: a fresh data
# directory made by mariadb-install-db in a temporary directory, mariadbd
# --no-defaults listening on 127.0.0.1 on a free port and on a Unix socket
# inside that directory, with a test user that logs in with a password.
# Two servers start: the main one (LOAD DATA LOCAL allowed, general log on)
# and a second one started with --local-infile=0.
#
#   mariadb.sh start            starts both servers; prints their facts as
#                               NAME=value lines (eval-able):
#                                 SORVAN_TEST_MYSQL_DIR          the directory of both
#                                 SORVAN_TEST_MYSQL_URL          mysql:// URL, TCP
#                                 SORVAN_TEST_MYSQL_SOCKET_URL   the same server by its socket
#                                 SORVAN_TEST_MYSQL_LOG          its general log (every statement)
#                                 SORVAN_TEST_MYSQL_NOINFILE_URL the --local-infile=0 server
#   mariadb.sh stop DIR         stops the servers of DIR and removes DIR
#   mariadb.sh run CMD ARGS...  starts the servers, runs CMD with the variables
#                               exported, stops the servers whatever CMD does,
#                               and exits with CMD's status
#
# Environment: MARIADB_GENERAL_LOG (default 1; the benchmarks use 0).
set -euo pipefail

DB_USER=sorvan
DB_NAME=sorvan
DB_PASSWORD='sorvan-test-pw'
RUN_USER=$(id -un)
[ "$RUN_USER" = root ] && id mysql >/dev/null 2>&1 && RUN_USER=mysql

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

stop_one() {
  local sub=$1
  [ -f "$sub/mariadbd.pid" ] || return 0
  local pid
  pid=$(cat "$sub/mariadbd.pid" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

stop_server() {
  local dir=$1
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  stop_one "$dir/main"
  stop_one "$dir/noinfile"
  rm -rf "$dir"
}

# start_one SUBDIR EXTRA_ARGS...: prints the port.
start_one() {
  local sub=$1
  shift
  mkdir -p "$sub/data"
  chown -R "$RUN_USER" "$sub"
  mariadb-install-db --no-defaults --user="$RUN_USER" --datadir="$sub/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$sub/install.log" 2>&1
  local port started=0
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    mariadbd --no-defaults --user="$RUN_USER" --datadir="$sub/data" --bind-address=127.0.0.1 --port="$port" \
      --socket="$sub/mysqld.sock" --pid-file="$sub/mariadbd.pid" --log-error="$sub/error.log" \
      --skip-name-resolve --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=0 \
      --innodb-doublewrite=0 --skip-log-bin --max-connections=60 "$@" >/dev/null 2>&1 &
    for _ in $(seq 1 150); do
      if mariadb --no-defaults -uroot --socket="$sub/mysqld.sock" -e "SELECT 1" >/dev/null 2>&1; then
        started=1
        break
      fi
      sleep 0.2
    done
    [ "$started" = 1 ] && break
    stop_one "$sub"
  done
  if [ "$started" != 1 ]; then
    cat "$sub/install.log" "$sub/error.log" >&2 || true
    return 1
  fi
  mariadb --no-defaults -uroot --socket="$sub/mysqld.sock" <<SQL
CREATE DATABASE $DB_NAME;
CREATE USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
CREATE USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL ON *.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL ON *.* TO '$DB_USER'@'localhost';
SQL
  echo "$port"
}

start_server() {
  local dir
  dir=$(mktemp -d /tmp/sorvan-mariadb.XXXXXX)
  chmod 755 "$dir"
  trap 'stop_server "$dir"' ERR
  local general=()
  if [ "${MARIADB_GENERAL_LOG:-1}" = 1 ]; then
    general=(--general-log=1 --general-log-file="$dir/main/general.log")
  fi
  local port noport
  if ! port=$(start_one "$dir/main" --local-infile=1 "${general[@]}"); then
    stop_server "$dir"
    echo "mariadb.sh: the server did not start" >&2
    exit 1
  fi
  if ! noport=$(start_one "$dir/noinfile" --local-infile=0); then
    stop_server "$dir"
    echo "mariadb.sh: the second server did not start" >&2
    exit 1
  fi
  trap - ERR
  echo "SORVAN_TEST_MYSQL_DIR='$dir'"
  echo "SORVAN_TEST_MYSQL_URL='mysql://$DB_USER:$DB_PASSWORD@127.0.0.1:$port/$DB_NAME'"
  echo "SORVAN_TEST_MYSQL_SOCKET_URL='mysql://$DB_USER:$DB_PASSWORD@localhost/$DB_NAME?socket=$dir/main/mysqld.sock'"
  echo "SORVAN_TEST_MYSQL_LOG='$dir/main/general.log'"
  echo "SORVAN_TEST_MYSQL_NOINFILE_URL='mysql://$DB_USER:$DB_PASSWORD@127.0.0.1:$noport/$DB_NAME'"
}

case "${1:-}" in
  start)
    start_server
    ;;
  stop)
    stop_server "${2:?mariadb.sh stop DIR}"
    ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "mariadb.sh run CMD ARGS..." >&2; exit 2; }
    facts=$(start_server)
    eval "$facts"
    export SORVAN_TEST_MYSQL_DIR SORVAN_TEST_MYSQL_URL SORVAN_TEST_MYSQL_SOCKET_URL SORVAN_TEST_MYSQL_LOG \
      SORVAN_TEST_MYSQL_NOINFILE_URL
    trap 'stop_server "$SORVAN_TEST_MYSQL_DIR"' EXIT
    trap 'exit 130' INT TERM
    set +e
    "$@"
    status=$?
    set -e
    exit $status
    ;;
  *)
    sed -n '2,22p' "$0" >&2
    exit 2
    ;;
esac
