import ctypes
import sys
import vapoursynth as vs

core = vs.core

WIDTH = 64
HEIGHT = 48
FPS_NUM = 30000
FPS_DEN = 1001
NUM_FRAMES = 120
FRAME_SIZE = WIDTH * HEIGHT * 3 // 2
CHROMA_WIDTH = WIDTH // 2
CHROMA_HEIGHT = HEIGHT // 2
_stdin = sys.stdin.buffer
_next_frame = 0
_last_frame = None

core.std.LoadPlugin('/opt/svp/plugins/libsvpflow1.so')
core.std.LoadPlugin('/opt/svp/plugins/libsvpflow2.so')

clip = core.std.BlankClip(width=WIDTH, height=HEIGHT, format=vs.YUV420P8, length=max(NUM_FRAMES, 1), fpsnum=FPS_NUM, fpsden=FPS_DEN)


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


clip = core.std.ModifyFrame(clip, clip, source_frame)

# SVP parameters (preset: balanced)
super_params = '{gpu:1,pel:2,scale:{up:0,down:2}}'
analyse_params = '{gpu:1,nvof:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-8,bad:{sad:2000,range:24}},type:2,distance:8}},refine:[{thsad:200}]}'
smooth_params = '{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}'

super_clip = core.svp1.Super(clip, super_params)
vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], clip, analyse_params)
src_fps = clip.fps_num / clip.fps_den
smooth = core.svp2.SmoothFps(clip, super_clip["clip"], super_clip["data"], vectors["clip"], vectors["data"], smooth_params, src=clip, fps=src_fps)

smooth.set_output()
