#!/usr/bin/env bash
# Start-up time of the desktop application: from the process start to the main window being
# mapped, under a virtual display with its own session bus, each run with a fresh data folder.
# Prints every run and the median.
#
#   bench/startup_time.sh [runs] [executable]     (5 runs; build/release, else build/dev)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
if [ "${MIRROWDALE_BENCH_INNER:-}" != 1 ]; then
  bin=${2:-}
  for candidate in "$root/build/release/mirrowdale" "$root/build/dev/mirrowdale" "$root/build/test/mirrowdale"; do
    [ -n "$bin" ] && break
    [ -x "$candidate" ] && bin=$candidate
  done
  [ -x "$bin" ] || { echo "startup_time: no mirrowdale executable built" >&2; exit 1; }
  export MIRROWDALE_BENCH_INNER=1 MIRROWDALE_BIN=$bin
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "${BASH_SOURCE[0]}" "$runs"
fi

export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
unset MIRROWDALE_TASK_QUEUE_WORKERS
mapped() {
  timeout 5 xwininfo -root -tree 2>/dev/null | awk '/"Mirrowdale": \(/ { if (match($0, /[0-9]+x[0-9]+\+/)) { split(substr($0, RSTART, RLENGTH - 1), d, "x"); if (d[1] >= 800) { print $1; exit } } }' |
    while read -r id; do timeout 5 xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo yes; done | grep -q yes
}

echo "executable: $MIRROWDALE_BIN"
times=()
for i in $(seq 1 "$runs"); do
  work=$(mktemp -d "${TMPDIR:-/tmp}/mirrowdale-bench-XXXXXX")
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/library"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  start=$(date +%s%N)
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    MIRROWDALE_PORTABLE_DATA="$work/library" MIRROWDALE_PORT=$port "$MIRROWDALE_BIN" >"$work/app.log" 2>&1 &
  pid=$!
  deadline=$((SECONDS + 60))
  until mapped; do
    [ $SECONDS -ge $deadline ] && { echo "run $i: the window did not appear" >&2; break; }
    sleep 0.01
  done
  end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  times+=("$ms")
  echo "run $i: ${ms} ms"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$work" 2>/dev/null
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2) }')
echo "median: ${median} ms over $runs run(s)"
