#!/usr/bin/env bash
# Process start to the gallery's first page drawn in the window, on a library of solid-colour
# pictures, under a virtual display with its own session bus. A screen reader of our own (X11
# through ctypes, numpy) grabs the screen about every 50 ms from the moment it starts the
# program (more often, it takes the CPU and the X server from the program it measures), and the
# page counts as drawn when every picture's colour covers a tile's worth of pixels. The same run
# records when /health first answers and when the main window is mapped. Under Xvfb the webview
# composites with Mesa's software renderer, whose shader cache starts empty with each fresh cache
# folder: that is most of the time between the page having its tiles decoded and the screen
# showing them.
# The library is made and scanned once (thumbnails included); every run starts on a fresh copy
# of it with fresh home, config and cache folders. Given several executables (a build before
# and after a change), the runs alternate between them in one session. Prints every run and the
# medians of each executable.
#
#   bench/gallery_startup.sh [runs] [executable...]     (5 runs; build/release, else build/dev)
#   MIRROWDALE_BENCH_WARM=1 bench/gallery_startup.sh   later starts: the caches of an earlier one
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
if [ "${MIRROWDALE_BENCH_INNER:-}" != 1 ]; then
  bins=("${@:2}")
  if [ ${#bins[@]} -eq 0 ]; then
    for candidate in "$root/build/release/mirrowdale" "$root/build/dev/mirrowdale" "$root/build/test/mirrowdale"; do
      [ -x "$candidate" ] && { bins=("$candidate"); break; }
    done
  fi
  [ ${#bins[@]} -gt 0 ] || { echo "gallery_startup: no mirrowdale executable built" >&2; exit 1; }
  for bin in "${bins[@]}"; do
    [ -x "$bin" ] || { echo "gallery_startup: $bin is not an executable" >&2; exit 1; }
  done
  for tool in xvfb-run dbus-run-session ffmpeg /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "gallery_startup: $tool is missing" >&2; exit 1; }
  done
  export MIRROWDALE_BENCH_INNER=1 MIRROWDALE_BIN=$(printf '%s\n' "${bins[@]}")
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "${BASH_SOURCE[0]}" "$runs"
fi

export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
unset MIRROWDALE_TASK_QUEUE_WORKERS MIRROWDALE_DISABLE_SINGLE_INSTANCE MIRROWDALE_SHELL_SELF_TEST
work=$(mktemp -d "${TMPDIR:-/tmp}/mirrowdale-gallery-bench-XXXXXX")
# MIRROWDALE_BENCH_KEEP=1 keeps the folder (the prepared library under library-template).
[ "${MIRROWDALE_BENCH_KEEP:-}" = 1 ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
# Saturated colours far from the interface's own dark greys; one picture each.
colours=(c04020 2040c0 20c040 e0c020 c020c0 20c0c0 f08080 80f080 8080f0 f0a000 a000f0 00a0f0)
mkdir -p "$work/photos"
for c in "${colours[@]}"; do
  ffmpeg -v error -f lavfi -i "color=c=0x$c:s=320x240" -frames:v 1 -y "$work/photos/$c.png" || exit 1
done

/usr/bin/python3 - "$MIRROWDALE_BIN" "$work" "$runs" "${colours[@]}" <<'PY'
import ctypes, json, os, shutil, signal, socket, statistics, subprocess, sys, time, urllib.request
import numpy as np

binaries, work, runs, colours = sys.argv[1].split("\n"), sys.argv[2], int(sys.argv[3]), sys.argv[4:]
targets = np.array([[int(c[i:i + 2], 16) for i in (0, 2, 4)] for c in colours], dtype=np.int16)
FUZZ, ENOUGH = 16, 2000  # per channel; pixels of a colour that make a drawn tile

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def env_for(base, port):
    env = dict(os.environ)
    for name in ("home", "config", "data", "cache", "runtime"):
        os.makedirs(f"{base}/{name}", exist_ok=True)
    os.chmod(f"{base}/runtime", 0o700)
    env.update(HOME=f"{base}/home", XDG_CONFIG_HOME=f"{base}/config", XDG_DATA_HOME=f"{base}/data",
               XDG_CACHE_HOME=f"{base}/cache", XDG_RUNTIME_DIR=f"{base}/runtime",
               MIRROWDALE_PORTABLE_DATA=f"{base}/library", MIRROWDALE_PORT=str(port))
    return env

def get(port, path, timeout=2.0):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.status, r.read()

def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            s.settimeout(0.5)
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill(); proc.wait()

def until(deadline_s, fn, pause=0.1):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if fn():
            return True
        time.sleep(pause)
    return False

# The library, made once: the folder added through the API and scanned with its thumbnails.
template = f"{work}/template"
port = free_port()
log = open(f"{work}/prepare.log", "wb")
proc = subprocess.Popen([binaries[0]], env=env_for(template, port), stdout=log, stderr=subprocess.STDOUT)
ok = until(60, lambda: healthy(port))
if ok:
    body = json.dumps({"path": f"{work}/photos", "auto_tag": False}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/directories", data=body,
                                 headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(req, timeout=30).read()
    def scanned():
        try:
            items = json.loads(get(port, "/api/images?per_page=100")[1]).get("images", [])
            return len(items) >= len(colours) and all(get(port, i["thumbnail_url"])[0] == 200 for i in items)
        except Exception:
            return False
    ok = until(120, scanned, 0.5)
stop(proc)
if not ok:
    sys.stderr.write("gallery_startup: the library could not be prepared\n"); sys.exit(1)
shutil.copytree(f"{template}/library", f"{work}/library-template")

# The screen, read directly: XGetImage of the root window as 32-bit BGRX.
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
x.XFree.argtypes = [ctypes.c_void_p]
class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]
display = x.XOpenDisplay(None)
root_window = x.XDefaultRootWindow(display)
W, H = 1920, 1080

def screen():
    ptr = x.XGetImage(display, root_window, 0, 0, W, H, 0xFFFFFFFF, 2)
    if not ptr:
        return None
    img = XImage.from_address(ptr)
    raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    x.XFree(ctypes.c_void_p(img.data)); x.XFree(ctypes.c_void_p(ptr))
    return np.frombuffer(raw, dtype=np.uint8).reshape(H, img.bytes_per_line // 4, 4)[:, :W, 2::-1]

# For each channel value, the colours (one bit each) it lies within FUZZ of: a pixel's colours are
# then three lookups and two ANDs, which keeps a look at the screen within a few milliseconds (one
# pass per colour over the pixels took ~100 ms, and so the screen was seen far less often).
near = np.zeros((3, 256), dtype=np.uint16)
for bit, t in enumerate(targets):
    for channel in range(3):
        near[channel, max(0, t[channel] - FUZZ):min(255, t[channel] + FUZZ) + 1] |= 1 << bit

def colour_counts(px):
    px = px[::2, ::2]  # a quarter of the pixels is looked at
    hits = near[0][px[..., 0]] & near[1][px[..., 1]] & near[2][px[..., 2]]
    return [int(np.count_nonzero(hits & (1 << bit))) * 4 for bit in range(len(targets))]

def drawn():
    px = screen()
    return px is not None and all(n >= ENOUGH for n in colour_counts(px))

def keep_screenshot(name):
    # MIRROWDALE_BENCH_SHOTS: a folder that gets the screen at the end of each run.
    folder = os.environ.get("MIRROWDALE_BENCH_SHOTS")
    px = screen()
    if not folder or px is None:
        return
    from PIL import Image
    os.makedirs(folder, exist_ok=True)
    Image.fromarray(np.ascontiguousarray(px)).save(f"{folder}/{name}.png")
    print(f"  {name}: colour pixels {colour_counts(px)}")

def mapped(pid):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"Mirrowdale": (' in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info and "Width: 1280" in info:
                return True
    return False

if drawn():
    sys.stderr.write("gallery_startup: the colours show before the program runs\n"); sys.exit(1)
# Warm starts: each executable is started once first in an account of its own and the runs start
# from a copy of what that left in the home, config, data and cache folders (Mesa's shader cache,
# WebKit's caches, the window's state), as every start after a user's first one does.
warm = os.environ.get("MIRROWDALE_BENCH_WARM") == "1"
if warm:
    for which, binary in enumerate(binaries):
        account = f"{work}/warm-{which}"
        os.makedirs(account)
        shutil.copytree(f"{work}/library-template", f"{account}/library")
        port = free_port()
        proc = subprocess.Popen([binary], env=env_for(account, port), stdout=subprocess.DEVNULL,
                                stderr=subprocess.STDOUT)
        until(60, drawn, 0.1)
        time.sleep(1)
        stop(proc)
        shutil.rmtree(f"{account}/library")
        until(10, lambda: not drawn(), 0.1)
rows = {b: [] for b in binaries}
for run in range(1, runs + 1):
  for which, binary in enumerate(binaries):
    base = f"{work}/run{run}-{which}"
    if warm:
        shutil.copytree(f"{work}/warm-{which}", base, symlinks=True)
    else:
        os.makedirs(base)
    shutil.copytree(f"{work}/library-template", f"{base}/library")
    port = free_port()
    env = env_for(base, port)
    log = open(f"{base}/app.log", "wb")
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    health = window = gallery = None
    deadline = start + 60
    while time.monotonic() < deadline and gallery is None and proc.poll() is None:
        now = time.monotonic()
        if health is None and healthy(port):
            health = now - start
        if window is None and mapped(proc.pid):
            window = time.monotonic() - start
        if drawn():
            gallery = time.monotonic() - start
        time.sleep(0.05)
    keep_screenshot(f"run{run}-{which}")
    stop(proc)
    ms = lambda v: "?" if v is None else f"{v * 1000:.0f}"
    print(f"run {run} {binary}: /health {ms(health)} ms, window mapped {ms(window)} ms, gallery drawn {ms(gallery)} ms",
          flush=True)
    if gallery is None:
        sys.stdout.write(open(f"{base}/app.log", errors="replace").read()[-3000:])
    rows[binary].append((health, window, gallery))
    shutil.rmtree(base, ignore_errors=True)

def med(binary, i):
    vals = [r[i] for r in rows[binary] if r[i] is not None]
    return f"{statistics.median(vals) * 1000:.0f}" if vals else "?"
for binary in binaries:
    print(f"median {binary}: /health {med(binary, 0)} ms, window mapped {med(binary, 1)} ms, "
          f"gallery drawn {med(binary, 2)} ms over {runs} run(s)")
sys.exit(0 if all(r[2] is not None for b in binaries for r in rows[b]) else 1)
PY
