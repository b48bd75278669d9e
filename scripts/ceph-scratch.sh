#!/usr/bin/env bash
# A scratch object store for the tests and for a local cluster of disk servers: a single-node
# Ceph (one monitor, one OSD on a file, one RADOS gateway speaking S3).
#
#   scripts/ceph-scratch.sh start DIR PORT [--listen ADDR]
#       creates DIR (when missing) with a fresh cluster, starts it with the gateway listening on
#       127.0.0.1:PORT only (on ADDR:PORT with --listen, for other hosts), makes the bucket
#       "netdisk" and a user owning it, writes one object so that the gateway's data pool
#       exists, and prints the store's address on stdout, e.g.
#       s3://ACCESS:SECRET@127.0.0.1:PORT/netdisk. A DIR that already holds a cluster is
#       started again and keeps its objects.
#   scripts/ceph-scratch.sh stop DIR
#       stops the daemons of DIR; DIR stays.
#   scripts/ceph-scratch.sh uri DIR
#       prints the address of a started DIR again.
#
# The cluster runs without authentication between its daemons (cephx off, messages checked with
# crc), which is why everything listens on the loopback address only; the gateway itself checks
# each request's signature against the user's key. Progress goes to stderr and the daemons' logs
# to DIR/log, so that stdout holds the address alone. The address holds the user's secret key:
# DIR/uri is readable by its owner only.
set -euo pipefail

BUCKET=netdisk
REGION=us-east-1

usage() {
  echo "usage: $0 start DIR PORT [--listen ADDR] | stop DIR | uri DIR" >&2
  exit 2
}

say() { echo "ceph-scratch: $*" >&2; }

uri_of() {  # uri_of DIR
  local dir="$1"
  [ -f "$dir/uri" ] || { say "$dir was never started"; exit 1; }
  cat "$dir/uri"
}

port_is_free() {  # port_is_free PORT
  [ -z "$(ss -ltnH "sport = :$1" 2>/dev/null)" ]
}

free_port() {  # prints a free TCP port for the monitor
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 20000))
    if port_is_free "$p"; then echo "$p"; return; fi
  done
  say "no free port for the monitor"
  exit 1
}

write_conf() {  # write_conf DIR PORT MONPORT FSID
  local dir="$1" port="$2" monport="$3" fsid="$4"
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$monport]
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = false
ms mon client mode = crc
ms client mode = crc
ms service mode = crc
ms cluster mode = crc
ms mon service mode = crc
ms mon cluster mode = crc
ms bind msgr1 = false
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
mon data = $dir/mon
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd objectstore = bluestore
osd data = $dir/osd
bluestore block path = $dir/block
bluestore block create = true
bluestore block size = 21474836480
osd memory target = 1073741824
osd max object size = 134217728

[client.rgw.a]
rgw frontends = beast endpoint=$LISTEN:$port
rgw data = $dir/rgw
rgw dns name = 127.0.0.1
rgw enable usage log = false
EOF
}

ceph_() { ceph -c "$DIR/ceph.conf" --connect-timeout 30 "$@"; }

first_setup() {  # makes the monitor and the OSD of DIR
  local port="$1" fsid monport
  fsid="$(uuidgen)"
  monport="$(free_port)"
  mkdir -p "$DIR"/{mon,osd,run,log,rgw}
  write_conf "$DIR" "$port" "$monport" "$fsid"
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$monport]" "$DIR/monmap" >&2
  ceph-mon -c "$DIR/ceph.conf" -i a --mkfs --monmap "$DIR/monmap" >&2
  start_mon
  local uuid id
  uuid="$(uuidgen)"
  id="$(ceph_ osd new "$uuid")"
  [ "$id" = 0 ] || { say "unexpected OSD id $id"; exit 1; }
  ceph-osd -c "$DIR/ceph.conf" -i 0 --mkfs --osd-uuid "$uuid" >"$DIR/log/osd-mkfs.log" 2>&1 ||
    { tail -n 20 "$DIR/log/osd-mkfs.log" >&2; exit 1; }
  touch "$DIR/set-up"
}

running() {  # running NAME: the daemon NAME of DIR is alive
  local pidfile="$DIR/run/$1.pid"
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

start_mon() {
  running mon.a || ceph-mon -c "$DIR/ceph.conf" -i a >&2
  ceph_ mon stat >/dev/null 2>&1 || { say "the monitor does not answer (see $DIR/log/mon.a.log)"; exit 1; }
}

start_osd() {
  running osd.0 || ceph-osd -c "$DIR/ceph.conf" -i 0 >&2
  local i
  for i in $(seq 1 120); do
    if [ "$(ceph_ osd dump -f json 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["osds"][0]["up"])' 2>/dev/null)" = 1 ]; then
      return
    fi
    sleep 0.5
  done
  say "the OSD did not come up (see $DIR/log/osd.0.log)"
  exit 1
}

start_rgw() {
  local port="$1"
  running client.rgw.a || radosgw -c "$DIR/ceph.conf" -n client.rgw.a >&2
  local i
  for i in $(seq 1 240); do
    curl -s -o /dev/null "http://$LISTEN:$port/" && return
    sleep 0.5
  done
  say "the gateway does not answer on $LISTEN:$port; the end of $DIR/log/client.rgw.a.log:"
  running client.rgw.a || say "(the gateway is not running)"
  tail -n 20 "$DIR/log/client.rgw.a.log" >&2 2>/dev/null || true
  exit 1
}

ensure_user() {  # makes the gateway's user once; its keys stay in DIR/keys
  if [ ! -f "$DIR/keys" ]; then
    local access secret
    access="$(openssl rand -hex 10 | tr a-f A-F)"
    secret="$(openssl rand -hex 20)"
    radosgw-admin -c "$DIR/ceph.conf" user create --uid=netdisk --display-name=netdisk \
      --access-key="$access" --secret="$secret" >/dev/null
    (umask 077; echo "$access:$secret" >"$DIR/keys")
  fi
}

signed() {  # signed METHOD PATH [curl options...]: a request signed with the user's key
  local method="$1" path="$2"
  shift 2
  # The key travels in a config on stdin, never on a command line that others can read.
  printf 'user = "%s"\n' "$(cat "$DIR/keys")" |
    curl -sS -K - --aws-sigv4 "aws:amz:$REGION:s3" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
      -X "$method" "http://$LISTEN:$PORT$path" "$@"
}

ensure_bucket() {  # makes the bucket and writes one object so that the data pool exists
  local code
  code="$(signed PUT "/$BUCKET" -o /dev/null -w '%{http_code}')"
  case "$code" in
    200|409) ;;
    *) say "making the bucket answered $code"; exit 1 ;;
  esac
  code="$(printf warm | signed PUT "/$BUCKET/.warm" --data-binary @- -o /dev/null -w '%{http_code}' --max-time 120)"
  [ "$code" = 200 ] || { say "the first object answered $code"; exit 1; }
  signed DELETE "/$BUCKET/.warm" -o /dev/null
}

cmd_start() {
  [ $# -ge 2 ] || usage
  DIR="$(realpath -m "$1")"
  PORT="$2"
  [[ "$PORT" =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] || { say "bad port $PORT"; exit 2; }
  LISTEN=127.0.0.1
  if [ $# -ge 4 ] && [ "$3" = --listen ]; then LISTEN="$4"; elif [ $# -gt 2 ]; then usage; fi
  [[ "$LISTEN" =~ ^[0-9.]+$ ]] || { say "--listen takes an IPv4 address"; exit 2; }
  command -v ceph-mon >/dev/null && command -v radosgw >/dev/null ||
    { say "Ceph is not installed (ceph-mon ceph-osd radosgw ceph-common)"; exit 1; }
  mkdir -p "$DIR"
  chmod 0700 "$DIR"
  if [ ! -f "$DIR/set-up" ]; then
    running mon.a 2>/dev/null && { say "$DIR holds a half-made cluster that runs: stop it first"; exit 1; }
    rm -rf "${DIR:?}"/{mon,osd,run,log,rgw,block,monmap,keys,uri}
    first_setup "$PORT"
  else
    # The gateway's port may change from one start to the next.
    sed -i "s|^rgw frontends = .*|rgw frontends = beast endpoint=$LISTEN:$PORT|" "$DIR/ceph.conf"
    start_mon
  fi
  start_osd
  ensure_user
  start_rgw "$PORT"
  ensure_bucket
  (umask 077; echo "s3://$(cat "$DIR/keys")@$LISTEN:$PORT/$BUCKET" >"$DIR/uri")
  uri_of "$DIR"
}

stop_daemon() {  # stop_daemon NAME: SIGTERM, then SIGKILL after 20 s
  local pidfile="$DIR/run/$1.pid" pid i
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  kill "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
  for i in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  say "$1 did not stop: killing it"
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

cmd_stop() {
  [ $# -ge 1 ] || usage
  DIR="$(realpath -m "$1")"
  [ -f "$DIR/ceph.conf" ] || { say "no cluster in $DIR"; exit 1; }
  stop_daemon client.rgw.a
  stop_daemon osd.0
  stop_daemon mon.a
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  uri) shift; [ $# -ge 1 ] || usage; uri_of "$(realpath -m "$1")" ;;
  *) usage ;;
esac
