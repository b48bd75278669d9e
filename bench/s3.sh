#!/usr/bin/env bash
# Stored files in an S3 bucket, through the application beside the gateway itself, in one run:
# a 1 GiB upload through the application (a user registered and signed in through its dialogs,
# until "已成功上传") beside a signed PUT of the same bytes straight to the gateway, and the 1 GiB
# download of the shared stored file through the application beside a signed GET of the same
# object (both with curl); the server's peak memory during each above its resting size.
#
#   bash bench/s3.sh [SERVER_BIN LOAD_BIN]
#
# bench/run.sh runs it with its own Release build; alone it builds build-bench. It starts a
# scratch Ceph (scripts/ceph-scratch.sh) and a server on a SQLite database of its own in a
# temporary folder, prints every command it runs (the secret key as ***), and stops what it
# started. Environment: BIG_MIB (default 1024), ROUNDS (best of, default 3), SERVER_CPUS (the
# server alone held to these CPUs with taskset, e.g. 0,1; the gateway and the peers are not).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

big_mib="${BIG_MIB:-1024}"
big_bytes=$((big_mib * 1024 * 1024))
rounds="${ROUNDS:-3}"

say() { echo "bench-s3: $*" >&2; }
die() {
  echo "bench-s3: error: $*" >&2
  [ ! -s "${tmp:-/nonexistent}/server.err" ] || { echo "bench-s3: the server's errors:" >&2; tail -n 5 "$tmp/server.err" >&2; }
  exit 1
}
masked() { sed 's|\(s3s\{0,1\}://[^:/@]*:\)[^@]*@|\1***@|g' <<<"$*"; }
show() { echo "\$ $(masked "$*")" >&2; "$@"; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mb_per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
min() { printf '%s\n' "$@" | sort -g | head -n1; }
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
mib_above() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 1024 }'; }
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  die "no free port"
}

server_bin="${1:-}"
load_bin="${2:-}"
if [ -z "$server_bin" ]; then
  say "building the Release build in build-bench"
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNETDISK_TESTS=ON >/dev/null
  cmake --build build-bench -j2 --target netdisk-server load >/dev/null
  server_bin="$here/build-bench/netdisk-server"
  load_bin="$here/build-bench/load"
fi

tmp="$(mktemp -d /tmp/netdisk-bench-s3.XXXXXX)"
server_pid=""
cleanup() {
  local rc=$?
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  bash "$here/scripts/ceph-scratch.sh" stop "$tmp/ceph" >/dev/null 2>&1 || true
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

gw_port="$(free_port)"
say "starting a scratch Ceph"
uri="$(show bash "$here/scripts/ceph-scratch.sh" start "$tmp/ceph" "$gw_port")" || die "the scratch Ceph did not start"
bucket="${uri##*/}"
# signed METHOD KEY [curl options...]: a request straight to the gateway, the key on stdin.
signed() {
  local method="$1" key="$2"; shift 2
  printf 'user = "%s"\n' "$(cat "$tmp/ceph/keys")" |
    curl -sS -K - --aws-sigv4 "aws:amz:us-east-1:s3" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
      -X "$method" "http://127.0.0.1:$gw_port/$bucket/$key" "$@"
}
echo "\$ curl -K <(user = ACCESS:***) --aws-sigv4 aws:amz:us-east-1:s3 -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' http://127.0.0.1:$gw_port/$bucket/KEY ..." >&2

big="$tmp/big.bin"
say "making a $big_mib MiB file"
(openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:netdisk-bench -in /dev/zero 2>/dev/null || true) |
  head -c "$big_bytes" >"$big"
[ "$(stat -c %s "$big")" = "$big_bytes" ] || die "could not make $big"

root="$tmp/root"
mkdir -p "$root/temp"
show "$server_bin" --init-db --database "$root/db.mdb" >/dev/null
pin=()
[ -z "${SERVER_CPUS:-}" ] || pin=(taskset -c "$SERVER_CPUS")
echo "\$ $(masked "${pin[*]:-} $server_bin --port 0 --root $root --database $root/db.mdb --files $uri")" >&2
"${pin[@]}" "$server_bin" --port 0 --root "$root" --database "$root/db.mdb" --files "$uri" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
port=""
for _ in $(seq 300); do
  port="$(sed -n 's/^listening on port \([0-9][0-9]*\).*/\1/p' "$tmp/server.out" | head -n1)"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || die "the server exited: $(tail -n5 "$tmp/server.err")"
  sleep 0.1
done
[ -n "$port" ] || die "the server did not say its port"
say "netdisk-server (pid $server_pid) on port $port stores in $(masked "$uri")"

# Resting size once a first small upload went through (the pools and buffers are made).
head -c 65536 /dev/urandom >"$tmp/small.bin"
show timeout 300 "$load_bin" upload --port "$port" --file "$tmp/small.bin" --user warm --share >/dev/null
rest_kib="$(kib "$server_pid" VmRSS)"

say "1 GiB upload through the application into S3, beside a signed PUT, $rounds rounds"
cat "$big" >/dev/null
app_up=() direct_up=() big_url="" peak_up_kib=0
for i in $(seq "$rounds"); do
  # The peak counts from the first byte: signing in (its password hashes) comes before.
  ready="$tmp/ready"
  echo "\$ $load_bin upload --port $port --file $big --user s3bench$i --share --ready-file $ready" >&2
  timeout 900 "$load_bin" upload --port "$port" --file "$big" --user "s3bench$i" --share --ready-file "$ready" >"$tmp/upload.out" &
  load_pid=$!
  for _ in $(seq 600); do [ -e "$ready" ] || ! kill -0 "$load_pid" 2>/dev/null || sleep 0.1; [ ! -e "$ready" ] || break; done
  [ -e "$ready" ] || die "the upload did not get as far as its first byte"
  echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM from here
  rm -f "$ready"
  wait "$load_pid" || die "the upload failed"
  round_kib="$(kib "$server_pid" VmHWM)"
  [ "$round_kib" -le "$peak_up_kib" ] || peak_up_kib="$round_kib"
  line="$(cat "$tmp/upload.out")"
  echo "$line"
  [ "$(field "$line" bytes)" = "$big_bytes" ] || die "the upload sent $(field "$line" bytes) bytes"
  big_url="$(field "$line" url)"
  app_up+=("$(field "$line" stored_s)")
  t="$(signed PUT direct.bin -T "$big" -o /dev/null -w '%{http_code} %{time_total}')"
  [ "${t%% *}" = 200 ] || die "the signed PUT answered ${t%% *}"
  direct_up+=("${t#* }")
done
key="${big_url#/files/}"
stored="$(signed HEAD "$key" -I -o /dev/null -w '%{http_code}')"
[ "$stored" = 200 ] || die "the uploaded file is not in the bucket as $key ($stored)"
[ ! -e "$root/files/$key" ] || die "the uploaded file landed in the server's folder"
echo "upload through the application (first byte to 已成功上传): ${app_up[*]} s; signed PUT: ${direct_up[*]} s"

say "1 GiB download of the shared stored file from S3 through the application, beside a signed GET, $rounds rounds"
rest_dl_kib="$(kib "$server_pid" VmRSS)"
echo 5 >"/proc/$server_pid/clear_refs"
app_dl=() direct_dl=()
check_get() {  # check_get "CODE SIZE TIME": prints TIME
  local code size t
  read -r code size t <<<"$1"
  [ "$code" = 200 ] || die "a download answered $code"
  [ "$size" = "$big_bytes" ] || die "a download brought $size bytes"
  echo "$t"
}
echo "\$ curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' http://127.0.0.1:$port$big_url" >&2
for i in $(seq "$rounds"); do
  app_dl+=("$(check_get "$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "http://127.0.0.1:$port$big_url")")")
  direct_dl+=("$(check_get "$(signed GET "$key" -o /dev/null -w '%{http_code} %{size_download} %{time_total}')")")
done
peak_dl_kib="$(kib "$server_pid" VmHWM)"
echo "download through the application: ${app_dl[*]} s; signed GET: ${direct_dl[*]} s"

up_app="$(mb_per_s "$big_bytes" "$(min "${app_up[@]}")")"
up_direct="$(mb_per_s "$big_bytes" "$(min "${direct_up[@]}")")"
dl_app="$(mb_per_s "$big_bytes" "$(min "${app_dl[@]}")")"
dl_direct="$(mb_per_s "$big_bytes" "$(min "${direct_dl[@]}")")"
echo
echo "S3 summary ($(nproc) cores; MB = 10^6 bytes; best of $rounds; peers measured in this run)"
printf '%-62s|%12s |%12s |%7s | %s\n' "figure" "ours" "peer" "ratio" "target"
printf '%-62s|%12s |%12s |%7s | %s\n' "1 GiB download from S3 through the server vs signed GET (MB/s)" "$dl_app" "$dl_direct" \
  "$(ratio "$dl_app" "$dl_direct")" ">= 0.9"
printf '%-62s|%12s |%12s |%7s | %s\n' "1 GiB upload into S3 through the application vs signed PUT (MB/s)" "$up_app" "$up_direct" \
  "$(ratio "$up_app" "$up_direct")" ">= 0.8"
printf '%-62s|%12s |%12s |%7s | %s\n' "server peak memory above rest during the uploads (MiB)" "$(mib_above "$peak_up_kib" "$rest_kib")" "" "" "< 64"
printf '%-62s|%12s |%12s |%7s | %s\n' "server peak memory above rest during the downloads (MiB)" "$(mib_above "$peak_dl_kib" "$rest_dl_kib")" "" "" "< 64"
