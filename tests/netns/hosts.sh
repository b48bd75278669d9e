#!/usr/bin/env bash
# A cluster of disk servers on separate hosts, for the tests: each host is a network namespace of
# its own joined to the others by a bridge, and nothing of one server is on the disk of another.
#
#   tests/netns/hosts.sh start DIR --bin FILE [--servers N] [--files DIR | --s3] [-- OPTION...]
#       makes the bridge and the namespaces, starts PostgreSQL (scripts/pg-scratch.sh --password)
#       on the host "db", one server per host "s1", "s2", ... (each with its own program folder
#       DIR/sN and its own copy of the database's password file), and haproxy on the host
#       "front"; prints "hosts ready: http://ADDR/" once the front answers. The servers store their
#       files in --files (one folder all of them reach), with --s3 in a bucket of a scratch Ceph
#       (scripts/ceph-scratch.sh) whose gateway runs on the host "db" too, so that nothing is
#       shared on disk; without either each in its own folder. The options after -- go to every
#       server. DIR/state has a line "NAME NAMESPACE ADDRESS PID" per host (the db's PID is that
#       of its PostgreSQL), DIR/front/haproxy.sock is the front's admin socket, and with --s3
#       DIR/s3 holds the bucket's address (mode 0600).
#   tests/netns/hosts.sh stop DIR
#       stops everything, removes the namespaces, the bridge and the database.
#
# The network is 10.213.K.0/24 for a K no route of this machine uses; this machine is 10.213.K.1
# on the bridge, so it reaches every host; the hosts reach each other and nothing else.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

usage() {
  echo "usage: $0 start DIR --bin FILE [--servers N] [--files DIR | --s3] [-- OPTION...] | stop DIR" >&2
  exit 2
}

# A /24 of 10.213.0.0/16 that no route of this machine covers.
free_net() {
  local k
  for _ in $(seq 1 50); do
    k=$((RANDOM % 250 + 2))
    if ! ip -4 route show | grep -q "^10\.213\.$k\." && ! ip link show "ndbr$k" >/dev/null 2>&1; then echo "$k"; return; fi
  done
  echo "hosts: no free network in 10.213.0.0/16" >&2
  exit 1
}

# Adds host NAME at ADDR: a namespace with a veth whose other end is on the bridge.
add_host() {  # add_host K NAME ADDR
  local k="$1" name="$2" addr="$3" ns="nd$1-$2"
  ip netns add "$ns"
  ip link add "nd$k$name" type veth peer name eth0 netns "$ns"
  ip link set "nd$k$name" master "ndbr$k" up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
}

# Waits until URL answers 200 from this machine.
wait_for() {  # wait_for URL PID LOG
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null --max-time 2 "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { echo "hosts: $3 ended:" >&2; cat "$3" >&2; return 1; }
    sleep 0.1
  done
  echo "hosts: $1 does not answer" >&2
  return 1
}

cmd_start() {
  [ $# -ge 1 ] || usage
  local dir bin="" servers=2 files="" s3="" extra=()
  dir="$(realpath -m "$1")"; shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --bin) bin="$(realpath "$2")"; shift 2 ;;
      --servers) servers="$2"; shift 2 ;;
      --files) files="$(realpath -m "$2")"; shift 2 ;;
      --s3) s3=1; shift ;;
      --) shift; extra=("$@"); break ;;
      *) usage ;;
    esac
  done
  [ -z "$files" ] || [ -z "$s3" ] || usage
  [ -x "$bin" ] || { echo "hosts: --bin names no server binary" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "hosts: network namespaces need root" >&2; exit 1; }
  [ ! -e "$dir/state" ] || { echo "hosts: $dir holds hosts already; stop them first" >&2; exit 1; }
  mkdir -p "$dir/front"
  local k net
  k="$(free_net)"
  net="10.213.$k"
  echo "$k" >"$dir/net"
  ip link add "ndbr$k" type bridge
  ip addr add "$net.1/24" dev "ndbr$k"
  ip link set "ndbr$k" up
  add_host "$k" db "$net.2"
  add_host "$k" front "$net.3"
  : >"$dir/state"

  local uri pg_pid
  uri="$(ip netns exec "nd$k-db" "$here/scripts/pg-scratch.sh" start --password --listen "$net.2" --allow "$net.0/24" "$dir/db" 5432)"
  pg_pid="$(head -n1 "$(realpath "$dir/db/data")/postmaster.pid")"
  echo "db nd$k-db $net.2 $pg_pid" >>"$dir/state"
  if [ -n "$s3" ]; then
    # The gateway listens on the db host's address; its address holds the bucket's secret key.
    (umask 077; ip netns exec "nd$k-db" "$here/scripts/ceph-scratch.sh" start "$dir/ceph" 7480 --listen "$net.2" >"$dir/s3")
    files="$(cat "$dir/s3")"
  fi

  local i own lines="" spid log
  for i in $(seq 1 "$servers"); do
    add_host "$k" "s$i" "$net.$((10 + i))"
    own="$dir/s$i"
    mkdir -p "$own/temp" "$own/audiojs"
    # The server's own copy of the password file: nothing of the db host's folder is read.
    install -m 0600 "$dir/db/pgpass" "$own/pgpass"
    local mine="${uri%%\?*}?passfile=$own/pgpass"
    [ "$i" != 1 ] || ip netns exec "nd$k-s$i" "$bin" --init-db --database "$mine" >/dev/null
    local store=()
    # The bucket's address carries its secret: through the environment, not the command line.
    [ -z "$files" ] || store=(--files env:NETDISK_FILES)
    log="$own/log"
    NETDISK_FILES="$files" ip netns exec "nd$k-s$i" "$bin" --port 80 --listen "$net.$((10 + i))" --root "$own" "${store[@]}" \
      --database "$mine" --trusted-proxy "$net.3" "${extra[@]}" >"$log" 2>&1 &
    spid="$!"
    wait_for "http://$net.$((10 + i))/~health" "$spid" "$log"
    echo "s$i nd$k-s$i $net.$((10 + i)) $spid" >>"$dir/state"
    lines+=" --server s$i $net.$((10 + i)):80"
  done

  # shellcheck disable=SC2086
  "$here/scripts/cluster.sh" front-config --bind "$net.3:80" --admin "$dir/front/haproxy.sock" $lines >"$dir/front/haproxy.cfg"
  ip netns exec "nd$k-front" haproxy -db -f "$dir/front/haproxy.cfg" >"$dir/front/log" 2>&1 &
  local hpid="$!"
  wait_for "http://$net.3/~health" "$hpid" "$dir/front/log"
  echo "front nd$k-front $net.3 $hpid" >>"$dir/state"
  echo "hosts ready: http://$net.3/"
}

cmd_stop() {
  [ $# -ge 1 ] || usage
  local dir k name ns addr pid
  dir="$(realpath -m "$1")"
  [ -f "$dir/net" ] || { echo "hosts: nothing was started in $dir" >&2; exit 1; }
  k="$(cat "$dir/net")"
  if [ -f "$dir/state" ]; then
    while read -r name ns addr pid; do
      [ "$name" = db ] || kill -TERM "$pid" 2>/dev/null || true
    done <"$dir/state"
    while read -r name ns addr pid; do
      [ "$name" = db ] || while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    done <"$dir/state"
  fi
  "$here/scripts/pg-scratch.sh" drop "$dir/db" >/dev/null 2>&1 || true
  if [ -d "$dir/ceph" ]; then
    ip netns exec "nd$k-db" "$here/scripts/ceph-scratch.sh" stop "$dir/ceph" >/dev/null 2>&1 || true
    rm -rf "$dir/ceph" "$dir/s3"
  fi
  for ns in $(ip netns list | awk -v p="nd$k-" 'index($1, p) == 1 { print $1 }'); do ip netns del "$ns"; done
  ip link del "ndbr$k" 2>/dev/null || true
  rm -f "$dir/state" "$dir/net"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  *) usage ;;
esac
