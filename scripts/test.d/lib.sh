# What the shell suites share; sourced by them once they run inside their virtual display, never
# run itself (scripts/test runs the executable files of this folder only, and this one is not).
#
# A suite sets `work` (its temporary folder, removed at the end) and, where it starts the program,
# `log` (the output shown when a check failed) and `pid` (the program, killed at the end), then
# calls `trap finish EXIT`. A suite with more to stop defines `cleanup`, which `finish` calls first.

passed=0
failed=0
suite_name=$(basename "$0")

# The window suites drive the shell through the test build's driver module, found beside the
# executable under this name; the shipped program has none.
export MIRROWDALE_SHELL_DRIVER=mirrowdale-shell-driver.so

# check NAME COMMAND...: one "ok" or "not ok" line, counted.
check() {
  local name=$1; shift
  if "$@"; then
    echo "ok - $name"; passed=$((passed + 1))
  else
    echo "not ok - $name"; failed=$((failed + 1))
  fi
}

# Ends the suite: stops what it started, shows the program's output after a failure, removes the
# work folder, prints the counts and exits non-zero when a check failed.
finish() {
  declare -F cleanup >/dev/null && cleanup
  [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null
  if [ "$failed" -gt 0 ] && [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "--- application output"; grep -v '^\s*$' "$log" | tail -n 60
  fi
  rm -rf "$work"
  echo "$suite_name: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

# wait_for SECONDS COMMAND...: until the command succeeds, at most that long.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# A loopback port free at this moment, for the program or an add-on of this run, so that no
# suite needs a port another running copy of the program may hold.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A home, config, data, cache and runtime folder of the run's own under $1.
private_home() {
  export HOME="$1/home" XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data" XDG_CACHE_HOME="$1/cache"
  export XDG_RUNTIME_DIR="$1/runtime"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# json_field JSON PATH: the value at the Python subscript PATH ('["a"][0]'), as JSON.
json_field() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(json.dumps(eval("d"+sys.argv[2])))' "$1" "$2"; }

# The main window: the toplevel named Mirrowdale that is at least 800 pixels wide (the tray's
# fallback icon carries the name too).
window_id() {
  timeout 5 xwininfo -root -tree 2>/dev/null |
    awk '/"Mirrowdale": \(/ { if (match($0, /[0-9]+x[0-9]+\+/)) { split(substr($0, RSTART, RLENGTH - 1), d, "x"); if (d[1] >= 800) { print $1; exit } } }'
}
# window_field ID FIELD: one field of xwininfo's answer. xwininfo without a window id waits for a
# click, so an empty id answers nothing at once.
window_field() { [ -n "$1" ] || return 0; timeout 5 xwininfo -id "$1" 2>/dev/null | awk -F': *' -v f="$2" '$1 ~ f {print $2}'; }
