#!/usr/bin/env bash
# How pages, files and the event socket travel: run by bench/run.sh, or alone.
#   bash bench/delivery.sh SERVER_BIN LOAD_BIN
# SERVER_CPUS=0,1 runs the server on those cores only (taskset), the browser and load tool not.
# Prints result lines (key=value) on standard output and every command it runs on standard error:
#   slowlink ...   the page in Chromium on 1.6 Mbit/s down, 750 kbit/s up, 150 ms (bench/slowlink.mjs),
#                  cold and warm, on a disk with 20 shared documents;
#   list ...       the 5,012-row document list answered again over the socket, without and with
#                  permessage-deflate offered (load list): its size and the bytes on the wire;
#   idle ...       the server's memory per open page with its socket (IDLE_PAGES pages, each
#                  answered once, then idle), without and with permessage-deflate, each on a
#                  fresh server.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
server_bin="$1" load_bin="$2"
idle_pages="${IDLE_PAGES:-1000}"
tmp="$(mktemp -d /tmp/netdisk-delivery.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

show() { echo "\$ $*" >&2; "$@"; }

# disk NAME ROWS: a program folder with ROWS shared documents (stored files and rows) and the
# player's folder beside the server, as a deployment has it (every page loads its script).
disk() {
  local root="$tmp/$1" rows="$2"
  mkdir -p "$root/files/doc" "$root/audiojs"
  if [ -d "$(dirname "$server_bin")/audiojs" ]; then cp -r "$(dirname "$server_bin")/audiojs/." "$root/audiojs/"; fi
  "$server_bin" --init-db --database "$root/db.mdb" >/dev/null
  local i name
  for i in $(seq 1 "$rows"); do
    printf -v name '2026121709%07d.txt' "$i"
    printf 'document %d\n' "$i" >"$root/files/doc/$name"
  done
  echo "\$ sqlite3 $root/db.mdb 'insert $rows shared documents'" >&2
  sqlite3 "$root/db.mdb" "with recursive n(i) as (select 1 union all select i + 1 from n where i < $rows)
    insert into tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner)
    select '季度报告 第' || i || '号（终稿）.txt', '2026121709' || printf('%07d', i) || '.txt', '',
           '20', printf('2026-12-17 09:%02d:%02d', (i / 60) % 60, i % 60), 'doc', 1, 'alice' from n"
}

# serve NAME: starts the server on that disk; sets port and pid. All the pages come from one
# address, so that address may keep them all.
serve() {
  local root="$tmp/$1" out="$tmp/$1.out"
  local args=(--port 0 --root "$root" --database "$root/db.mdb" --sessions-per-address $((idle_pages + 100)))
  local pin=()
  [ -n "${SERVER_CPUS:-}" ] && pin=(taskset -c "$SERVER_CPUS")
  echo "\$ ${pin[*]} $server_bin ${args[*]}" >&2
  "${pin[@]}" "$server_bin" "${args[@]}" >"$out" 2>"$tmp/$1.err" &
  pid=$!
  pids+=("$pid")
  port=""
  for _ in $(seq 300); do
    port="$(sed -n 's/^listening on port \([0-9][0-9]*\).*/\1/p' "$out" | head -n1)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "delivery: the server did not start: $(tail -n3 "$tmp/$1.err")" >&2; exit 1; }
}

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

disk small 20
serve small
if [ -x "${CHROMIUM:-/usr/bin/chromium}" ] && [ -d "$here/tests/browser/node_modules/playwright-core" ]; then
  show node "$here/bench/slowlink.mjs" "http://127.0.0.1:$port/" || echo "delivery: the slow-link run failed" >&2
else
  echo "delivery: no Chromium or playwright-core: the slow-link figures are left out" >&2
fi
stop "$pid"

disk big 5012
serve big
show "$load_bin" list --port "$port"
show "$load_bin" list --port "$port" --deflate
stop "$pid"

for deflate in no offered; do
  flag=""; [ "$deflate" = offered ] && flag="--deflate"
  serve small
  # Warm the allocator with a few pages first.
  "$load_bin" ticks --port "$port" --sessions 20 --seconds 2 --interval-ms 1000 $flag >/dev/null 2>&1 || true
  before="$(rss "$pid")"
  line="$(show "$load_bin" ticks --port "$port" --sessions "$idle_pages" --seconds 12 --interval-ms 10000 \
    --setup-parallel 32 --server-pid "$pid" $flag)"
  after="$(sed -n 's/.*server_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")"
  echo "idle deflate=$deflate pages=$idle_pages rss_before_kib=$before rss_open_kib=$after per_page_kib=$(awk -v a="$before" -v b="$after" -v n="$idle_pages" 'BEGIN { printf "%.1f", (b - a) / n }')"
  stop "$pid"
done
