#!/usr/bin/env bash
# First run of a fresh clone: what scripts/run does before the window opens, in a new clone of
# this repository's HEAD with no node_modules, no frontend/dist and no build folder, the compiler
# cache off (a new machine has none). Prints the wall and CPU time (user + system of the step and
# its children) of the package check and of the rest of scripts/run (web interface, configure,
# compile, link), their total, and the total's ratio to the goal (12 minutes on 2 cores, 5 minutes
# on 8 or more; linear between).
#
#   bench/first_run.sh [runs]               (1 run: a cold build takes minutes)
#   FIRST_RUN_CPUS=2,3 bench/first_run.sh   pins every step to those cores (taskset) and builds
#                                           with as many jobs as cores are given
#                                           (CMAKE_BUILD_PARALLEL_LEVEL, if set, wins)
#   FIRST_RUN_CCACHE=1                      keeps the compiler cache on
#   FIRST_RUN_KEEP=1                        keeps each run's clone and build folder
# The packages are taken as installed: the package step is the check that finds nothing missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-1}
pin=()
cpus=$(nproc)
if [ -n "${FIRST_RUN_CPUS:-}" ]; then
  pin=(taskset -c "$FIRST_RUN_CPUS")
  cpus=$("${pin[@]}" nproc)
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$cpus}
[ "${FIRST_RUN_CCACHE:-}" = 1 ] || export CCACHE_DISABLE=1
goal=$(awk -v c="$cpus" 'BEGIN { if (c <= 2) g = 720; else if (c >= 8) g = 300; else g = 720 - (c - 2) * 70; print g }')

# Runs "$@" (pinned) and appends "name wall user+sys" to $phases.
phase() {
  local name=$1 out
  shift
  out=$(mktemp)
  /usr/bin/time -f '%e %U %S' -o "$out" "${pin[@]}" "$@"
  awk -v n="$name" '{ printf "%s %.1f %.1f\n", n, $1, $2 + $3 }' "$out" >>"$phases"
  rm -f "$out"
}

cache=on
[ -z "${CCACHE_DISABLE:-}" ] || cache=off
echo "cores: $cpus${FIRST_RUN_CPUS:+ (pinned to $FIRST_RUN_CPUS)}, jobs: $CMAKE_BUILD_PARALLEL_LEVEL, compiler cache: $cache, HEAD $(git -C "$root" rev-parse --short HEAD)"
totals=()
for i in $(seq 1 "$runs"); do
  work=$(mktemp -d "${TMPDIR:-/tmp}/mirrowdale-first-run-XXXXXX")
  phases="$work/phases"
  git clone -q "$root" "$work/src"
  src="$work/src"
  phase packages "$src/scripts/install-packages" run
  # scripts/run itself, stopped once built (it checks the packages again: a fraction of a second).
  MIRROWDALE_BUILD_ONLY=1 phase run "$src/scripts/run" >"$work/run.log" 2>&1 || { tail -n 30 "$work/run.log"; exit 1; }
  echo "run $i:"
  awk '{ printf "  %-9s %7.1f s wall %8.1f s CPU\n", $1, $2, $3; w += $2; c += $3 }
    END { printf "  %-9s %7.1f s wall %8.1f s CPU\n", "total", w, c
          printf "  (on 2 idle cores no less than %.1f s: the CPU time over two)\n", c / 2 }' "$phases"
  totals+=("$(awk '{ w += $2 } END { printf "%.1f", w }' "$phases")")
  # The slowest build steps, for whoever wants to cut them.
  echo "  slowest steps:"
  awk -F'\t' '!/^#/ { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$src/build/release/.ninja_log" | sort -rn | head -n 5 |
    sed 's/^/  /'
  if [ -n "${FIRST_RUN_KEEP:-}" ]; then echo "  kept: $work"; else rm -rf "$work"; fi
done
median=$(printf '%s\n' "${totals[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
awk -v m="$median" -v g="$goal" -v n="$runs" 'BEGIN { printf "median: %.1f s over %d run(s); goal %d s; ratio %.2f\n", m, n, g, m / g }'
