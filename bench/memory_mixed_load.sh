#!/usr/bin/env bash
# The desktop application's resident size under a mixed load (bench/memory_mixed_load.cpp), under
# a virtual display with its own session bus, everything pinned to one CPU list.
#
#   bench/memory_mixed_load.sh <library folder> [minutes] [clients] [idle seconds] [sample seconds]
#
# $MIRROWDALE_BENCH_BUILD: the build folder (build/rel, else build/release); $MIRROWDALE_BENCH_CPUS:
# the CPU list for the program and the load (taskset; none when unset); $MIRROWDALE_BENCH_HEAPTRACK:
# a file name prefix to record the program's heap with heaptrack (heaptrack_print reads the
# recording afterwards); $MIRROWDALE_BENCH_EXE: another executable to measure (a copy of an earlier
# build), in place of the build folder's mirrowdale.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || { sed -n 5p "${BASH_SOURCE[0]}" >&2; exit 2; }
build=${MIRROWDALE_BENCH_BUILD:-}
for candidate in "$root/build/rel" "$root/build/release"; do
  [ -n "$build" ] && break
  [ -x "$candidate/bench/bench_memory_mixed_load" ] && build=$candidate
done
driver=$build/bench/bench_memory_mixed_load
[ -x "$driver" ] || { echo "memory_mixed_load: no $driver (build the bench_memory_mixed_load and mirrowdale targets)" >&2; exit 1; }
exe=${MIRROWDALE_BENCH_EXE:-$build/mirrowdale}
[ -x "$exe" ] || { echo "memory_mixed_load: no $exe" >&2; exit 1; }
pin=()
[ -n "${MIRROWDALE_BENCH_CPUS:-}" ] && pin=(taskset -c "$MIRROWDALE_BENCH_CPUS")
if [ -n "${MIRROWDALE_BENCH_HEAPTRACK:-}" ]; then
  export MIRROWDALE_BENCH_LAUNCHER="heaptrack -o $MIRROWDALE_BENCH_HEAPTRACK"
fi
export NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0
exec "${pin[@]}" xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$driver" "$1" "$exe" "${@:2}"
