import ctypes
import sys
import base64
import vapoursynth as vs

core = vs.core

WIDTH = 64
HEIGHT = 48
FPS_NUM = 30
FPS_DEN = 1
NUM_FRAMES = 60
FRAME_SIZE = WIDTH * HEIGHT * 3 // 2
CHROMA_WIDTH = WIDTH // 2
CHROMA_HEIGHT = HEIGHT // 2
_stdin = sys.stdin.buffer
_next_frame = 0
_last_frame = None

video_in = core.std.BlankClip(width=WIDTH, height=HEIGHT, format=vs.YUV420P8, length=max(NUM_FRAMES, 1), fpsnum=FPS_NUM, fpsden=FPS_DEN)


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


video_in = core.std.ModifyFrame(video_in, video_in, source_frame)

video_in_dw = 64
video_in_dh = 48
container_fps = FPS_NUM / FPS_DEN
display_fps = 0.0
display_res = [64, 48]
user_data = ""

__file__ = '/tmp/snap/rev-3.vpy'
_snapshot = base64.b64decode('dmlkZW9faW4uc2V0X291dHB1dCgpCg==')
exec(compile(_snapshot, __file__, "exec"), globals())
