#!/usr/bin/env bash
# The benchmarks: event round trips, memory per idle session, download and upload throughput
# against plain tools on the same machine. Builds a Release build into build-bench, runs
# everything in a temporary folder, prints a summary of the figures with their targets, and
# stops every process it started.
#
#   bench/run.sh
#
# Environment: LOAD_THREADS (threads of the load tool for the events run, default 2),
# EVENT_SESSIONS (default 100), EVENT_SECONDS (default 10), IDLE_SESSIONS (default 1000),
# BIG_MIB (size of the transferred file in MiB, default 1024).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

load_threads="${LOAD_THREADS:-2}"
event_sessions="${EVENT_SESSIONS:-100}"
event_seconds="${EVENT_SECONDS:-10}"
idle_sessions="${IDLE_SESSIONS:-1000}"
big_mib="${BIG_MIB:-1024}"
big_bytes=$((big_mib * 1024 * 1024))

say() { echo "bench: $*" >&2; }
die() { echo "bench: error: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    die "need root to run: $*"; fi
}

apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then as_root apt-get update -qq; apt_updated=1; fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# ---- what the run needs ---------------------------------------------------------------------

build_packages=(cmake g++ make pkg-config libboost-dev libsoci-dev libsodium-dev nlohmann-json3-dev libsqlite3-dev libgtest-dev)
missing=()
for p in "${build_packages[@]}"; do installed "$p" || missing+=("$p"); done
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_install "${missing[@]}" || die "could not install ${missing[*]}"
fi
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || [ ! -x /usr/sbin/nginx ] || nginx_bin=/usr/sbin/nginx
if [ -z "$nginx_bin" ]; then
  say "installing nginx-light"
  apt_install nginx-light || apt_install nginx || die "could not install nginx"
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
fi
[ -x "$nginx_bin" ] || die "nginx is not at $nginx_bin"

# ---- build ----------------------------------------------------------------------------------

say "building the Release build in build-bench"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNETDISK_TESTS=ON >/dev/null || die "cmake configure failed"
cmake --build build-bench -j2 --target netdisk-server ui_demo_server load >/dev/null ||
  die "the build failed (run: cmake --build build-bench --target netdisk-server ui_demo_server load)"
server_bin="$here/build-bench/netdisk-server"
demo_bin="$here/build-bench/ui_demo_server"
load_bin="$here/build-bench/load"

# ---- the temporary folder and the processes started -----------------------------------------

tmp="$(mktemp -d /tmp/netdisk-bench.XXXXXX)"
# nginx's worker runs as another user and must read the files.
chmod 755 "$tmp"
pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_server NAME COMMAND...: starts a server that prints "listening on port N"; sets
# started_pid and started_port.
start_server() {
  local name="$1"; shift
  local out="$tmp/$name.out" err="$tmp/$name.err"
  "$@" >"$out" 2>"$err" &
  started_pid=$!
  pids+=("$started_pid")
  started_port=""
  for _ in $(seq 200); do
    started_port="$(sed -n 's/^listening on port \([0-9][0-9]*\).*/\1/p' "$out" | head -n1)"
    [ -n "$started_port" ] && break
    kill -0 "$started_pid" 2>/dev/null || die "$name exited at start: $(tail -n5 "$err")"
    sleep 0.1
  done
  [ -n "$started_port" ] || die "$name did not say which port it listens on within 20 s: $(tail -n5 "$err")"
  wait_http "$name" "http://127.0.0.1:$started_port/~ui/client.js" "$started_pid"
}

# wait_http NAME URL PID: waits until the URL answers at all.
wait_http() {
  for _ in $(seq 200); do
    curl -s -o /dev/null --max-time 2 "$2" && return 0
    kill -0 "$3" 2>/dev/null || die "$1 exited before answering $2"
    sleep 0.1
  done
  die "$1 did not answer $2 within 20 s"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    port_free "$p" && { echo "$p"; return 0; }
  done
  die "no free port found"
}

# status_kib PID FIELD: a memory figure of a process, in KiB.
status_kib() {
  [ -r "/proc/$1/status" ] || die "process $1 is gone (did the server crash?)"
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# cpu_s PID: CPU seconds (user and system) a process has used so far.
cpu_s() {
  [ -r "/proc/$1/stat" ] || die "process $1 is gone (did the server crash?)"
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}

# field LINE KEY: the value of key=value in a result line.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mb_per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# min A B...: the smallest number.
min() { printf '%s\n' "$@" | sort -g | head -n1; }

# Other work on the machine shares its cores with the server and the load tool.
# busy_pct: how busy all cores are over one second, in per cent.
busy_pct() {
  local a b
  a="$(head -n1 /proc/stat)"; sleep 1; b="$(head -n1 /proc/stat)"
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x); split(b, y); t = 0; i = 0
    for (k = 2; k <= 9; k++) t += y[k] - x[k]
    i = (y[5] - x[5]) + (y[6] - x[6])
    printf "%d", (t > 0) ? 100 * (t - i) / t : 0 }'
}
busy_start="$(busy_pct)"
if [ "$busy_start" -gt 20 ]; then
  say "warning: the cores are $busy_start% busy with other work before the run: the figures will be skewed"
fi

root="$tmp/root"
root2="$tmp/root2"
mkdir -p "$root/files/doc" "$root2"

# ---- a. the server ----------------------------------------------------------------------------

"$server_bin" --init-db --database "$root/db.mdb" >"$tmp/init.out" 2>&1 || die "--init-db failed: $(tail -n5 "$tmp/init.out")"
# The downloaded file is a shared one, which the server hands to anyone.
sqlite3 "$root/db.mdb" "INSERT INTO tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner)
  VALUES ('big.bin', 'big.bin', '', '$big_bytes', '2024-01-01 00:00:00', 'doc', 1, 'bench')" ||
  die "could not add the shared file's row to the database"
start_server netdisk-server "$server_bin" --port 0 --root "$root" --database "$root/db.mdb"
server_pid=$started_pid
port=$started_port
say "netdisk-server (pid $server_pid) listens on port $port"

# ---- b. events --------------------------------------------------------------------------------

say "events: $event_sessions sessions for $event_seconds s, load tool threads $load_threads"
server_cpu0="$(cpu_s "$server_pid")"
events_line="$(timeout $((event_seconds + 90)) "$load_bin" events --port "$port" --sessions "$event_sessions" \
  --seconds "$event_seconds" --threads "$load_threads")" || die "load events failed"
echo "$events_line"
server_cpu1="$(cpu_s "$server_pid")"
ev_server_cpu="$(awk -v a="$server_cpu0" -v b="$server_cpu1" 'BEGIN { printf "%.2f", b - a }')"
ev_load_cpu="$(field "$events_line" load_cpu_s)"
echo "events: CPU seconds over the run: netdisk-server $ev_server_cpu, load tool $ev_load_cpu (of $(( $(nproc) * event_seconds )) on $(nproc) cores)"
ev_rate="$(field "$events_line" per_second)"
ev_p50="$(field "$events_line" p50_ms)"
ev_p90="$(field "$events_line" p90_ms)"
ev_p99="$(field "$events_line" p99_ms)"
ev_max="$(field "$events_line" max_ms)"
ev_kind="$(field "$events_line" event)"

# ---- c. memory per idle session ---------------------------------------------------------------

timeout 120 "$load_bin" sessions --port "$port" --count 20 >/dev/null || die "load sessions (warm-up) failed"
sleep 1
rss_before="$(status_kib "$server_pid" VmRSS)"
sessions_line="$(timeout 600 "$load_bin" sessions --port "$port" --count "$idle_sessions")" || die "load sessions failed"
echo "$sessions_line"
sleep 1
rss_after="$(status_kib "$server_pid" VmRSS)"
per_session="$(awk -v a="$rss_before" -v b="$rss_after" -v n="$idle_sessions" 'BEGIN { printf "%.1f", (b - a) / n }')"
echo "memory: VmRSS ${rss_before} KiB before, ${rss_after} KiB after $idle_sessions idle sessions: $per_session KiB per session"

# ---- d. download ------------------------------------------------------------------------------

big="$root/files/doc/big.bin"
say "making a $big_mib MiB file"
# A cipher stream over zeros: bytes that do not compress, made far faster than /dev/urandom.
(openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:netdisk-bench -in /dev/zero 2>/dev/null || true) |
  head -c "$big_bytes" >"$big"
[ "$(stat -c %s "$big")" = "$big_bytes" ] || die "could not make $big"
chmod 644 "$big"
cat "$big" >/dev/null

ngx="$tmp/nginx"
mkdir -p "$ngx"
port2="$(free_port)"
temp_paths="client_body_temp_path $ngx/body; proxy_temp_path $ngx/proxy;"
for m in fastcgi scgi uwsgi; do
  if "$nginx_bin" -V 2>&1 | grep -q -- "--http-$m-temp-path" && ! "$nginx_bin" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then
    temp_paths+=" ${m}_temp_path $ngx/$m;"
  fi
done
cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  $temp_paths
  server {
    listen 127.0.0.1:$port2;
    root $root;
  }
}
EOF
"$nginx_bin" -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/error.log" >"$ngx/stdout" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_http nginx "http://127.0.0.1:$port2/files/doc/big.bin" "$nginx_pid" || die "nginx did not start: $(tail -n5 "$ngx/error.log")"

# time_download URL: seconds of one download to /dev/null.
time_download() {
  local out code size t
  out="$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")" || die "curl $1 failed"
  read -r code size t <<<"$out"
  [ "$code" = 200 ] || die "$1 answered $code"
  [ "$size" = "$big_bytes" ] || die "$1 sent $size bytes, not $big_bytes"
  echo "$t"
}
hwm_before_download="$(status_kib "$server_pid" VmHWM)"
nd_times=() ngx_times=()
for i in 1 2 3; do
  nd_times+=("$(time_download "http://127.0.0.1:$port/files/doc/big.bin")")
  ngx_times+=("$(time_download "http://127.0.0.1:$port2/files/doc/big.bin")")
done
nd_best="$(min "${nd_times[@]}")"
ngx_best="$(min "${ngx_times[@]}")"
dl_nd="$(mb_per_s "$big_bytes" "$nd_best")"
dl_ngx="$(mb_per_s "$big_bytes" "$ngx_best")"
dl_ratio="$(ratio "$dl_nd" "$dl_ngx")"
hwm_server="$(status_kib "$server_pid" VmHWM)"
echo "download: netdisk ${nd_times[*]} s, nginx ${ngx_times[*]} s; best $dl_nd MB/s vs $dl_ngx MB/s (ratio $dl_ratio)"
echo "download: netdisk-server VmHWM $hwm_before_download KiB before, $hwm_server KiB after"

# ---- e. upload --------------------------------------------------------------------------------

start_server ui_demo_server "$demo_bin" --port 0 --root "$root2"
demo_pid=$started_pid
demo_port=$started_port
say "ui_demo_server (pid $demo_pid) listens on port $demo_port"
hwm_demo_before="$(status_kib "$demo_pid" VmHWM)"

# Nothing of an earlier run stays: received files, the copy, and their dirty pages.
clear_received() {
  find "$root2/temp" -type f -name 'upload-*' -delete 2>/dev/null || true
  rm -f "$root2/copy.bin"
  sync
}
cat "$big" >/dev/null
up_times=() up_tool=() cat_times=()
for i in 1 2 3; do
  clear_received
  t0="$(now)"
  up_line="$(timeout 600 "$load_bin" upload --port "$demo_port" --file "$big" --control-name upFile --button btnUpload)" ||
    die "load upload failed"
  sync
  t1="$(now)"
  echo "$up_line"
  [ "$(field "$up_line" bytes)" = "$big_bytes" ] || die "the upload sent $(field "$up_line" bytes) bytes, not $big_bytes"
  up_times+=("$(elapsed "$t0" "$t1")")
  up_tool+=("$(field "$up_line" seconds)")

  clear_received
  t0="$(now)"
  cat "$big" >"$root2/copy.bin"
  sync
  t1="$(now)"
  cat_times+=("$(elapsed "$t0" "$t1")")
done
clear_received
up_best="$(min "${up_times[@]}")"
up_tool_best="$(min "${up_tool[@]}")"
cat_best="$(min "${cat_times[@]}")"
ul_nd="$(mb_per_s "$big_bytes" "$up_best")"
ul_tool="$(mb_per_s "$big_bytes" "$up_tool_best")"
ul_cat="$(mb_per_s "$big_bytes" "$cat_best")"
ul_ratio="$(ratio "$ul_nd" "$ul_cat")"
hwm_demo="$(status_kib "$demo_pid" VmHWM)"
echo "upload (with sync): load upload ${up_times[*]} s, cat ${cat_times[*]} s; best $ul_nd MB/s vs $ul_cat MB/s (ratio $ul_ratio)"
echo "upload (first byte to answer, no sync): ${up_tool[*]} s; best $ul_tool MB/s"
echo "upload: ui_demo_server VmHWM $hwm_demo_before KiB at start, $hwm_demo KiB after"

# ---- f. summary -------------------------------------------------------------------------------

# verdict VALUE OP TARGET
verdict() { awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN {
  ok = (op == "<=") ? v <= t : (op == "<") ? v < t : (op == ">=") ? v >= t : 0
  print ok ? "meets" : "MISSES" }'; }
hwm_demo_mib="$(awk -v k="$hwm_demo" 'BEGIN { printf "%.1f", k / 1024 }')"
hwm_server_mib="$(awk -v k="$hwm_server" 'BEGIN { printf "%.1f", k / 1024 }')"

echo
echo "other work on the machine: cores $busy_start% busy before the run, $(busy_pct)% after it"
echo "Summary ($(nproc) cores; MB = 10^6 bytes; load tool threads $load_threads)"
row() { printf '  %-50s %14s   %-12s %s\n' "$@"; }
row "figure" "value" "target" ""
row "events: round trips/s ($event_sessions sessions, $ev_kind)" "$ev_rate" "" ""
row "events: latency p50 / p90 (ms)" "$ev_p50 / $ev_p90" "" ""
row "events: latency p99 / max (ms)" "$ev_p99 / $ev_max" "" ""
row "events: CPU s, server / load tool" "$ev_server_cpu / $ev_load_cpu" "" ""
row "memory per idle session (KiB)" "$per_session" "<= 200" "$(verdict "$per_session" "<=" 200)"
row "download netdisk (MB/s)" "$dl_nd" "" ""
row "download nginx (MB/s)" "$dl_ngx" "" ""
row "download ratio netdisk/nginx" "$dl_ratio" ">= 0.7" "$(verdict "$dl_ratio" ">=" 0.7)"
row "netdisk-server VmHWM after download (MiB)" "$hwm_server_mib" "" ""
row "upload via server, with sync (MB/s)" "$ul_nd" "" ""
row "upload via server, first byte to answer (MB/s)" "$ul_tool" "" ""
row "cat + sync (MB/s)" "$ul_cat" "" ""
row "upload ratio server/cat" "$ul_ratio" ">= 0.7" "$(verdict "$ul_ratio" ">=" 0.7)"
row "ui_demo_server VmHWM after upload (MiB)" "$hwm_demo_mib" "< 64" "$(verdict "$hwm_demo_mib" "<" 64)"
