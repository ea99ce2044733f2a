"""The SVP Manager's captured filter graph: finding the bridge's private snapshot root, loading
and verifying a snapshot, the VapourSynth script that runs it on frames from standard input, and
probing what the graph outputs.  Shared with the interpolation script: the stdin frame source.

Every value written into a generated script goes in as a Python literal (numbers after a type
check, texts through repr), so no input can add code to the script."""

import base64
import hashlib
import hmac
import math
import os
import re
import shutil
import stat
import subprocess
import tempfile
from dataclasses import dataclass

MAX_MANAGER_GRAPH_BYTES = 8 * 1024 * 1024


class ManagerGraphUnavailable(Exception):
    pass


@dataclass
class CapturedManagerGraph:
    revision: int
    path: str
    sha256: str
    contents: bytes


def int_literal(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} must be an integer")
    return str(int(value))


def str_literal(value):
    return repr(str(value))


def script_header(width, height, fps_num, fps_den, num_frames, clip_name, extra_imports=()):
    """Imports, the frame constants and the stdin frame source, with the clip named `clip_name`."""
    width = int_literal(width, "width")
    height = int_literal(height, "height")
    fps_num = int_literal(fps_num, "fps_num")
    fps_den = int_literal(fps_den, "fps_den")
    num_frames = int_literal(num_frames, "num_frames")
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", clip_name):
        raise ValueError("clip name must be an identifier")
    imports = "".join(f"import {name}\n" for name in ("ctypes", "sys", *extra_imports))
    return f"""{imports}import vapoursynth as vs

core = vs.core

WIDTH = {width}
HEIGHT = {height}
FPS_NUM = {fps_num}
FPS_DEN = {fps_den}
NUM_FRAMES = {num_frames}
FRAME_SIZE = WIDTH * HEIGHT * 3 // 2
CHROMA_WIDTH = WIDTH // 2
CHROMA_HEIGHT = HEIGHT // 2
_stdin = sys.stdin.buffer
_next_frame = 0
_last_frame = None
""", f"""
{clip_name} = core.std.BlankClip(width=WIDTH, height=HEIGHT, format=vs.YUV420P8, length=max(NUM_FRAMES, 1), fpsnum=FPS_NUM, fpsden=FPS_DEN)


def _read_frame_bytes(count):
    data = b""
    while len(data) < count:
        chunk = _stdin.read(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def _write_plane(frame, plane, data, offset, width, height):
    stride = frame.get_stride(plane)
    pointer = frame.get_write_ptr(plane)
    base = ctypes.cast(pointer, ctypes.c_void_p).value
    for row in range(height):
        start = offset + row * width
        ctypes.memmove(base + row * stride, data[start:start + width], width)


def source_frame(n, f):
    global _next_frame, _last_frame
    if n < _next_frame and _last_frame is not None:
        return _last_frame
    while _next_frame < n:
        if len(_read_frame_bytes(FRAME_SIZE)) < FRAME_SIZE:
            break
        _next_frame += 1
    data = _read_frame_bytes(FRAME_SIZE)
    if len(data) < FRAME_SIZE:
        if _last_frame is not None:
            return _last_frame
        data = data + bytes(FRAME_SIZE - len(data))
    out = f.copy()
    _write_plane(out, 0, data, 0, WIDTH, HEIGHT)
    _write_plane(out, 1, data, WIDTH * HEIGHT, CHROMA_WIDTH, CHROMA_HEIGHT)
    _write_plane(out, 2, data, WIDTH * HEIGHT + CHROMA_WIDTH * CHROMA_HEIGHT, CHROMA_WIDTH, CHROMA_HEIGHT)
    _next_frame = n + 1
    _last_frame = out
    return out


{clip_name} = core.std.ModifyFrame({clip_name}, {clip_name}, source_frame)
"""


def generate_manager_snapshot_stdin_script(graph, width, height, fps_num, fps_den, num_frames):
    head, source = script_header(width, height, fps_num, fps_den, num_frames, "video_in", ("base64",))
    encoded = base64.b64encode(graph.contents).decode("ascii")
    return (
        head
        + source
        + f"""
video_in_dw = {int_literal(width, "width")}
video_in_dh = {int_literal(height, "height")}
container_fps = FPS_NUM / FPS_DEN
display_fps = 0.0
display_res = [{int_literal(width, "width")}, {int_literal(height, "height")}]
user_data = ""

__file__ = {str_literal(graph.path)}
_snapshot = base64.b64decode({str_literal(encoded)})
exec(compile(_snapshot, __file__, "exec"), globals())
"""
    )


def trusted_snapshot_root():
    root = os.environ.get("MIRROWDALE_SVP_SNAPSHOT_ROOT", "")
    if not root:
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not configured")
    if not os.path.isabs(root) or os.path.islink(root):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is invalid")
    try:
        resolved = os.path.realpath(root, strict=True)
        info = os.stat(resolved)
    except (OSError, ValueError):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is unavailable") from None
    if not stat.S_ISDIR(info.st_mode):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not a directory")
    if info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not private")
    return resolved


def load_manager_snapshot(graph, root):
    path = graph.snapshot_path
    try:
        parent = os.path.realpath(os.path.dirname(path) or ".", strict=True)
    except (OSError, ValueError):
        raise ManagerGraphUnavailable("SVP Manager snapshot is unavailable") from None
    if not os.path.isabs(path) or parent != root:
        raise ManagerGraphUnavailable("SVP Manager snapshot is outside the trusted root")
    try:
        info = os.lstat(path)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot is unavailable") from None
    if not stat.S_ISREG(info.st_mode):
        raise ManagerGraphUnavailable("SVP Manager snapshot is not a regular file")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot could not be opened") from None
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            raise ManagerGraphUnavailable("SVP Manager snapshot is not a regular file")
        contents = handle.read(MAX_MANAGER_GRAPH_BYTES + 1)
    if len(contents) > MAX_MANAGER_GRAPH_BYTES:
        raise ManagerGraphUnavailable("SVP Manager snapshot is too large")
    digest = hashlib.sha256(contents).hexdigest()
    if not hmac.compare_digest(digest, graph.snapshot_sha256):
        raise ManagerGraphUnavailable("SVP Manager snapshot hash does not match")
    return CapturedManagerGraph(revision=graph.revision, path=path, sha256=digest, contents=contents)


_WIDTH = re.compile(r"^width\s*:\s*(\d+)\s*$", re.I)
_HEIGHT = re.compile(r"^height\s*:\s*(\d+)\s*$", re.I)
_FPS = re.compile(r"^fps\s*:\s*(\d+)\s*/\s*(\d+)", re.I)
_FORMAT = re.compile(r"^format(?: name)?\s*:\s*(.*)$", re.I)


def parse_graph_info(text):
    width = height = fps = fmt = None
    for raw in text.splitlines():
        line = raw.strip()
        if width is None and (m := _WIDTH.match(line)):
            width = int(m.group(1))
        elif height is None and (m := _HEIGHT.match(line)):
            height = int(m.group(1))
        elif fps is None and (m := _FPS.match(line)):
            fps = (int(m.group(1)), int(m.group(2)))
        elif fmt is None and (m := _FORMAT.match(line)):
            fmt = m.group(1)
    if width is None:
        raise ManagerGraphUnavailable("Manager graph did not report width")
    if height is None:
        raise ManagerGraphUnavailable("Manager graph did not report height")
    if fps is None or fps[1] == 0:
        raise ManagerGraphUnavailable("Manager graph did not report a constant frame rate")
    if fmt is None or "yuv420p8" not in fmt.lower():
        raise ManagerGraphUnavailable("Manager graph output must be constant YUV420P8")
    rate = fps[0] / fps[1]
    if not (1 <= width <= 16384 and 1 <= height <= 16384) or not (0 < rate <= 1000) or not math.isfinite(rate):
        raise ManagerGraphUnavailable("Manager graph output metadata is invalid")
    return width, height, rate


def probe_manager_graph(graph, vspipe, env, width, height, fps_num, fps_den, num_frames):
    """Runs the graph's script through `vspipe --info` and answers (width, height, output rate)."""
    folder = tempfile.mkdtemp(prefix="mirrowdale-svp-probe-")
    try:
        script = os.path.join(folder, "manager-probe.vpy")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write(generate_manager_snapshot_stdin_script(graph, width, height, fps_num, fps_den, num_frames))
        result = subprocess.run(
            [vspipe, "--info", script, "-"],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=30,
        )
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if result.returncode != 0:
        error = result.stderr.decode("utf-8", "replace").strip()
        raise ManagerGraphUnavailable(error[-1000:] if error else "vspipe graph evaluation failed")
    return parse_graph_info(result.stdout.decode("utf-8", "replace"))
