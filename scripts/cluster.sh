#!/usr/bin/env bash
# Several disk servers on this machine behind one haproxy front, sharing one database and one
# files folder, or with --store s3 one bucket and no folder at all; runs in the foreground until
# SIGINT or SIGTERM, then stops all of them.
#
#   scripts/cluster.sh --bin FILE [--servers N] [--port P] [--root DIR] [--database ADDR]
#                      [--pg-port Q] [--store s3] [--s3-port R] [--bind ADDR] [--stop-grace S]
#
#   --bin         the server binary (netdisk-server)
#   --servers     how many servers (default 2)
#   --port        the front's port (default 80); --bind the front's address (default all)
#   --root        the program's folder (default run/ of this checkout): cluster/files/ is shared
#                 by every server; cluster/sN/ is server N's own folder (temp/, audiojs/, its
#                 log); postgresql/ the database's folder (its password file)
#   --database    use this database instead of starting PostgreSQL of the cluster's own
#   --pg-port     the port of that PostgreSQL (default: the front's port + 1)
#   --store s3    the stored files in a bucket of a scratch Ceph of the cluster's own
#                 (scripts/ceph-scratch.sh, in ROOT/ceph), removed when it stops; each server then
#                 has only its own folder and none is shared
#   --s3-port     the port of that Ceph's gateway (default: the front's port + 2)
#   --stop-grace  how long a stopping server lets its downloads and uploads go on (default 30)
#
#   scripts/cluster.sh front-config --bind ADDR:PORT --admin SOCKET [--server NAME ADDR:PORT]...
#       prints the front's haproxy config for those servers (deploy/haproxy.cfg.in filled in).
#
#   scripts/cluster.sh stop-server --root DIR NAME
#       drains server NAME (s1, s2, ...) of the cluster running in DIR: the front sends it nothing
#       new, the server finishes its transfers within its grace and exits, then the front drops
#       what it still holds of it. The other servers go on.
#
# The cluster's own PostgreSQL (scripts/pg-scratch.sh --password) keeps its data where the
# postgres user can reach it, signs the servers in with a generated password kept in
# ROOT/postgresql/pgpass (0600) as a role that owns the disk's database and no more, and is
# removed with the shared files when the cluster stops: the cluster is a trial, nothing of it stays.
# The servers listen on 127.0.0.1 only, so nothing reaches them around the front.
#
# When everything answers it prints "cluster ready on port P" and writes ROOT/cluster/state:
# one line "NAME PID PORT" per server (s1, s2, ...) and one for haproxy. The front's admin socket
# is ROOT/cluster/haproxy.sock (mode 0600).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Sends one command to haproxy's admin socket; prints its answer.
front_command() {  # front_command SOCKET COMMAND
  echo "$2" | socat -t 5 stdio "UNIX-CONNECT:$1"
}

# Whether a process runs (an ended child not yet reaped counts as gone).
running() {  # running PID
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# The front stops sending anything to the server, the server (SIGTERM) finishes its transfers
# within its grace and exits, then the front closes what it still holds of it.
drain_server() {  # drain_server SOCKET NAME PID
  local sock="$1" name="$2" pid="$3" backend
  for backend in servers sessions; do front_command "$sock" "disable server $backend/$name" >/dev/null || true; done
  kill -TERM "$pid" 2>/dev/null || true
  while running "$pid"; do sleep 0.1; done
  for backend in servers sessions; do front_command "$sock" "shutdown sessions server $backend/$name" >/dev/null || true; done
}

# The front's config for the servers given as "NAME ADDR:PORT" lines.
front_config() {  # front_config BIND SOCKET SERVER_LINES
  local bind="$1" sock="$2" name at servers="" sessions="" gone=""
  while read -r name at; do
    [ -n "$name" ] || continue
    servers+="    server $name $at cookie $name"$'\n'
    sessions+="    server $name $at cookie $name track servers/$name"$'\n'
    gone+="    http-request return status 410 content-type application/json string '{\"error\":\"gone\"}' if { req.cook(SRV) -m str $name } !{ srv_is_up(servers/$name) }"$'\n'
  done <<<"$3"
  awk -v bind="$bind" -v sock="$sock" -v servers="$servers" -v sessions="$sessions" -v gone="$gone" '
    /^@SERVERS@$/ { printf "%s", servers; next }
    /^@SESSION_SERVERS@$/ { printf "%s", sessions; next }
    /^@GONE@$/ { printf "%s", gone; next }
    { gsub(/@BIND@/, bind); gsub(/@ADMIN@/, sock); print }' "$here/deploy/haproxy.cfg.in"
}

if [ "${1:-}" = front-config ]; then
  shift
  bind="" sock="" lines=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --bind) bind="$2"; shift 2 ;;
      --admin) sock="$2"; shift 2 ;;
      --server) lines+="$2 $3"$'\n'; shift 3 ;;
      *) echo "cluster: unknown option $1" >&2; exit 2 ;;
    esac
  done
  [ -n "$bind" ] && [ -n "$sock" ] && [ -n "$lines" ] || { echo "cluster: front-config needs --bind, --admin and a --server" >&2; exit 2; }
  front_config "$bind" "$sock" "$lines"
  exit 0
fi

if [ "${1:-}" = stop-server ]; then
  shift
  root="$here/run" name=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --root) root="$(realpath -m "$2")"; shift 2 ;;
      *) name="$1"; shift ;;
    esac
  done
  [[ "$name" =~ ^s[0-9]+$ ]] || { echo "cluster: stop-server takes a server's name (s1, s2, ...)" >&2; exit 2; }
  pid="$(awk -v n="$name" '$1 == n { print $2 }' "$root/cluster/state" 2>/dev/null || true)"
  [ -n "$pid" ] || { echo "cluster: no server $name runs in $root" >&2; exit 1; }
  drain_server "$root/cluster/haproxy.sock" "$name" "$pid"
  echo "cluster: $name stopped" >&2
  exit 0
fi

servers=2 port=80 bind="" root="$here/run" database="" pg_port="" bin="" grace=30 store="" s3_port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --servers) servers="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --bind) bind="$2"; shift 2 ;;
    --root) root="$(realpath -m "$2")"; shift 2 ;;
    --database) database="$2"; shift 2 ;;
    --pg-port) pg_port="$2"; shift 2 ;;
    --store) store="$2"; shift 2 ;;
    --s3-port) s3_port="$2"; shift 2 ;;
    --stop-grace) grace="$2"; shift 2 ;;
    --bin) bin="$(realpath "$2")"; shift 2 ;;
    *) echo "cluster: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$bin" ] && [ -x "$bin" ] || { echo "cluster: --bin names no server binary" >&2; exit 2; }
[[ "$servers" =~ ^[1-9][0-9]*$ ]] || { echo "cluster: --servers takes a number from 1" >&2; exit 2; }
[[ "$port" =~ ^[0-9]+$ ]] || { echo "cluster: --port takes a number" >&2; exit 2; }
[[ "$grace" =~ ^[0-9]+$ ]] || { echo "cluster: --stop-grace takes a number of seconds" >&2; exit 2; }
[ -z "$store" ] || [ "$store" = s3 ] || { echo "cluster: --store takes s3" >&2; exit 2; }
command -v socat >/dev/null || { echo "cluster: socat is missing (the front's admin socket needs it)" >&2; exit 1; }
pg_port="${pg_port:-$((port + 1))}"
s3_port="${s3_port:-$((port + 2))}"

state="$root/cluster"
sock="$state/haproxy.sock"
files="$state/files"
names=() pids=()
haproxy_pid=""
pg_started=""
ceph_started=""

stop_all() {
  trap - INT TERM EXIT
  local i drains=()
  # Every server drains at once; haproxy goes once they are gone.
  for i in "${!pids[@]}"; do
    if [ -n "$haproxy_pid" ]; then
      drain_server "$sock" "${names[$i]}" "${pids[$i]}" &
      drains+=("$!")
    else
      kill -TERM "${pids[$i]}" 2>/dev/null || true
    fi
  done
  for i in "${drains[@]}" "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  if [ -n "$haproxy_pid" ]; then kill -TERM "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; fi
  if [ -n "$pg_started" ]; then
    "$here/scripts/pg-scratch.sh" drop "$root/postgresql" >/dev/null 2>&1 || true
    rm -rf "$files"
  fi
  if [ -n "$ceph_started" ]; then
    "$here/scripts/ceph-scratch.sh" stop "$root/ceph" >/dev/null 2>&1 || true
    rm -rf "$root/ceph"
  fi
  rm -f "$sock" "$state/state"
  echo "cluster: stopped" >&2
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all' EXIT

mkdir -p "$state"
rm -f "$state/state"
if [ -z "$store" ]; then
  mkdir -p "$files"
  # A server started with --files leaves the shared folder's leftovers alone, since the others
  # may be storing; no server runs yet, so the temporary files of a store cut short go now.
  find "$files" -mindepth 2 -maxdepth 2 -type f -name '.tmp-*' -delete
else
  [ -x "$here/scripts/ceph-scratch.sh" ] || { echo "cluster: scripts/ceph-scratch.sh is missing" >&2; exit 1; }
  ceph_started=1
  # The address holds the bucket's secret key: it goes to the servers, never to the screen.
  files="$("$here/scripts/ceph-scratch.sh" start "$root/ceph" "$s3_port")"
fi

if [ -z "$database" ]; then
  [ -x "$here/scripts/pg-scratch.sh" ] || { echo "cluster: scripts/pg-scratch.sh is missing" >&2; exit 1; }
  pg_started=1
  database="$("$here/scripts/pg-scratch.sh" start --password "$root/postgresql" "$pg_port")"
fi
# The server masks the address's password itself: what it prints is what may be shown.
shown="$(NETDISK_DATABASE="$database" "$bin" --init-db --database env:NETDISK_DATABASE)"
echo "$shown"
shown="${shown#database ready: }"

# Waits for the server's "listening on port N" line; prints N.
listening_port() {  # listening_port <pid> <log>
  local pid="$1" log="$2" line
  for _ in $(seq 1 600); do
    line="$(grep -m1 -o 'listening on port [0-9]*' "$log" 2>/dev/null || true)"
    if [ -n "$line" ]; then echo "${line##* }"; return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "cluster: a server did not start:" >&2; cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "cluster: a server did not start in time (see $log)" >&2
  return 1
}

front_lines="" state_lines=""
for i in $(seq 1 "$servers"); do
  own="$state/s$i"
  mkdir -p "$own/temp" "$own/audiojs"
  if [ -d "$root/audiojs" ]; then cp -r "$root/audiojs/." "$own/audiojs/"; fi
  # The access log goes to stdout, so to the server's own log file.
  # The addresses carry secrets: through the environment, not the command line that ps shows.
  NETDISK_FILES="$files" NETDISK_DATABASE="$database" \
    "$bin" --port 0 --listen 127.0.0.1 --root "$own" --files env:NETDISK_FILES --database env:NETDISK_DATABASE \
    --trusted-proxy 127.0.0.1 --stop-grace "$grace" >"$own/log" 2>&1 &
  spid="$!"
  names+=("s$i")
  pids+=("$spid")
  sport="$(listening_port "$spid" "$own/log")"
  front_lines+="s$i 127.0.0.1:$sport"$'\n'
  state_lines+="s$i $spid $sport"$'\n'
done

cfg="$state/haproxy.cfg"
front_config "${bind:-*}:$port" "$sock" "$front_lines" >"$cfg"
haproxy -q -c -f "$cfg" >/dev/null
rm -f "$sock"
haproxy -db -f "$cfg" >"$state/haproxy.log" 2>&1 &
haproxy_pid="$!"
# Ready once the front itself answers a health check: a bare connect could reach something else
# that holds the port, and haproxy may still fail to bind it.
ready=""
for _ in $(seq 1 100); do
  kill -0 "$haproxy_pid" 2>/dev/null || { echo "cluster: haproxy did not start:" >&2; cat "$state/haproxy.log" >&2; exit 1; }
  if curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/~health" 2>/dev/null && kill -0 "$haproxy_pid" 2>/dev/null; then
    ready=1; break
  fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "cluster: the front does not answer on port $port" >&2; cat "$state/haproxy.log" >&2; exit 1; }
printf '%shaproxy %s %s\n' "$state_lines" "$haproxy_pid" "$port" >"$state/state"
where="files in $files"
[ -z "$store" ] || where="files in the bucket at 127.0.0.1:$s3_port"
echo "cluster ready on port $port: $servers servers, database $shown, $where"

# Serves until a signal; a server that dies leaves the others serving.
while kill -0 "$haproxy_pid" 2>/dev/null; do
  sleep 1 &
  wait "$!" || true
done
echo "cluster: haproxy ended:" >&2
cat "$state/haproxy.log" >&2
exit 1
