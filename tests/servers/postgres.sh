#!/usr/bin/env bash
# A private PostgreSQL 15 server for the tests and benchmarks: a fresh cluster
# in a temporary directory, run as the `postgres` user (the server refuses
# root), listening on 127.0.0.1 and on a Unix socket inside that directory, on
# a free port. The server also offers TLS with a self-signed certificate made
# at start.
#
#   postgres.sh start            starts a server; prints its facts as
#                                NAME=value lines (eval-able):
#                                  SORVAN_TEST_PG_DIR       the cluster directory
#                                  SORVAN_TEST_PG_CONN      TCP, no TLS
#                                  SORVAN_TEST_PG_TLS_CONN  TCP, sslmode=require
#                                  SORVAN_TEST_PG_SOCKET_CONN  the Unix socket
#                                  SORVAN_TEST_PG_LOG       the server log (log_statement=all)
#   postgres.sh stop DIR         stops the server of DIR and removes DIR
#   postgres.sh run CMD ARGS...  starts a server, runs CMD with the variables
#                                exported, stops the server whatever CMD does,
#                                and exits with CMD's status
#
# Environment: PG_BIN (default /usr/lib/postgresql/15/bin), PG_LOG_STATEMENT
# (default all; the benchmarks use none).
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_USER=postgres
DB_USER=sorvan
DB_NAME=sorvan
DB_PASSWORD=sorvan-test-pw

as_pg() {
  if [ "$(id -un)" = "$PG_USER" ]; then "$@"; else runuser -u "$PG_USER" -- "$@"; fi
}

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

stop_server() {
  local dir=$1
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

start_server() {
  local dir
  dir=$(mktemp -d /tmp/sorvan-pg.XXXXXX)
  chmod 755 "$dir"
  chown "$PG_USER" "$dir"
  # Anything failing from here on removes the directory again.
  trap 'stop_server "$dir"' ERR

  local pwfile="$dir/pw"
  printf '%s\n' "$DB_PASSWORD" >"$pwfile"
  chown "$PG_USER" "$pwfile"
  as_pg "$PG_BIN/initdb" -D "$dir/data" -U "$PG_USER" -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" >"$dir/initdb.log" 2>&1
  rm -f "$pwfile"

  # Self-signed certificate for the TLS connections.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=sorvan-test-server" \
    -keyout "$dir/data/server.key" -out "$dir/data/server.crt" >/dev/null 2>&1
  chown "$PG_USER" "$dir/data/server.key" "$dir/data/server.crt"
  chmod 600 "$dir/data/server.key"

  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 64MB
max_connections = 40
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
log_statement = '${PG_LOG_STATEMENT:-all}'
logging_collector = off
CONF

  local port started=0
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    if as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -o "-p $port" -l "$dir/server.log" -w -t 30 start \
      >>"$dir/pg_ctl.log" 2>&1; then
      started=1
      break
    fi
  done
  if [ "$started" != 1 ]; then
    cat "$dir/pg_ctl.log" "$dir/server.log" >&2 || true
    stop_server "$dir"
    echo "postgres.sh: the server did not start" >&2
    exit 1
  fi

  as_pg "$PG_BIN/psql" -h "$dir" -p "$port" -U "$PG_USER" -d postgres -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
CREATE ROLE $DB_USER LOGIN SUPERUSER PASSWORD '$DB_PASSWORD';
CREATE DATABASE $DB_NAME OWNER $DB_USER;
SQL
  trap - ERR

  local base="host=127.0.0.1 port=$port user=$DB_USER password=$DB_PASSWORD dbname=$DB_NAME"
  echo "SORVAN_TEST_PG_DIR='$dir'"
  echo "SORVAN_TEST_PG_CONN='$base sslmode=disable'"
  echo "SORVAN_TEST_PG_TLS_CONN='$base sslmode=require'"
  echo "SORVAN_TEST_PG_SOCKET_CONN='host=$dir port=$port user=$DB_USER dbname=$DB_NAME'"
  echo "SORVAN_TEST_PG_LOG='$dir/server.log'"
}

case "${1:-}" in
  start)
    start_server
    ;;
  stop)
    stop_server "${2:?postgres.sh stop DIR}"
    ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "postgres.sh run CMD ARGS..." >&2; exit 2; }
    facts=$(start_server)
    eval "$facts"
    export SORVAN_TEST_PG_DIR SORVAN_TEST_PG_CONN SORVAN_TEST_PG_TLS_CONN SORVAN_TEST_PG_SOCKET_CONN SORVAN_TEST_PG_LOG
    trap 'stop_server "$SORVAN_TEST_PG_DIR"' EXIT
    trap 'exit 130' INT TERM
    set +e
    "$@"
    status=$?
    set -e
    exit $status
    ;;
  *)
    sed -n '2,21p' "$0" >&2
    exit 2
    ;;
esac
