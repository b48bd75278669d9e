#!/usr/bin/env bash
# A scratch PostgreSQL server for the tests and for a local cluster of disk servers.
#
#   scripts/pg-scratch.sh start DIR PORT [DBNAME]
#       creates DIR (when missing) with a fresh cluster in DIR/data, starts it listening on
#       127.0.0.1:PORT only (its socket in DIR), creates the database DBNAME (default nd) and
#       prints its connection URI on stdout, e.g. postgresql://netdisk@127.0.0.1:PORT/nd.
#       A DIR that already holds a cluster is started again and keeps its data.
#   scripts/pg-scratch.sh stop DIR
#       stops the server of DIR (fast: open connections are cut); DIR stays.
#   scripts/pg-scratch.sh uri DIR
#       prints the URI of a started DIR again.
#
# The cluster's only role is "netdisk", a superuser that signs in without a password (trust,
# which is why the server listens on the loopback address only). initdb refuses to run as root:
# run as root, the script runs the server's programs as the "postgres" user and gives DIR to it.
# The binaries come from PG_BIN (default /usr/lib/postgresql/15/bin, Debian's postgresql-15).
# Progress goes to stderr and the server's log to DIR/log, so that stdout holds the URI alone.
set -euo pipefail

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
ROLE=netdisk

usage() {
  echo "usage: $0 start DIR PORT [DBNAME] | stop DIR | uri DIR" >&2
  exit 2
}

as_owner() {  # runs a server program as the owner of the data folder
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

uri_of() {  # uri_of DIR
  local dir="$1"
  [ -f "$dir/uri" ] || { echo "pg-scratch: $dir was never started" >&2; exit 1; }
  cat "$dir/uri"
}

cmd_start() {
  [ $# -ge 2 ] || usage
  local dir port db="${3:-nd}"
  dir="$(realpath -m "$1")"
  port="$2"
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || { echo "pg-scratch: bad port $port" >&2; exit 2; }
  [[ "$db" =~ ^[a-z_][a-z0-9_]*$ ]] || { echo "pg-scratch: bad database name $db" >&2; exit 2; }
  [ -x "$PG_BIN/initdb" ] || { echo "pg-scratch: no PostgreSQL in $PG_BIN (install postgresql-15)" >&2; exit 1; }
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then
    chown postgres: "$dir"
    chmod 0700 "$dir"
    # The server must reach DIR through its parents.
    local up="$dir"
    while up="$(dirname "$up")" && [ "$up" != / ]; do
      runuser -u postgres -- test -x "$up" || { echo "pg-scratch: the postgres user cannot enter $up" >&2; exit 1; }
    done
  fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_owner "$PG_BIN/initdb" -D "$dir/data" -A trust -U "$ROLE" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  if ! as_owner "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -w -t 60 -l "$dir/log" \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" start >&2 ||
      { tail -n 20 "$dir/log" >&2; exit 1; }
  fi
  local psql=("$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U "$ROLE" -d postgres -v ON_ERROR_STOP=1)
  if [ "$("${psql[@]}" -tA -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" != 1 ]; then
    "${psql[@]}" -c "CREATE DATABASE $db" >&2
  fi
  echo "postgresql://$ROLE@127.0.0.1:$port/$db" | as_owner tee "$dir/uri" >/dev/null
  uri_of "$dir"
}

cmd_stop() {
  [ $# -ge 1 ] || usage
  local dir
  dir="$(realpath -m "$1")"
  [ -f "$dir/data/PG_VERSION" ] || { echo "pg-scratch: no cluster in $dir" >&2; exit 1; }
  if as_owner "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >&2
  fi
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  uri) shift; [ $# -ge 1 ] || usage; uri_of "$(realpath -m "$1")" ;;
  *) usage ;;
esac
