#!/usr/bin/env bash
# The benchmarks: every figure beside its peer, measured in the same run on the same machine, so
# that the ratios hold on a shared, noisy machine. Builds a Release build into build-bench, runs
# everything in a temporary folder, prints each command as it runs it and a table of the figures
# at the end (figure, ours, peer, ratio, target), and stops every process it started.
#
#   bash bench/run.sh
#
# Environment: LOAD_THREADS (threads and cores of the load tool, default 3/8 of the cores and at
# least 2, so that the tool keeps up with the servers on the other cores), EVENT_SESSIONS (default 100),
# EVENT_SECONDS (default 10), TICK_SESSIONS (open pages ticking once a second, default 10000),
# TICK_SECONDS (default 20), IDLE_SESSIONS (default 10000), FILLED_SESSIONS (sessions whose
# dialogs' edits are filled to their bounds, default 500), BIG_MIB (size of the transferred
# file in MiB, default 1024), ROUNDS (rounds of the upload and download, best taken, default 3),
# WRK_SECONDS (default 10), IDLE_WAIT (seconds after the idle sessions before the pages tick, so
# that the idle ones have expired: default 125), S3 (0 skips bench/s3.sh, the figures of stored
# files in S3, run at the end with their own table).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

load_threads="${LOAD_THREADS:-}"
event_sessions="${EVENT_SESSIONS:-100}"
event_seconds="${EVENT_SECONDS:-10}"
tick_sessions="${TICK_SESSIONS:-10000}"
tick_seconds="${TICK_SECONDS:-20}"
idle_sessions="${IDLE_SESSIONS:-10000}"
filled_sessions="${FILLED_SESSIONS:-500}"
big_mib="${BIG_MIB:-1024}"
rounds="${ROUNDS:-3}"
wrk_seconds="${WRK_SECONDS:-10}"
big_bytes=$((big_mib * 1024 * 1024))
run_started="$(date +%s)"

say() { echo "bench: $*" >&2; }
die() { echo "bench: error: $*" >&2; exit 1; }
# show COMMAND...: prints the command, then runs it.
show() { echo "\$ $*" >&2; "$@"; }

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

build_packages=(cmake g++ make pkg-config libboost-dev libsoci-dev libsodium-dev nlohmann-json3-dev libsqlite3-dev libgtest-dev libpq-dev libssl-dev zlib1g-dev libbrotli-dev media-types)
missing=()
for p in "${build_packages[@]}"; do installed "$p" || missing+=("$p"); done
for tool in curl openssl wrk; do command -v "$tool" >/dev/null || missing+=("$tool"); done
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

# Thousands of sockets on each side: the server and the load tool inherit this.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit="$(ulimit -n)"
[ "$fd_limit" -gt $((tick_sessions + 200)) ] ||
  die "the descriptor limit $fd_limit is too low for $tick_sessions sockets (raise the hard limit)"

# ---- build ----------------------------------------------------------------------------------

say "building the Release build in build-bench"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNETDISK_TESTS=ON >/dev/null || die "cmake configure failed"
cmake --build build-bench -j2 --target netdisk-server load ws_echo >/dev/null ||
  die "the build failed (run: cmake --build build-bench --target netdisk-server load ws_echo)"
server_bin="$here/build-bench/netdisk-server"
cores="$(nproc)"
# Two threads of the load tool saturate their two cores before a server on six cores does (both
# the echo server and ours then show the tool's ceiling, not their own).
[ -n "$load_threads" ] || load_threads=$(( (3 * cores + 4) / 8 < 2 ? 2 : (3 * cores + 4) / 8 ))
# Where there are enough cores the load tool has cores of its own, and the servers and their
# peers (the echo server, nginx) the rest; the server sizes its threads by the cores it is given.
if [ "$cores" -ge 4 ]; then
  server_cores=$((cores - load_threads))
  server_cpus="0-$((server_cores - 1))"
  load_cpus="$server_cores-$((cores - 1))"
else
  server_cores="$cores"
  server_cpus="0-$((cores - 1))"
  load_cpus="$server_cpus"
fi
pin_server=(taskset -c "$server_cpus")
pin_load=(taskset -c "$load_cpus")
say "$cores cores: the servers on $server_cpus, the load tool on $load_cpus"
load_bin="$here/build-bench/load"
echo_bin="$here/build-bench/ws_echo"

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

# start_server NAME URL COMMAND...: starts a server that prints "listening on port N" and waits
# until URL (a path) answers; sets started_pid and started_port.
start_server() {
  local name="$1" path="$2"; shift 2
  local out="$tmp/$name.out" err="$tmp/$name.err"
  echo "\$ $*" >&2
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
  [ -z "$path" ] || wait_http "$name" "http://127.0.0.1:$started_port$path" "$started_pid"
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

# fds PID: how many descriptors a process holds.
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# field LINE KEY: the value of key=value in a result line.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mb_per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
# min A B...: the smallest number; max likewise.
min() { printf '%s\n' "$@" | sort -g | head -n1; }
max() { printf '%s\n' "$@" | sort -g | tail -n1; }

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
# cpu_pressure: the share of time runnable tasks waited for a core over the last minute.
cpu_pressure() { awk '/^some/ { sub(/avg60=/, "", $3); print "tasks waiting for a core " $3 "% of the last minute" }' /proc/pressure/cpu 2>/dev/null || true; }
busy_start="$(busy_pct)"
if [ "$busy_start" -gt 20 ]; then
  say "warning: the cores are $busy_start% busy with other work before the run ($(cpu_pressure)): the figures will be skewed"
fi

# The table, filled as the figures come: figure | ours | peer | ratio | target | verdict.
rows=()
# verdict VALUE OP TARGET
verdict() { awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN {
  if (v == "" || v == "n/a") { print "n/a"; exit }
  ok = (op == "<=") ? v <= t : (op == "<") ? v < t : (op == ">=") ? v >= t : (op == "==") ? v == t : 0
  print ok ? "meets" : "MISSES" }'; }
# row FIGURE OURS PEER RATIO TARGET VERDICT
row() { rows+=("$(printf '%-66s|%20s |%20s |%7s | %-14s %s' "$@")"); }

root="$tmp/root"
mkdir -p "$root/files" "$root/static"

# ---- the servers ------------------------------------------------------------------------------

echo "\$ $server_bin --init-db --database $root/db.mdb" >&2
"$server_bin" --init-db --database "$root/db.mdb" >"$tmp/init.out" 2>&1 ||
  die "--init-db failed: $(tail -n5 "$tmp/init.out")"
start_server netdisk-server /~ui/client.js "${pin_server[@]}" "$server_bin" --port 0 --root "$root" --database "$root/db.mdb" \
  --max-connections $((tick_sessions + 1000)) --sessions-per-address $((tick_sessions + 1000))
server_pid=$started_pid
port=$started_port
say "netdisk-server (pid $server_pid) listens on port $port"

start_server ws_echo "" "${pin_server[@]}" "$echo_bin" --port 0 --threads "$server_cores"
echo_pid=$started_pid
echo_port=$started_port
say "ws_echo (pid $echo_pid) listens on port $echo_port"

# The same files for nginx and for the application: nginx's root is the program's folder.
head -c 1024 /dev/urandom >"$root/static/1k.bin"
head -c 65536 /dev/urandom >"$root/static/64k.bin"
big="$tmp/big.bin"
say "making a $big_mib MiB file"
# A cipher stream over zeros: bytes that do not compress, made far faster than /dev/urandom.
(openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:netdisk-bench -in /dev/zero 2>/dev/null || true) |
  head -c "$big_bytes" >"$big"
[ "$(stat -c %s "$big")" = "$big_bytes" ] || die "could not make $big"
chmod 644 "$big" "$root/static/"*

ngx="$tmp/nginx"
mkdir -p "$ngx"
ngx_port="$(free_port)"
temp_paths="client_body_temp_path $ngx/body; proxy_temp_path $ngx/proxy;"
for m in fastcgi scgi uwsgi; do
  if "$nginx_bin" -V 2>&1 | grep -q -- "--http-$m-temp-path" && ! "$nginx_bin" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then
    temp_paths+=" ${m}_temp_path $ngx/$m;"
  fi
done
# As many workers as the servers' cores, as the application uses them all too.
cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes $server_cores;
worker_rlimit_nofile 4096;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 2048; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  $temp_paths
  server {
    listen 127.0.0.1:$ngx_port;
    root $root;
  }
}
EOF
echo "\$ ${pin_server[*]} $nginx_bin -p $ngx/ -c $ngx/nginx.conf  # worker_processes = the servers' cores, sendfile on, root = the program's folder" >&2
"${pin_server[@]}" "$nginx_bin" -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/error.log" >"$ngx/stdout" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_http nginx "http://127.0.0.1:$ngx_port/static/1k.bin" "$nginx_pid" || die "nginx did not start: $(tail -n5 "$ngx/error.log")"
say "nginx (pid $nginx_pid) listens on port $ngx_port"

# ---- 1. memory of an idle session ------------------------------------------------------------

say "idle sessions: $idle_sessions"
show "${pin_load[@]}" "$load_bin" sessions --port "$port" --count 50 >/dev/null || die "load sessions (warm-up) failed"
sleep 1
rss_before="$(status_kib "$server_pid" VmRSS)"
fds_before="$(fds "$server_pid")"
sessions_line="$(show "${pin_load[@]}" timeout 300 "$load_bin" sessions --port "$port" --count "$idle_sessions")" || die "load sessions failed"
echo "$sessions_line"
sleep 1
rss_after="$(status_kib "$server_pid" VmRSS)"
fds_after="$(fds "$server_pid")"
per_session="$(awk -v a="$rss_before" -v b="$rss_after" -v n="$idle_sessions" 'BEGIN { printf "%.1f", (b - a) / n }')"
fds_delta=$((fds_after - fds_before))
echo "memory: VmRSS $rss_before KiB before, $rss_after KiB after $idle_sessions idle sessions: $per_session KiB each;" \
  "descriptors $fds_before before, $fds_after after"
row "idle session: RSS delta / N (KiB), $idle_sessions sessions" "$per_session" "" "" "<= 32" "$(verdict "$per_session" "<=" 32)"
# A descriptor of its own would show as one per session; the few the server opens meanwhile
# (its database connections) are not the sessions'.
row "idle session: descriptors more after N sessions" "$fds_delta of $idle_sessions" "" "" "none each" \
  "$(verdict "$fds_delta" "<" $((idle_sessions / 100)))"
idle_done="$(date +%s)"

# ---- 1b. memory of a session whose dialogs' edits are filled to their bounds -------------------
# On a server and folder of its own, stopped once measured: these sessions have spoken, so they
# would live the ten minutes of a page not signed in and take room from the steps after.
say "filled sessions: $filled_sessions"
filled_root="$tmp/filled-root"
mkdir -p "$filled_root/files"
"$server_bin" --init-db --database "$filled_root/db.mdb" >"$tmp/filled-init.out" 2>&1 ||
  die "--init-db failed: $(tail -n5 "$tmp/filled-init.out")"
start_server netdisk-filled /~ui/client.js "$server_bin" --port 0 --root "$filled_root" --database "$filled_root/db.mdb" \
  --sessions-per-address $((filled_sessions + 100))
filled_pid=$started_pid
show "$load_bin" sessions --port "$started_port" --count 20 --filled >/dev/null || die "load sessions --filled (warm-up) failed"
sleep 1
filled_before="$(status_kib "$filled_pid" VmRSS)"
filled_line="$(show timeout 300 "$load_bin" sessions --port "$started_port" --count "$filled_sessions" --filled)" ||
  die "load sessions --filled failed"
echo "$filled_line"
sleep 1
filled_after="$(status_kib "$filled_pid" VmRSS)"
kill "$filled_pid" 2>/dev/null || true
wait "$filled_pid" 2>/dev/null || true
per_filled="$(awk -v a="$filled_before" -v b="$filled_after" -v n="$filled_sessions" 'BEGIN { printf "%.1f", (b - a) / n }')"
echo "memory: VmRSS $filled_before KiB before, $filled_after KiB after $filled_sessions sessions with every edit" \
  "of the login and registration dialogs sent 64 KiB: $per_filled KiB each"
# The default session cap divides a quarter of the machine's memory by 256 KiB a session.
row "filled session: RSS delta / N (KiB), $filled_sessions sessions" "$per_filled" "" "" "<= 256" "$(verdict "$per_filled" "<=" 256)"

# ---- 2. event round trips and their peers ------------------------------------------------------

# events_run TRANSPORT [PORT PID]: one run of back-to-back timer events against the server (by
# default the one on all the servers' cores); prints the result line.
events_run() {
  show "${pin_load[@]}" timeout $((event_seconds + 120)) "$load_bin" events --port "${2:-$port}" --transport "$1" --sessions "$event_sessions" \
    --seconds "$event_seconds" --threads "$load_threads" --server-pid "${3:-$server_pid}"
}
say "events over the socket: $event_sessions sessions for $event_seconds s"
socket_line=""
if socket_line="$(events_run socket)"; then
  echo "$socket_line"
else
  say "events over the socket failed: the server has no event socket? (see above)"
fi
two_line=""
if [ "$cores" -ge 4 ]; then
  # The same server held to two cores, beside it: does it gain from the cores it is given?
  mkdir -p "$tmp/two/files"
  "$server_bin" --init-db --database "$tmp/two/db.mdb" >"$tmp/two-init.out" 2>&1 || die "--init-db failed for the 2-core server"
  start_server netdisk-2cores /~ui/client.js taskset -c 0,1 "$server_bin" --port 0 --root "$tmp/two" --database "$tmp/two/db.mdb"
  two_pid=$started_pid
  two_port=$started_port
  say "events over the socket, the server held to cores 0,1: $event_sessions sessions for $event_seconds s"
  two_line="$(events_run socket "$two_port" "$two_pid")" || two_line=""
  echo "$two_line"
  kill -TERM "$two_pid" 2>/dev/null || true
  wait "$two_pid" 2>/dev/null || true
fi
say "events over POST: $event_sessions sessions for $event_seconds s"
post_line="$(events_run post)" || die "load events --transport post failed"
echo "$post_line"

say "bare WebSocket echo: $event_sessions connections for $event_seconds s"
echo_line="$(show "${pin_load[@]}" timeout $((event_seconds + 120)) "$load_bin" echo --port "$echo_port" --sessions "$event_sessions" \
  --seconds "$event_seconds" --threads "$load_threads" --server-pid "$echo_pid")" || die "load echo failed"
echo "$echo_line"

say "nginx, 1 KiB file: $event_sessions connections for $event_seconds s, the load tool and wrk"
ngx_small_line="$(show "${pin_load[@]}" timeout $((event_seconds + 120)) "$load_bin" http --port "$ngx_port" --path /static/1k.bin \
  --sessions "$event_sessions" --seconds "$event_seconds" --threads "$load_threads")" || die "load http (nginx) failed"
echo "$ngx_small_line"

# wrk_rate URL: requests per second of wrk at 100 connections; dies on errors or non-200 answers.
wrk_rate() {
  local out
  out="$(show "${pin_load[@]}" wrk -t"$load_threads" -c100 -d"${wrk_seconds}s" "$1")" || die "wrk $1 failed"
  echo "$out" | sed 's/^/  wrk: /' >&2
  if grep -q "Non-2xx" <<<"$out"; then die "wrk $1: $(grep "Non-2xx" <<<"$out")"; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
ngx_small_wrk="$(wrk_rate "http://127.0.0.1:$ngx_port/static/1k.bin")"

ngx_small_rate="$(field "$ngx_small_line" per_second)"
echo_rate="$(field "$echo_line" per_second)"
for t in socket post; do
  line="$socket_line"; [ "$t" = post ] && line="$post_line"
  label="over the socket"; [ "$t" = post ] && label="over POST"
  if [ -z "$line" ]; then
    row "events $label: round trips/s ($event_sessions sessions)" "failed" "" "" "" ""
    continue
  fi
  rate="$(field "$line" per_second)"
  target_ngx=">= 1.0"; target_echo=">= 0.6"
  [ "$t" = post ] && target_ngx="printed" && target_echo="printed"
  row "events $label: round trips/s vs nginx 1 KiB (load tool)" "$rate" "$ngx_small_rate" "$(ratio "$rate" "$ngx_small_rate")" \
    "$target_ngx" "$([ "$t" = post ] || verdict "$(ratio "$rate" "$ngx_small_rate")" ">=" 1.0)"
  row "events $label: round trips/s vs nginx 1 KiB (wrk)" "$rate" "$ngx_small_wrk" "$(ratio "$rate" "$ngx_small_wrk")" "" ""
  row "events $label: round trips/s vs bare Beast echo" "$rate" "$echo_rate" "$(ratio "$rate" "$echo_rate")" \
    "$target_echo" "$([ "$t" = post ] || verdict "$(ratio "$rate" "$echo_rate")" ">=" 0.6)"
  row "events $label: latency p50 / p90 (ms)" "$(field "$line" p50_ms) / $(field "$line" p90_ms)" \
    "$(field "$echo_line" p50_ms) / $(field "$echo_line" p90_ms)" "" "" ""
  row "events $label: latency p99 / max (ms)" "$(field "$line" p99_ms) / $(field "$line" max_ms)" \
    "$(field "$echo_line" p99_ms) / $(field "$echo_line" max_ms)" "" "$([ "$t" = post ] && echo printed || echo "p99 <= 5")" \
    "$([ "$t" = post ] || verdict "$(field "$line" p99_ms)" "<=" 5)"
  row "events $label: CPU s, server / load tool" "$(field "$line" server_cpu_s) / $(field "$line" load_cpu_s)" \
    "$(field "$echo_line" server_cpu_s) / $(field "$echo_line" load_cpu_s)" "" "" ""
done

if [ -n "$two_line" ] && [ -n "$socket_line" ]; then
  all_rate="$(field "$socket_line" per_second)"; two_rate="$(field "$two_line" per_second)"
  row "events over the socket: $server_cores cores vs taskset -c 0,1 (round trips/s)" "$all_rate" "$two_rate" \
    "$(ratio "$all_rate" "$two_rate")" ">= 1.5" "$(verdict "$(ratio "$all_rate" "$two_rate")" ">=" 1.5)"
  row "events over the socket, taskset -c 0,1: latency p99 (ms)" "$(field "$two_line" p99_ms)" "" "" "" ""
elif [ "$cores" -lt 4 ]; then
  row "events over the socket: all cores vs taskset -c 0,1" "skipped (fewer than 4 cores)" "" "" "" ""
fi

# ---- 3. files through the application: upload, download, small shared file ---------------------

# upload_run USER FILE [OPTION...]: uploads the file as a newly registered user, shares it; prints
# the result line.
upload_run() {
  show "${pin_load[@]}" timeout 900 "$load_bin" upload --port "$port" --file "$2" --user "$1" --share "${@:3}"
}

# timed_upload USER FILE [OPTION...]: an upload as upload_run's, then sync; prints the result line
# with stored_sync_s (first byte to the stored file's answer, plus the sync) added.
timed_upload() {
  local line t1 t2
  sync
  line="$(upload_run "$@")" || die "load upload failed"
  t1="$(now)"
  sync
  t2="$(now)"
  [ "$(field "$line" bytes)" = "$(stat -c %s "$2")" ] || die "the upload sent $(field "$line" bytes) bytes, not $(stat -c %s "$2")"
  local url
  url="$(field "$line" url)"
  cmp -s "$root$url" "$2" || die "the stored file $root$url is not the uploaded one"
  echo "$line stored_sync_s=$(add "$(field "$line" stored_s)" "$(elapsed "$t1" "$t2")")"
}

say "a shared 64 KiB file through the application, 100 connections, wrk on both sides"
small_line="$(upload_run bench0 "$root/static/64k.bin")" || die "load upload (64 KiB) failed"
echo "$small_line"
small_url="$(field "$small_line" url)"
[ -n "$small_url" ] || die "the upload printed no address of the shared file"
cmp -s "$root$small_url" "$root/static/64k.bin" || die "the stored file $root$small_url is not the uploaded one"
app_small="$(wrk_rate "http://127.0.0.1:$port$small_url")"
ngx_small64="$(wrk_rate "http://127.0.0.1:$ngx_port$small_url")"
row "64 KiB shared file, 100 clients (wrk, requests/s)" "$app_small" "$ngx_small64" "$(ratio "$app_small" "$ngx_small64")" \
  ">= 0.8" "$(verdict "$(ratio "$app_small" "$ngx_small64")" ">=" 0.8)"

say "1 GiB upload through the application (one POST, and resumable in 8 MiB PATCHes), beside cat + sync, $rounds rounds"
cat "$big" >/dev/null
up_times=() up_tool=() tus_times=() tus_tool=() cat_times=() big_url="" tus_url=""
hwm_before_upload="$(status_kib "$server_pid" VmHWM)"
# One upload of each kind, and the copy; their files stay until the same step of the next round.
post_step() {
  [ -z "$big_url" ] || rm -f "$root$big_url"
  up_line="$(timed_upload "bench$1" "$big")"
  echo "$up_line"
  big_url="$(field "$up_line" url)"
  # From the first byte sent to the stored file's answer, then the sync; the sign-in is not counted.
  up_times+=("$(field "$up_line" stored_sync_s)")
  up_tool+=("$(field "$up_line" seconds)")
}
tus_step() {
  [ -z "$tus_url" ] || rm -f "$root$tus_url"
  tus_line="$(timed_upload "bench${1}t" "$big" --tus-chunk $((8 << 20)))"
  echo "$tus_line"
  tus_url="$(field "$tus_line" url)"
  tus_times+=("$(field "$tus_line" stored_sync_s)")
  tus_tool+=("$(field "$tus_line" seconds)")
}
cat_step() {
  rm -f "$root/files/copy.bin"
  sync
  t0="$(now)"
  cat "$big" >"$root/files/copy.bin"
  sync
  t1="$(now)"
  cat_times+=("$(elapsed "$t0" "$t1")")
}
# The order turns from round to round, so that no kind keeps the same place: on a shared machine
# one GiB written may take three times as long as the GiB written just before it.
steps=(post_step tus_step cat_step)
for i in $(seq "$rounds"); do
  for k in 0 1 2; do "${steps[$(((i - 1 + k) % 3))]}" "$i"; done
done
rm -f "$root/files/copy.bin"
[ -z "$tus_url" ] || rm -f "$root$tus_url"
hwm_after_upload="$(status_kib "$server_pid" VmHWM)"
up_best="$(min "${up_times[@]}")"
tus_best="$(min "${tus_times[@]}")"
cat_best="$(min "${cat_times[@]}")"
ul_nd="$(mb_per_s "$big_bytes" "$up_best")"
ul_tus="$(mb_per_s "$big_bytes" "$tus_best")"
ul_tool="$(mb_per_s "$big_bytes" "$(min "${up_tool[@]}")")"
ul_tus_tool="$(mb_per_s "$big_bytes" "$(min "${tus_tool[@]}")")"
ul_cat="$(mb_per_s "$big_bytes" "$cat_best")"
echo "upload (first byte to stored, with sync): one POST ${up_times[*]} s; resumable ${tus_times[*]} s; cat + sync: ${cat_times[*]} s"
echo "upload (first byte to the upload's answer, no sync): one POST ${up_tool[*]} s; resumable ${tus_tool[*]} s"
echo "upload: netdisk-server VmHWM $hwm_before_upload KiB before, $hwm_after_upload KiB after"
row "1 GiB upload, stored + sync vs cat + sync (MB/s)" "$ul_nd" "$ul_cat" "$(ratio "$ul_nd" "$ul_cat")" ">= 0.9" \
  "$(verdict "$(ratio "$ul_nd" "$ul_cat")" ">=" 0.9)"
row "1 GiB upload, body only, no sync (MB/s)" "$ul_tool" "" "" "" ""
row "1 GiB resumable (8 MiB PATCHes) vs one POST, stored+sync (MB/s)" "$ul_tus" "$ul_nd" "$(ratio "$ul_tus" "$ul_nd")" \
  ">= 0.85" "$(verdict "$(ratio "$ul_tus" "$ul_nd")" ">=" 0.85)"
row "1 GiB resumable upload vs cat + sync (MB/s)" "$ul_tus" "$ul_cat" "$(ratio "$ul_tus" "$ul_cat")" "" ""
row "1 GiB resumable upload, body only, no sync (MB/s)" "$ul_tus_tool" "" "" "" ""

say "1 GiB download of the shared stored file, beside nginx with sendfile, curl, $rounds rounds"
# time_download URL: seconds of one download to /dev/null.
time_download() {
  local out code size t
  out="$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")" || die "curl $1 failed"
  read -r code size t <<<"$out"
  [ "$code" = 200 ] || die "$1 answered $code"
  [ "$size" = "$big_bytes" ] || die "$1 sent $size bytes, not $big_bytes"
  echo "$t"
}
echo "\$ curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' http://127.0.0.1:{$port,$ngx_port}$big_url" >&2
cat "$root$big_url" >/dev/null
nd_times=() ngx_times=()
for i in $(seq "$rounds"); do
  nd_times+=("$(time_download "http://127.0.0.1:$port$big_url")")
  ngx_times+=("$(time_download "http://127.0.0.1:$ngx_port$big_url")")
done
dl_nd="$(mb_per_s "$big_bytes" "$(min "${nd_times[@]}")")"
dl_ngx="$(mb_per_s "$big_bytes" "$(min "${ngx_times[@]}")")"
hwm_after_download="$(status_kib "$server_pid" VmHWM)"
echo "download: netdisk ${nd_times[*]} s, nginx ${ngx_times[*]} s; netdisk-server VmHWM $hwm_after_download KiB after"
row "1 GiB download of a shared file (curl, MB/s)" "$dl_nd" "$dl_ngx" "$(ratio "$dl_nd" "$dl_ngx")" ">= 0.95" \
  "$(verdict "$(ratio "$dl_nd" "$dl_ngx")" ">=" 0.95)"
rm -f "$root$big_url"

# ---- 4. second load of the page ------------------------------------------------------------------

say "first paint and the second load in Chromium"
paint_line=""
if [ -x "${CHROMIUM:-/usr/bin/chromium}" ] && command -v node >/dev/null; then
  if [ ! -d tests/browser/node_modules/playwright-core ]; then
    show bash -c "cd tests/browser && npm install --no-audit --no-fund --silent" || say "npm install failed"
  fi
  paint_line="$(show node bench/paint.mjs "http://127.0.0.1:$port/" "$tmp/files.txt")" || { say "the paint run failed"; paint_line=""; }
  echo "$paint_line"
else
  say "no Chromium or node: the paint figures are left out"
fi
# The same files by curl: each asked again with the validator it was given.
curl_304=0 curl_200=0 curl_other=0
if [ -s "$tmp/files.txt" ]; then
  echo "\$ curl -H 'If-None-Match: <its ETag>' for each /~ui/ and /~res/ file of the page" >&2
  while read -r url; do
    [ -n "$url" ] || continue
    etag="$(curl -s -D - -o /dev/null "$url" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')"
    code="$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$url")"
    case "$code" in 304) curl_304=$((curl_304 + 1)) ;; 200) curl_200=$((curl_200 + 1)) ;; *) curl_other=$((curl_other + 1)) ;; esac
  done <"$tmp/files.txt"
fi
if [ -n "$paint_line" ]; then
  row "reload in Chromium: /~ui/ files 304 / 200" "$(field "$paint_line" ui_304) / $(field "$paint_line" ui_200)" "" "" "printed" ""
  row "reload in Chromium: /~res/ files 304 / 200" "$(field "$paint_line" res_304) / $(field "$paint_line" res_200)" "" "" "printed" ""
  row "first paint / first contentful paint (ms)" \
    "$(field "$paint_line" first_paint_ms) / $(field "$paint_line" first_contentful_paint_ms)" "" "" "printed" ""
  row "first paint on the reload / contentful (ms)" \
    "$(field "$paint_line" reload_first_paint_ms) / $(field "$paint_line" reload_first_contentful_paint_ms)" "" "" "printed" ""
fi
row "curl with If-None-Match: 304 / 200 / other" "$curl_304 / $curl_200 / $curl_other" "" "" "printed" ""

# ---- 4b. the page on a slow link, the long list over the socket, compression's memory ---------------

say "the page on a slow link; the 5,012-row list over the socket with and without permessage-deflate"
delivery_out="$tmp/delivery.txt"
show bash bench/delivery.sh "$server_bin" "$load_bin" >"$delivery_out" || say "the delivery run failed"
cat "$delivery_out"
slow_line="$(grep '^slowlink ' "$delivery_out" || true)"
if [ -n "$slow_line" ]; then
  row "slow link: first list row, cold (ms)" "$(field "$slow_line" cold_first_row_ms)" "" "" "<= 1000" \
    "$(verdict "$(field "$slow_line" cold_first_row_ms)" "<=" 1000)"
  row "slow link: first list row, warm (ms), beside warm with no line's limits" "$(field "$slow_line" warm_first_row_ms)" \
    "$(field "$slow_line" unthrottled_warm_first_row_ms)" \
    "$(ratio "$(field "$slow_line" warm_first_row_ms)" "$(field "$slow_line" unthrottled_warm_first_row_ms)")" "<= 600" \
    "$(verdict "$(field "$slow_line" warm_first_row_ms)" "<=" 600)"
  row "slow link: requests cold / warm" "$(field "$slow_line" cold_requests) / $(field "$slow_line" warm_requests)" "" "" "printed" ""
  row "slow link: bytes cold / warm" "$(field "$slow_line" cold_bytes) / $(field "$slow_line" warm_bytes)" "" "" "printed" ""
fi
plain_list="$(grep '^list deflate=no' "$delivery_out" || true)"
deflated_list="$(grep '^list deflate=offered' "$delivery_out" || true)"
if [ -n "$plain_list" ] && [ -n "$deflated_list" ]; then
  row "5,012-row list over the socket: wire bytes deflated vs plain" "$(field "$deflated_list" wire_bytes)" \
    "$(field "$plain_list" wire_bytes)" "$(ratio "$(field "$deflated_list" wire_bytes)" "$(field "$plain_list" wire_bytes)")" "printed" ""
fi
idle_plain="$(grep '^idle deflate=no' "$delivery_out" || true)"
idle_deflated="$(grep '^idle deflate=offered' "$delivery_out" || true)"
if [ -n "$idle_plain" ] && [ -n "$idle_deflated" ]; then
  row "memory per open page with its socket, deflate vs none (KiB)" "$(field "$idle_deflated" per_page_kib)" \
    "$(field "$idle_plain" per_page_kib)" "$(ratio "$(field "$idle_deflated" per_page_kib)" "$(field "$idle_plain" per_page_kib)")" "printed" ""
fi

# ---- 5. ten thousand open pages ticking --------------------------------------------------------

# The idle sessions of the memory figure go after two minutes unspoken; the pages need their room.
idle_left=$((idle_done + ${IDLE_WAIT:-125} - $(date +%s)))
if [ "$idle_left" -gt 0 ]; then
  say "waiting $idle_left s for the idle sessions to expire"
  sleep "$idle_left"
fi
say "$tick_sessions open pages, each clock ticking once a second over its socket, for $tick_seconds s"
tick_line=""
rss_before_ticks="$(status_kib "$server_pid" VmRSS)"
if tick_line="$(show "${pin_load[@]}" timeout $((tick_seconds + 300)) "$load_bin" ticks --port "$port" --sessions "$tick_sessions" \
  --seconds "$tick_seconds" --interval-ms 1000 --threads "$load_threads" --setup-parallel 32 --server-pid "$server_pid")"; then
  echo "$tick_line"
else
  echo "$tick_line"
  say "the ticks run failed (see above)"
fi
# The peer: the same frames, one a second on as many connections, to the bare echo server.
say "$tick_sessions connections to the bare echo server, one frame a second each, for $tick_seconds s"
echo_tick_cpu=""
if echo_tick_line="$(show "${pin_load[@]}" timeout $((tick_seconds + 300)) "$load_bin" ticks --echo --port "$echo_port" \
  --sessions "$tick_sessions" --seconds "$tick_seconds" --interval-ms 1000 --threads "$load_threads" --setup-parallel 32 \
  --server-pid "$echo_pid")"; then
  echo "$echo_tick_line"
  echo_tick_cpu="$(awk -v c="$(field "$echo_tick_line" server_cpu_s)" -v s="$tick_seconds" 'BEGIN { printf "%.1f", 100 * c / s }')"
else
  say "the echo ticks run failed (see above)"
fi
if [ -n "$tick_line" ]; then
  sent="$(field "$tick_line" sent)"; answered="$(field "$tick_line" answered)"
  tick_cpu="$(awk -v c="$(field "$tick_line" server_cpu_s)" -v s="$tick_seconds" 'BEGIN { printf "%.1f", 100 * c / s }')"
  tick_rss="$(awk -v k="$(field "$tick_line" server_rss_kib)" 'BEGIN { printf "%.1f", k / 1024 }')"
  row "$tick_sessions pages ticking: ticks sent / answered" "$sent / $answered" "" "" "all answered" \
    "$(verdict "$answered" "==" "$sent")"
  # A tick due while the one before is unanswered waits (one at most), as the browser's clock does.
  row "$tick_sessions pages ticking: ticks due / merged into a waiting one" \
    "$(field "$tick_line" due) / $(field "$tick_line" merged)" "" "" "" ""
  row "$tick_sessions pages ticking: latency p50 / p90 (ms)" "$(field "$tick_line" p50_ms) / $(field "$tick_line" p90_ms)" "" "" "" ""
  row "$tick_sessions pages ticking: latency p99 / max (ms)" "$(field "$tick_line" p99_ms) / $(field "$tick_line" max_ms)" "" "" \
    "p99 <= 50" "$(verdict "$(field "$tick_line" p99_ms)" "<=" 50)"
  row "$tick_sessions pages ticking: server CPU (% of one core) vs bare echo" "$tick_cpu" "$echo_tick_cpu" \
    "$(ratio "$tick_cpu" "$echo_tick_cpu")" "< 50" "$(verdict "$tick_cpu" "<" 50)"
  row "$tick_sessions pages ticking: server RSS (MiB), before them" "$tick_rss" \
    "$(awk -v k="$rss_before_ticks" 'BEGIN { printf "%.1f", k / 1024 }')" "" "" ""
else
  row "$tick_sessions pages ticking" "failed" "" "" "" ""
fi

# ---- several servers: haproxy in front, PostgreSQL behind ----------------------------------------

# cluster_run N: scripts/cluster.sh with N servers on a PostgreSQL of its own; the socket events
# through the front, and for one server also straight to it (the cost of the front). Prints the
# result lines as "front LINE" and "direct LINE".
cluster_run() {
  local n="$1" croot="$tmp/cluster$1" fport pgport cpid out line sport
  mkdir -p "$croot"; chmod 755 "$croot"  # PostgreSQL runs as its own user
  fport="$(free_port)"; pgport="$(free_port)"
  out="$tmp/cluster$n.out"
  echo "\$ scripts/cluster.sh --bin $server_bin --servers $n --port $fport --bind 127.0.0.1 --root $croot --pg-port $pgport" >&2
  bash "$here/scripts/cluster.sh" --bin "$server_bin" --servers "$n" --port "$fport" --bind 127.0.0.1 \
    --root "$croot" --pg-port "$pgport" >"$out" 2>&1 &
  cpid=$!
  pids+=("$cpid")
  for _ in $(seq 1200); do
    grep -q 'cluster ready on port' "$out" && break
    kill -0 "$cpid" 2>/dev/null || { say "the cluster of $n did not start: $(tail -n5 "$out")"; return 1; }
    sleep 0.1
  done
  grep -q 'cluster ready on port' "$out" || { say "the cluster of $n did not start in 120 s"; return 1; }
  line="$(show "${pin_load[@]}" timeout $((event_seconds + 120)) "$load_bin" events --port "$fport" --transport socket \
    --sessions "$event_sessions" --seconds "$event_seconds" --threads "$load_threads")" || line=""
  echo "front $line"
  if [ "$n" = 1 ]; then
    sport="$(awk '$1 == "s1" { print $3 }' "$croot/cluster/state")"
    line="$(show "${pin_load[@]}" timeout $((event_seconds + 120)) "$load_bin" events --port "$sport" --transport socket \
      --sessions "$event_sessions" --seconds "$event_seconds" --threads "$load_threads")" || line=""
    echo "direct $line"
  fi
  kill -TERM "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
}

if [ "${CLUSTER:-1}" = 1 ] && command -v haproxy >/dev/null && [ -x /usr/lib/postgresql/15/bin/postgres ]; then
  say "events over the socket: 1 and 2 servers behind haproxy on PostgreSQL"
  one="$(cluster_run 1)" || one=""
  two="$(cluster_run 2)" || two=""
  echo "$one"; echo "$two"
  sqlite_rate="$(field "$socket_line" per_second)"
  one_front="$(field "$(sed -n 's/^front //p' <<<"$one")" per_second)"
  one_direct="$(field "$(sed -n 's/^direct //p' <<<"$one")" per_second)"
  two_front="$(field "$(sed -n 's/^front //p' <<<"$two")" per_second)"
  row "cluster: 1 server on PostgreSQL behind haproxy vs 1 on SQLite (round trips/s)" "${one_front:-failed}" \
    "$sqlite_rate" "$(ratio "${one_front:-0}" "$sqlite_rate")" "" ""
  row "cluster: 2 servers on PostgreSQL behind haproxy vs 1 on SQLite (round trips/s)" "${two_front:-failed}" \
    "$sqlite_rate" "$(ratio "${two_front:-0}" "$sqlite_rate")" "" ""
  row "cost of the front: 1 server through haproxy vs the same server direct" "${one_front:-failed}" \
    "${one_direct:-failed}" "$(ratio "${one_front:-0}" "${one_direct:-0}")" "" ""
else
  row "cluster figures" "skipped (CLUSTER=0, or no haproxy or PostgreSQL 15)" "" "" "" ""
fi

# ---- summary ---------------------------------------------------------------------------------

echo
echo "other work on the machine: cores $busy_start% busy before the run, $(busy_pct)% after it; $(cpu_pressure); run took $(( $(date +%s) - run_started )) s"
echo "Summary ($cores cores: servers and their peers on $server_cpus, the load tool on $load_cpus; MB = 10^6 bytes; load tool threads $load_threads; nginx workers = cores, no access log;"
echo "netdisk-server writes its access log; peers measured in this run)"
printf '%-66s|%20s |%20s |%7s | %-14s %s\n' "figure" "ours" "peer" "ratio" "target" ""
for r in "${rows[@]}"; do echo "$r"; done

# ---- stored files in S3 (a table of their own) -------------------------------------------------

if [ "${S3:-1}" = 1 ] && command -v radosgw >/dev/null; then
  echo
  bash "$here/bench/s3.sh" "$server_bin" "$load_bin" || say "the S3 figures failed"
else
  echo "S3 figures skipped (S3=0, or no Ceph installed)"
fi
