#!/usr/bin/env bash
# Process start to the first answer of /health, beside nginx from its start to its first answer:
# the desktop application under a virtual display with its own session bus and a fresh data
# folder each run, and nginx with a config of its own in a temporary folder (127.0.0.1 only).
# Runs alternate; prints every run, the medians and their ratio (ours / nginx).
#
#   bench/health_startup.sh [runs] [executable]     (5 runs; build/release, else build/dev)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
if [ "${MIRROWDALE_BENCH_INNER:-}" != 1 ]; then
  bin=${2:-}
  for candidate in "$root/build/release/mirrowdale" "$root/build/dev/mirrowdale"; do
    [ -n "$bin" ] && break
    [ -x "$candidate" ] && bin=$candidate
  done
  [ -x "$bin" ] || { echo "health_startup: no mirrowdale executable built" >&2; exit 1; }
  export MIRROWDALE_BENCH_INNER=1 MIRROWDALE_BIN=$bin
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "${BASH_SOURCE[0]}" "$runs"
fi

export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Milliseconds from `start` (ns) until http://127.0.0.1:$1/health answers 200; empty after 30 s.
until_healthy() {
  local port=$1 start=$2 deadline=$((SECONDS + 30))
  until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/health")" = 200 ]; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.005
  done
  echo $((($(date +%s%N) - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

echo "executable: $MIRROWDALE_BIN"
ours=() theirs=()
for i in $(seq 1 "$runs"); do
  work=$(mktemp -d "${TMPDIR:-/tmp}/mirrowdale-bench-XXXXXX")
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/library" "$work/nginx/logs"
  port=$(free_port)
  start=$(date +%s%N)
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    MIRROWDALE_PORTABLE_DATA="$work/library" MIRROWDALE_PORT=$port "$MIRROWDALE_BIN" >"$work/app.log" 2>&1 &
  pid=$!
  ms=$(until_healthy "$port" "$start") || { echo "run $i: /health did not answer" >&2; ms=; }
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null

  nport=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process on; worker_processes 1; user root root; pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nport;
    location = /health { default_type application/json; return 200 '{"status":"healthy"}'; } } }
CONF
  start=$(date +%s%N)
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
  npid=$!
  nms=$(until_healthy "$nport" "$start") || { echo "run $i: nginx did not answer" >&2; nms=; }
  kill -QUIT "$npid" 2>/dev/null
  wait "$npid" 2>/dev/null
  echo "run $i: mirrowdale ${ms:-?} ms, nginx ${nms:-?} ms"
  [ -n "$ms" ] && ours+=("$ms")
  [ -n "$nms" ] && theirs+=("$nms")
  rm -rf "$work" 2>/dev/null
done
[ ${#ours[@]} -gt 0 ] && [ ${#theirs[@]} -gt 0 ] || exit 1
m=$(median "${ours[@]}") n=$(median "${theirs[@]}")
echo "median: mirrowdale ${m} ms, nginx ${n} ms, ratio mirrowdale / nginx $(awk -v a="$m" -v b="$n" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')"
