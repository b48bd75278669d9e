#!/usr/bin/env bash
# Several disk servers on this machine behind one haproxy front, sharing one database and one
# files folder; runs in the foreground until SIGINT or SIGTERM, then stops all of them.
#
#   scripts/cluster.sh --bin FILE [--servers N] [--port P] [--root DIR] [--database ADDR]
#                      [--pg-port Q] [--bind ADDR]
#
#   --bin       the server binary (netdisk-server)
#   --servers   how many servers (default 2)
#   --port      the front's port (default 80); --bind the front's address (default all)
#   --root      the program's folder (default run/ of this checkout): files/ is shared by every
#               server; cluster/sN/ is server N's own folder (temp/, audiojs/, its log);
#               postgresql/ holds the database's data folder
#   --database  use this database instead of starting PostgreSQL in ROOT/postgresql
#   --pg-port   the port of that PostgreSQL (default: the front's port + 1)
#
# When everything answers it prints "cluster ready on port P" and writes ROOT/cluster/state:
# one line "NAME PID PORT" per server (s1, s2, ...) and one for haproxy.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

servers=2 port=80 bind="" root="$here/run" database="" pg_port="" bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --servers) servers="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --bind) bind="$2"; shift 2 ;;
    --root) root="$(realpath -m "$2")"; shift 2 ;;
    --database) database="$2"; shift 2 ;;
    --pg-port) pg_port="$2"; shift 2 ;;
    --bin) bin="$(realpath "$2")"; shift 2 ;;
    *) echo "cluster: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$bin" ] && [ -x "$bin" ] || { echo "cluster: --bin names no server binary" >&2; exit 2; }
[[ "$servers" =~ ^[1-9][0-9]*$ ]] || { echo "cluster: --servers takes a number from 1" >&2; exit 2; }
[[ "$port" =~ ^[0-9]+$ ]] || { echo "cluster: --port takes a number" >&2; exit 2; }
pg_port="${pg_port:-$((port + 1))}"

state="$root/cluster"
pids=()
pg_started=""

stop_all() {
  trap - INT TERM EXIT
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$pg_started" ]; then "$here/scripts/pg-scratch.sh" stop "$root/postgresql" >/dev/null 2>&1 || true; fi
  echo "cluster: stopped" >&2
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all' EXIT

mkdir -p "$root/files" "$state"
rm -f "$state/state"
# A server started with --files leaves the shared folder's leftovers alone, since the others
# may be storing; no server runs yet, so the temporary files of a store cut short go now.
find "$root/files" -mindepth 2 -maxdepth 2 -type f -name '.tmp-*' -delete

if [ -z "$database" ]; then
  [ -x "$here/scripts/pg-scratch.sh" ] || { echo "cluster: scripts/pg-scratch.sh is missing" >&2; exit 1; }
  database="$("$here/scripts/pg-scratch.sh" start "$root/postgresql" "$pg_port")"
  pg_started=1
fi
# The server masks the address's password itself: what it prints is what may be shown.
shown="$("$bin" --init-db --database "$database")"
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

server_lines="" session_lines="" gone_lines="" state_lines=""
for i in $(seq 1 "$servers"); do
  own="$state/s$i"
  mkdir -p "$own/temp" "$own/audiojs"
  if [ -d "$root/audiojs" ]; then cp -r "$root/audiojs/." "$own/audiojs/"; fi
  # The access log goes to stdout, so to the server's own log file.
  "$bin" --port 0 --root "$own" --files "$root/files" --database "$database" \
    --trusted-proxy 127.0.0.1 >"$own/log" 2>&1 &
  pids+=("$!")
  spid="$!"
  sport="$(listening_port "$spid" "$own/log")"
  server_lines+="    server s$i 127.0.0.1:$sport cookie s$i"$'\n'
  session_lines+="    server s$i 127.0.0.1:$sport cookie s$i track servers/s$i"$'\n'
  gone_lines+="    http-request return status 410 content-type application/json string '{\"error\":\"gone\"}' if { req.cook(SRV) -m str s$i } !{ srv_is_up(servers/s$i) }"$'\n'
  state_lines+="s$i $spid $sport"$'\n'
done

cfg="$state/haproxy.cfg"
awk -v bind="${bind:-*}:$port" -v servers="$server_lines" -v sessions="$session_lines" -v gone="$gone_lines" '
  /^@SERVERS@$/ { printf "%s", servers; next }
  /^@SESSION_SERVERS@$/ { printf "%s", sessions; next }
  /^@GONE@$/ { printf "%s", gone; next }
  { gsub(/@BIND@/, bind); print }' "$here/deploy/haproxy.cfg.in" >"$cfg"
haproxy -q -c -f "$cfg" >/dev/null
haproxy -db -f "$cfg" >"$state/haproxy.log" 2>&1 &
pids+=("$!")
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
echo "cluster ready on port $port: $servers servers, database $shown"

# Serves until a signal; a server that dies leaves the others serving.
while kill -0 "$haproxy_pid" 2>/dev/null; do
  sleep 1 &
  wait "$!" || true
done
echo "cluster: haproxy ended:" >&2
cat "$state/haproxy.log" >&2
exit 1
