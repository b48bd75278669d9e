#!/usr/bin/env bash
# A scratch PostgreSQL server for the tests and for a local cluster of disk servers.
#
#   scripts/pg-scratch.sh start [--password] [--listen ADDR] [--allow CIDR] DIR PORT [DBNAME]
#       creates a fresh cluster (when there is none yet for DIR), starts it listening on
#       127.0.0.1:PORT only (or ADDR), creates the database DBNAME (default nd) and prints its
#       connection URI on stdout. A DIR whose cluster exists is started again and keeps its data.
#         without --password: the only role is "netdisk", a superuser that signs in without a
#           password (trust, which is why the server listens on one local address); the URI is
#           postgresql://netdisk@127.0.0.1:PORT/nd. For the tests.
#         with --password: every sign-in over TCP takes a password (scram-sha-256). The role
#           "netdisk" owns DBNAME and is no superuser; its password is generated at each start
#           and kept in DIR/pgpass (mode 0600, libpq's password file), which the printed URI
#           names (postgresql://netdisk@127.0.0.1:PORT/nd?passfile=DIR/pgpass): the password
#           itself is never printed or put on a command line. The superuser is the owner of the
#           server's files, who signs in only over the server's own socket (peer).
#         --allow CIDR also lets clients of that network in (with --listen for an address of
#           it), e.g. servers in other network namespaces.
#   scripts/pg-scratch.sh stop DIR
#       stops the server of DIR (fast: open connections are cut); its data stays.
#   scripts/pg-scratch.sh drop DIR
#       stops the server of DIR and removes its data and DIR.
#   scripts/pg-scratch.sh uri DIR
#       prints the URI of a started DIR again.
#
# initdb refuses to run as root, so run as root the server's programs run as the "postgres" user,
# and its files live where that user can reach them whatever DIR is (a home folder is mode 0700):
# in PG_HOMES (default /var/lib/postgresql/15, Debian's layout) as netdisk-<hash of DIR>, with
# DIR/data a link to its data folder. Run as another user they live in DIR itself.
# The binaries come from PG_BIN (default /usr/lib/postgresql/15/bin, Debian's postgresql-15).
# Progress goes to stderr and the server's log to its home's log, so that stdout holds the URI alone.
set -euo pipefail

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
PG_HOMES="${PG_HOMES:-/var/lib/postgresql/15}"
ROLE=netdisk

usage() {
  echo "usage: $0 start [--password] [--listen ADDR] [--allow CIDR] DIR PORT [DBNAME] | stop DIR | drop DIR | uri DIR" >&2
  exit 2
}

as_owner() {  # runs a server program as the owner of the data folder
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Where the server's own files (data/, log, socket) live for DIR.
home_of() {  # home_of DIR
  if [ "$(id -u)" = 0 ]; then
    echo "$PG_HOMES/netdisk-$(printf '%s' "$1" | sha256sum | cut -c1-16)"
  else
    echo "$1"
  fi
}

uri_of() {  # uri_of DIR
  local dir="$1"
  [ -f "$dir/uri" ] || { echo "pg-scratch: $dir was never started" >&2; exit 1; }
  cat "$dir/uri"
}

# A path as a URI parameter's value: every byte but letters, digits and "/._-" percent-encoded.
uri_encoded() {  # uri_encoded TEXT
  local text="$1" out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    case "$c" in
      [A-Za-z0-9/._-]) out+="$c" ;;
      *) out+="$(printf '%s' "$c" | od -An -tx1 | tr -d ' \n' | sed 's/../%&/g')" ;;
    esac
  done
  printf '%s' "$out"
}

# Gives the role a fresh password: the password file first (0600, written whole), then the role.
set_password() {  # set_password DIR HOME PORT DB
  local dir="$1" home="$2" port="$3" db="$4" password
  password="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  (umask 077 && printf '*:%s:%s:%s:%s\n' "$port" "$db" "$ROLE" "$password" >"$dir/pgpass.new")
  mv -f "$dir/pgpass.new" "$dir/pgpass"
  # The statements go on standard input, so the password is on no command line.
  as_owner "$PG_BIN/psql" -X -q -h "$home" -p "$port" -d postgres -v ON_ERROR_STOP=1 >&2 <<SQL
SELECT 'CREATE ROLE $ROLE' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$ROLE') \gexec
ALTER ROLE $ROLE LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION PASSWORD '$password';
SELECT 'CREATE DATABASE $db OWNER $ROLE' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$db') \gexec
ALTER DATABASE $db OWNER TO $ROLE;
REVOKE ALL ON DATABASE $db FROM PUBLIC;
SQL
}

cmd_start() {
  local secure="" listen=127.0.0.1 allow=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --password) secure=1; shift ;;
      --listen) listen="$2"; shift 2 ;;
      --allow) allow="$2"; shift 2 ;;
      -*) usage ;;
      *) break ;;
    esac
  done
  [ $# -ge 2 ] || usage
  local dir port db="${3:-nd}" home
  dir="$(realpath -m "$1")"
  port="$2"
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || { echo "pg-scratch: bad port $port" >&2; exit 2; }
  [[ "$db" =~ ^[a-z_][a-z0-9_]*$ ]] || { echo "pg-scratch: bad database name $db" >&2; exit 2; }
  [[ "$listen" =~ ^[0-9.]+$ ]] || { echo "pg-scratch: --listen takes an IPv4 address, not $listen" >&2; exit 2; }
  [ -z "$allow" ] || [[ "$allow" =~ ^[0-9.]+/[0-9]+$ ]] || { echo "pg-scratch: --allow takes an IPv4 network, not $allow" >&2; exit 2; }
  [ -x "$PG_BIN/initdb" ] || { echo "pg-scratch: no PostgreSQL in $PG_BIN (install postgresql-15)" >&2; exit 1; }
  home="$(home_of "$dir")"
  mkdir -p "$dir"
  if [ "$home" != "$dir" ]; then
    if [ -d "$dir/data" ] && [ ! -L "$dir/data" ]; then
      echo "pg-scratch: $dir/data is a data folder of its own; remove it or start another DIR" >&2; exit 1
    fi
    as_owner mkdir -p -m 0700 "$home"
    ln -sfn "$home/data" "$dir/data"
  fi
  if [ ! -f "$home/data/PG_VERSION" ]; then
    local auth=(-A trust -U "$ROLE")
    [ -z "$secure" ] || auth=(--auth-local=peer --auth-host=scram-sha-256)
    as_owner "$PG_BIN/initdb" -D "$home/data" "${auth[@]}" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    if [ -n "$allow" ]; then
      local method=trust
      [ -z "$secure" ] || method=scram-sha-256
      echo "host all all $allow $method" | as_owner tee -a "$home/data/pg_hba.conf" >/dev/null
    fi
  fi
  if ! as_owner "$PG_BIN/pg_ctl" -D "$home/data" status >/dev/null 2>&1; then
    as_owner "$PG_BIN/pg_ctl" -D "$home/data" -w -t 60 -l "$home/log" \
      -o "-p $port -k $home -c listen_addresses=$listen -c max_connections=200 -c fsync=off" start >&2 ||
      { as_owner tail -n 20 "$home/log" >&2; exit 1; }
  fi
  local uri
  if [ -n "$secure" ]; then
    set_password "$dir" "$home" "$port" "$db"
    uri="postgresql://$ROLE@$listen:$port/$db?passfile=$(uri_encoded "$dir/pgpass")"
  else
    local psql=("$PG_BIN/psql" -X -q -h "$listen" -p "$port" -U "$ROLE" -d postgres -v ON_ERROR_STOP=1)
    if [ "$("${psql[@]}" -tA -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" != 1 ]; then
      "${psql[@]}" -c "CREATE DATABASE $db" >&2
    fi
    uri="postgresql://$ROLE@$listen:$port/$db"
  fi
  echo "$uri" >"$dir/uri"
  uri_of "$dir"
}

# Stops the server of DIR when one runs; fails when DIR never had one.
stop_server() {  # stop_server DIR HOME
  local dir="$1" home="$2"
  as_owner test -f "$home/data/PG_VERSION" || { echo "pg-scratch: no cluster in $dir" >&2; return 1; }
  if as_owner "$PG_BIN/pg_ctl" -D "$home/data" status >/dev/null 2>&1; then
    as_owner "$PG_BIN/pg_ctl" -D "$home/data" -w -t 60 -m fast stop >&2
  fi
}

cmd_stop() {
  [ $# -ge 1 ] || usage
  local dir
  dir="$(realpath -m "$1")"
  stop_server "$dir" "$(home_of "$dir")"
}

cmd_drop() {
  [ $# -ge 1 ] || usage
  local dir home
  dir="$(realpath -m "$1")"
  home="$(home_of "$dir")"
  stop_server "$dir" "$home" || true
  if [ "$home" != "$dir" ]; then rm -rf "$home"; else rm -rf "$home/data" "$home/log"; fi
  rm -f "$dir/data" "$dir/uri" "$dir/pgpass" "$dir/pgpass.new" "$dir/initdb.log"
  rm -f "$dir"/.s.PGSQL.*
  rmdir "$dir" 2>/dev/null || true
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  drop) shift; cmd_drop "$@" ;;
  uri) shift; [ $# -ge 1 ] || usage; uri_of "$(realpath -m "$1")" ;;
  *) usage ;;
esac
