"""SVP add-on: frame-interpolated video with VapourSynth and the SVPflow plug-ins.

Two ways of interpolating a local video: a whole-file HLS stream made with an SVPflow script
(/svp/play, /svp/stop, /svp/stream), and bounded processing sessions that run the graph the SVP
Manager chose and publish fragmented MP4 (/svp/sessions)."""

import asyncio
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import uuid
from typing import Optional

from fastapi import FastAPI, Request
from fastapi.responses import FileResponse, JSONResponse
from pydantic import BaseModel, ValidationError, validator

from fmp4_processor import Fmp4SessionProcessor
from manager_graph import (
    ManagerGraphUnavailable,
    generate_manager_snapshot_stdin_script,
    int_literal,
    load_manager_snapshot,
    probe_manager_graph,
    script_header,
    str_literal,
    trusted_snapshot_root,
)
from session_api import ProcessingSessionService, ProcessorUnavailable, build_session_router
from session_protocol import SessionMetadata

logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("svp")

PLUGIN_NAMES = ("libsvpflow1.so", "libsvpflow2.so")
DEFAULT_PLUGIN_DIRS = ("/opt/svp/plugins", "/usr/lib/svp/plugins")
PASSED_VARIABLES = (
    "MIRROWDALE_FFMPEG",
    "MIRROWDALE_FFPROBE",
    "MIRROWDALE_VSPIPE",
    "MIRROWDALE_VS_PYTHON",
    "MIRROWDALE_SVP_PLUGIN_PATH",
    "MIRROWDALE_VS_PLUGIN_PATH",
)

SVP_PRESETS = {
    "fast": {
        "super": "{gpu:1,pel:1,scale:{up:0,down:4}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:0},main:{search:{coarse:{type:2,distance:-6,bad:{sad:2000,range:24}},type:2,distance:6}},refine:[{thsad:200}]}",
        "smooth": "{gpuid:0,algo:13,mask:{area:100},scene:{}}",
    },
    "balanced": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-8,bad:{sad:2000,range:24}},type:2,distance:8}},refine:[{thsad:200}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:100},scene:{}}",
    },
    "quality": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:2},main:{search:{coarse:{type:2,distance:-10,bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:100},scene:{}}",
    },
    "max": {
        "super": "{gpu:1,pel:4,scale:{up:2,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:3},main:{search:{coarse:{type:4,distance:-12,bad:{sad:1000,range:24}},type:4,distance:12}},refine:[{thsad:200},{thsad:100},{thsad:50}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:50,cover:80},scene:{}}",
    },
    "animation": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:2},main:{search:{coarse:{type:2,distance:-8,bad:{sad:1500,range:24}},type:2,distance:8}},refine:[{thsad:150}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:150},scene:{}}",
    },
    "film": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-10,bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
        "smooth": "{gpuid:0,algo:23,mask:{area:80},scene:{}}",
    },
}

TARGET_RESOLUTIONS = {
    "480p": (854, 480),
    "720p": (1280, 720),
    "1080p": (1920, 1080),
    "1440p": (2560, 1440),
    "4k": (3840, 2160),
}

# --- tools and their environment ---------------------------------------------------------------


def get_svp_plugin_path():
    configured = os.environ.get("MIRROWDALE_SVP_PLUGIN_PATH")
    if configured and os.path.isdir(configured):
        return configured
    for folder in DEFAULT_PLUGIN_DIRS:
        if os.path.isdir(folder):
            return folder
    return None


def svp_plugin_files():
    folder = (get_svp_plugin_path() or DEFAULT_PLUGIN_DIRS[0]).replace("\\", "/").rstrip("/")
    return [f"{folder}/{name}" for name in PLUGIN_NAMES]


def _configured_file(variable):
    value = os.environ.get(variable)
    return value if value and os.path.isfile(value) else None


def get_vspipe_path():
    return _configured_file("MIRROWDALE_VSPIPE") or shutil.which("vspipe")


def get_ffmpeg_path():
    return _configured_file("MIRROWDALE_FFMPEG") or shutil.which("ffmpeg")


def get_ffprobe_path():
    found = _configured_file("MIRROWDALE_FFPROBE") or shutil.which("ffprobe")
    if found:
        return found
    ffmpeg = get_ffmpeg_path()
    if ffmpeg:
        beside = os.path.join(os.path.dirname(ffmpeg), "ffprobe")
        if os.path.isfile(beside):
            return beside
    return None


def get_clean_env():
    """The environment of every vspipe and pipeline ffmpeg: the add-on's own Python stays out."""
    paths = ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]
    for entry in os.environ.get("PATH", "").split(os.pathsep):
        if entry and entry not in paths:
            paths.append(entry)
    env = {"PATH": os.pathsep.join(paths)}
    for name, default in (("HOME", "/tmp"), ("USER", "user"), ("LANG", "en_US.UTF-8"), ("DISPLAY", ":0")):
        env[name] = os.environ.get(name, default)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PKG_CONFIG_PATH"):
        if name in os.environ:
            env[name] = os.environ[name]
    env["XDG_RUNTIME_DIR"] = os.environ.get("XDG_RUNTIME_DIR") or f"/run/user/{os.getuid()}"
    for name in PASSED_VARIABLES:
        if os.environ.get(name):
            env[name] = os.environ[name]
    return env


def _runs_ok(command, timeout=5):
    try:
        result = subprocess.run(command, env=get_clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout)
    except (OSError, subprocess.SubprocessError):
        return None
    return result if result.returncode == 0 else None


def check_vspipe():
    vspipe = get_vspipe_path()
    return bool(vspipe) and _runs_ok([vspipe, "--version"]) is not None


def check_vapoursynth():
    try:
        import vapoursynth  # noqa: F401
    except Exception:
        return False
    return True


def check_svp_plugins():
    folder = get_svp_plugin_path()
    return bool(folder) and all(os.path.isfile(os.path.join(folder, name)) for name in PLUGIN_NAMES)


# VapourSynth source plug-ins by the name the settings menu shows, with their namespace in the core.
SOURCE_FILTERS = (("bestsource", "bs"), ("ffms2", "ffms2"), ("lsmas", "lsmas"))
# NVIDIA Optical Flow runs through the NVIDIA driver, whose control device this is.
NVIDIA_CONTROL_DEVICE = "/dev/nvidiactl"


def check_source_filters():
    """Which source plug-ins VapourSynth's core has loaded; all False without VapourSynth."""
    try:
        import vapoursynth
        core = getattr(vapoursynth, "core", None)
        return {name: core is not None and hasattr(core, namespace) for name, namespace in SOURCE_FILTERS}
    except Exception:
        return {name: False for name, _ in SOURCE_FILTERS}


def check_nvof():
    """Optical flow needs the SVPflow plug-ins and an NVIDIA driver."""
    return check_svp_plugins() and os.path.exists(NVIDIA_CONTROL_DEVICE)


# Debian's ffmpeg lists h264_nvenc whether or not an NVIDIA GPU and driver are there: only an encode
# tells. One trial a process for each ffmpeg, since the answer does not change while it runs.
_NVENC_TRIALS = {}
NVENC_TRIAL = ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x144:r=30:d=0.2",
               "-frames:v", "2", "-c:v", "h264_nvenc", "-f", "null", "-"]


def check_nvenc():
    """NVENC is usable: ffmpeg lists h264_nvenc and a short trial encode with it succeeds."""
    ffmpeg = get_ffmpeg_path()
    if not ffmpeg:
        return False
    result = _runs_ok([ffmpeg, "-hide_banner", "-encoders"])
    if result is None or b"h264_nvenc" not in result.stdout:
        return False
    if ffmpeg not in _NVENC_TRIALS:
        works = _runs_ok([ffmpeg, *NVENC_TRIAL], timeout=15) is not None
        if not works:
            logger.info("[SVP] h264_nvenc is listed but cannot encode here; using libx264")
        _NVENC_TRIALS[ffmpeg] = works
    return _NVENC_TRIALS[ffmpeg]


# --- scripts ----------------------------------------------------------------------------------


def _svp_params(preset, use_nvof, shader, artifact_masking, custom_super, custom_analyse, custom_smooth, target_fps):
    chosen = SVP_PRESETS.get(preset, SVP_PRESETS["balanced"])
    super_params = custom_super if custom_super is not None else chosen["super"]
    analyse = custom_analyse if custom_analyse is not None else chosen["analyse"]
    if custom_analyse is None:
        if use_nvof:
            if "nvof:" not in analyse:
                analyse = analyse.replace("{gpu:1,", "{gpu:1,nvof:1,")
        else:
            analyse = analyse.replace(",nvof:1", "").replace("nvof:1,", "")
    if custom_smooth is not None:
        smooth = custom_smooth
    else:
        smooth = f"{{gpuid:0,algo:{int_literal(shader, 'shader')},mask:{{area:{int_literal(artifact_masking, 'artifact_masking')}}},scene:{{}}}}"
    if "rate:" not in smooth and "{" in smooth:
        at = smooth.index("{") + 1
        smooth = smooth[:at] + f"rate:{{num:{int_literal(target_fps, 'target_fps')},den:1,abs:true}}," + smooth[at:]
    if not use_nvof:
        super_params = super_params.replace("gpu:1", "gpu:0")
        analyse = analyse.replace("gpu:1", "gpu:0").replace(",nvof:1", "").replace("nvof:1,", "")
        if custom_smooth is None:
            smooth = smooth.replace("gpuid:0,", "")
    return super_params, analyse, smooth


def generate_vspipe_stdin_script(width, height, fps_num, fps_den, num_frames, target_fps, preset="balanced",
                                 use_nvof=True, shader=23, artifact_masking=100, frame_interpolation=2,
                                 custom_super=None, custom_analyse=None, custom_smooth=None):
    super_params, analyse, smooth = _svp_params(preset, use_nvof, shader, artifact_masking, custom_super,
                                                custom_analyse, custom_smooth, target_fps)
    preset = preset if preset in SVP_PRESETS else "balanced"
    head, source = script_header(width, height, fps_num, fps_den, num_frames, "clip")
    plugins = "".join(f"core.std.LoadPlugin({str_literal(path)})\n" for path in svp_plugin_files())
    return (
        head
        + "\n"
        + plugins
        + source
        + f"""
# SVP parameters (preset: {preset})
super_params = {str_literal(super_params)}
analyse_params = {str_literal(analyse)}
smooth_params = {str_literal(smooth)}

super_clip = core.svp1.Super(clip, super_params)
vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], clip, analyse_params)
src_fps = clip.fps_num / clip.fps_den
smooth = core.svp2.SmoothFps(clip, super_clip["clip"], super_clip["data"], vectors["clip"], vectors["data"], smooth_params, src=clip, fps=src_fps)

smooth.set_output()
"""
    )


# --- reading the source -----------------------------------------------------------------------


def get_video_info(path):
    ffprobe = get_ffprobe_path()
    if not ffprobe:
        return {"success": False}
    try:
        result = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,duration,r_frame_rate,avg_frame_rate,nb_frames", "-show_entries",
             "format=duration", "-of", "json", path],
            capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        if result.returncode != 0:
            return {"success": False}
        data = json.loads(result.stdout.decode("utf-8", "replace"))
        streams = data.get("streams") or [{}]
        stream = streams[0]
        fmt = data.get("format") or {}
        width = int(stream.get("width", 0) or 0)
        height = int(stream.get("height", 0) or 0)
        rate = stream.get("avg_frame_rate") or "30/1"
        if "/" in rate:
            num, den = (int(part) for part in rate.split("/", 1))
            fps = num / den if den > 0 else 30.0
        else:
            fps = float(rate) if rate.strip() else 30.0
            num, den = int(fps * 1000), 1000
        duration = float(stream.get("duration") or fmt.get("duration") or 0)
        frames = int(stream.get("nb_frames", 0) or 0)
        if frames == 0 and duration > 0 and fps > 0:
            frames = int(duration * fps)
        audio = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type", "-of",
             "csv=p=0", path],
            capture_output=True, stdin=subprocess.DEVNULL, timeout=10)
        has_audio = audio.returncode == 0 and bool(audio.stdout.strip())
        return {"success": True, "width": width, "height": height, "src_fps": fps, "src_fps_num": num,
                "src_fps_den": den, "duration": duration, "num_frames": frames, "has_audio": has_audio}
    except Exception as error:
        logger.error("ffprobe error: %s", error)
        return {"success": False}


_PEAK = re.compile(r"max_volume:\s*([-\d.]+)\s*dB")


def gain_for_peak(peak):
    return max(-12.0, min(0.0, -2.0 - peak))


def detect_audio_gain(path):
    ffmpeg = get_ffmpeg_path()
    if not ffmpeg:
        return None
    try:
        result = subprocess.run([ffmpeg, "-i", path, "-vn", "-af", "volumedetect", "-t", "15", "-f", "null", "-"],
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        if result.returncode != 0:
            return None
        match = _PEAK.search(result.stderr.decode("utf-8", "replace"))
        return gain_for_peak(float(match.group(1))) if match else None
    except Exception as error:
        logger.warning("Audio gain detection failed: %s", error)
        return None


# --- HLS streams ------------------------------------------------------------------------------

ERROR_BUFFER_BYTES = 12_000
GPU_RENDERER_FAILURE = "unable to init GPU-based renderer"


class ErrorBuffer:
    def __init__(self, pipe):
        self.pipe = pipe
        self.data = b""
        if pipe is not None:
            os.set_blocking(pipe.fileno(), False)

    def _keep(self, chunk):
        self.data = (self.data + chunk)[-ERROR_BUFFER_BYTES:]

    def read_available(self):
        if self.pipe is None:
            return
        while True:
            try:
                chunk = os.read(self.pipe.fileno(), 1024)
            except (BlockingIOError, OSError):
                return
            self._keep(chunk)
            if len(chunk) < 1024:
                return

    def read_to_end(self):
        if self.pipe is None:
            return
        os.set_blocking(self.pipe.fileno(), True)
        while True:
            try:
                chunk = os.read(self.pipe.fileno(), 4096)
            except OSError:
                return
            if not chunk:
                return
            self._keep(chunk)

    def text(self):
        return self.data.decode("utf-8", "replace").strip()


def vspipe_error_text(stderr, code):
    if not stderr:
        return f"vspipe exited with code {code if code is not None else 'unknown'} but produced no stderr"
    if GPU_RENDERER_FAILURE in stderr:
        return f"SVP NVIDIA Optical Flow/GPU renderer failed to initialize. vspipe error: {stderr}"
    return f"vspipe error: {stderr}"


BITRATE = re.compile(r"^[0-9]+(\.[0-9]+)?[kKmMgG]?$")


class PlayRequest(BaseModel):
    file_path: str
    target_fps: int = 60
    preset: str = "balanced"
    start_position: float = 0.0
    use_nvof: bool = True
    shader: int = 23
    artifact_masking: int = 100
    frame_interpolation: int = 2
    custom_super: Optional[str] = None
    custom_analyse: Optional[str] = None
    custom_smooth: Optional[str] = None
    target_bitrate: Optional[str] = None
    target_resolution: Optional[str] = None

    class Config:
        allow_inf_nan = False

    @validator("target_fps")
    def _fps_range(cls, value):
        if not 1 <= value <= 1000:
            raise ValueError("target_fps must be between 1 and 1000")
        return value

    @validator("shader", "artifact_masking", "frame_interpolation")
    def _small_number(cls, value):
        if not 0 <= value <= 10_000:
            raise ValueError("must be between 0 and 10000")
        return value

    @validator("start_position")
    def _position(cls, value):
        if value < 0:
            raise ValueError("start_position must not be negative")
        return value

    @validator("target_bitrate")
    def _bitrate(cls, value):
        if value is not None and not BITRATE.match(value):
            raise ValueError("target_bitrate must be a number with an optional k, M or G")
        return value


def _shortest(value):
    return repr(float(value))


class SVPStream:
    def __init__(self, video_path, target_fps=60, preset="balanced", start_position=0.0, target_bitrate=None,
                 target_resolution=None, use_nvof=True, shader=23, artifact_masking=100, frame_interpolation=2,
                 custom_super=None, custom_analyse=None, custom_smooth=None):
        self.video_path = video_path
        self.target_fps = target_fps
        self.preset = preset if preset in SVP_PRESETS else "balanced"
        self.use_nvenc = check_nvenc()
        self.ffmpeg = get_ffmpeg_path() or "ffmpeg"
        self.vspipe = get_vspipe_path() or "vspipe"
        self.stream_id = uuid.uuid4().hex[:8]
        self.start_position = start_position
        self.target_bitrate = target_bitrate
        self.target_resolution = target_resolution
        self.params = dict(use_nvof=use_nvof, shader=shader, artifact_masking=artifact_masking,
                           frame_interpolation=frame_interpolation, custom_super=custom_super,
                           custom_analyse=custom_analyse, custom_smooth=custom_smooth)
        self.running = False
        self.stopped = False
        self.task = None
        self.processes = []
        self.buffers = []
        self.folder = None
        self.error = None
        self.audio_gain = None
        self.width = self.height = 0
        self.source_fps = 0.0
        self.duration = 0.0
        ACTIVE_STREAMS[self.stream_id] = self

    @property
    def playlist(self):
        return os.path.join(self.folder, "stream.m3u8") if self.folder else None

    def playlist_ready(self):
        try:
            with open(self.playlist, encoding="utf-8", errors="replace") as handle:
                text = handle.read()
        except (OSError, TypeError):
            return False
        return "segment_" in text and "#EXTINF" in text

    def prepare(self):
        info = get_video_info(self.video_path)
        if not info.get("success"):
            self.error = "Failed to get video info"
            return False
        self.width, self.height = info["width"], info["height"]
        self.source_fps, self.duration = info["src_fps"], info["duration"]
        ratio = self.target_fps / self.source_fps if self.source_fps > 0 else 2.0
        if 0.95 <= ratio <= 1.05:
            self.error = f"Source fps ({self.source_fps:.2f}) already near target ({self.target_fps}fps)"
            return False
        self.folder = tempfile.mkdtemp(prefix="svp_stream_")
        width, height = self.target_resolution or (self.width, self.height)
        script = generate_vspipe_stdin_script(width, height, info["src_fps_num"], info["src_fps_den"],
                                              info["num_frames"], self.target_fps, self.preset, **self.params)
        with open(os.path.join(self.folder, "svp_stdin.vpy"), "w", encoding="utf-8") as handle:
            handle.write(script)
        if info.get("has_audio"):
            self.audio_gain = detect_audio_gain(self.video_path)
        return True

    async def start(self):
        prepared = await asyncio.to_thread(self.prepare)
        if not prepared:
            return False
        if self.stopped:
            self._remove_folder()
            return False
        self.running = True
        self.task = asyncio.get_running_loop().create_task(self._pipeline())
        return True

    def commands(self):
        seek = ["-ss", _shortest(self.start_position)] if self.start_position > 0 else []
        decode = [self.ffmpeg, "-hwaccel", "auto", "-threads", "0", *seek, "-i", self.video_path]
        if self.target_resolution:
            decode += ["-vf", f"scale={self.target_resolution[0]}:{self.target_resolution[1]}:flags=lanczos"]
        decode += ["-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
        vspipe = [self.vspipe, "--requests", "1", "-c", "y4m", os.path.join(self.folder, "svp_stdin.vpy"), "-"]
        encode = [self.ffmpeg, "-y", "-probesize", "1000000", "-analyzeduration", "1000000", "-fflags",
                  "+nobuffer+flush_packets", "-f", "yuv4mpegpipe", "-i", "-", *seek, "-probesize", "5000000",
                  "-i", self.video_path, "-map", "0:v", "-map", "1:a?", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"]
        if self.use_nvenc:
            encode += ["-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll"]
            encode += ["-rc", "cbr", "-b:v", self.target_bitrate] if self.target_bitrate else \
                ["-rc", "vbr", "-cq", "23", "-b:v", "0"]
        else:
            encode += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"]
            encode += ["-b:v", self.target_bitrate] if self.target_bitrate else ["-crf", "23"]
        encode += ["-c:a", "aac", "-b:a", "192k"]
        if self.audio_gain is not None and self.audio_gain < -0.5:
            logger.info("[SVP %s] Audio peak attenuation: %+.1f dB", self.stream_id, self.audio_gain)
            encode += ["-af", f"volume={_shortest(self.audio_gain)}dB"]
        encode += ["-g", str(self.target_fps * 2), "-keyint_min", str(self.target_fps), "-f", "hls", "-hls_time",
                   "4", "-hls_list_size", "0", "-hls_flags", "append_list+split_by_time", "-hls_segment_filename",
                   os.path.join(self.folder, "segment_%03d.ts"), self.playlist]
        return decode, vspipe, encode

    def _spawn(self):
        decode_cmd, vspipe_cmd, encode_cmd = self.commands()
        env = get_clean_env()
        decoder = subprocess.Popen(decode_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.processes.append(decoder)
        vspipe = subprocess.Popen(vspipe_cmd, stdin=decoder.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env)
        decoder.stdout.close()
        self.processes.append(vspipe)
        encoder = subprocess.Popen(encode_cmd, stdin=vspipe.stdout, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env)
        vspipe.stdout.close()
        self.processes.append(encoder)
        self.buffers = [ErrorBuffer(p.stderr) for p in (decoder, vspipe, encoder)]
        return decoder, vspipe, encoder

    def _vspipe_error(self, vspipe):
        error = vspipe_error_text(self.buffers[1].text()[-2000:], vspipe.returncode)
        decode = self.buffers[0].text()[-1000:]
        return error + (f"\nDecode stderr: {decode}" if decode else "")

    async def _pipeline(self):
        try:
            logger.info("[SVP %s] Starting pipeline", self.stream_id)
            _, vspipe, encoder = self._spawn()
            while self.running:
                await asyncio.sleep(0.5)
                for buffer in self.buffers:
                    buffer.read_available()
                if vspipe.poll() not in (None, 0):
                    for buffer in self.buffers:
                        buffer.read_to_end()
                    self.error = self._vspipe_error(vspipe)
                    logger.error("[SVP %s] %s", self.stream_id, self.error)
                    break
                if encoder.poll() is not None:
                    for buffer in self.buffers:
                        buffer.read_to_end()
                    if encoder.returncode != 0:
                        try:
                            await asyncio.to_thread(vspipe.wait, 1)
                        except subprocess.TimeoutExpired:
                            pass
                        if vspipe.returncode not in (None, 0):
                            self.error = self._vspipe_error(vspipe)
                        else:
                            self.error = f"FFmpeg encode error: {self.buffers[2].text()[-1000:]}"
                        logger.error("[SVP %s] %s", self.stream_id, self.error)
                    else:
                        logger.info("[SVP %s] Pipeline finished", self.stream_id)
                    break
        except asyncio.CancelledError:
            logger.info("[SVP %s] Cancelled", self.stream_id)
        except Exception as error:
            self.error = str(error)
            logger.error("[SVP %s] Error: %s\n%s", self.stream_id, error, traceback.format_exc())
        finally:
            self.running = False
            self._end_processes()

    def _end_processes(self):
        for process in reversed(self.processes):
            try:
                process.terminate()
                process.wait(timeout=2)
            except Exception:
                try:
                    process.kill()
                except OSError:
                    pass
        for process in self.processes:
            for pipe in (process.stderr, process.stdout):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass

    def _remove_folder(self):
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    async def stop(self, wait=True):
        self.stopped = True
        self.running = False
        if self.task is not None and not self.task.done():
            self.task.cancel()
            if wait:
                try:
                    await asyncio.wait_for(asyncio.shield(self.task), 3)
                except (asyncio.CancelledError, asyncio.TimeoutError, Exception):
                    pass
        self._end_processes()
        self._remove_folder()
        ACTIVE_STREAMS.pop(self.stream_id, None)

    async def wait_ready(self, limit=45.0):
        waited = 0.0
        while waited < limit:
            if self.folder and self.playlist_ready():
                return True
            if self.error or not self.running:
                return False
            await asyncio.sleep(0.3)
            waited += 0.3
        return False


ACTIVE_STREAMS = {}


class TransitionEpoch:
    """Orders start and stop requests: a claim owns the transition while it equals the epoch."""

    def __init__(self):
        self.value = 0

    def claim(self, requested=None):
        if requested is None:
            self.value += 1
            return self.value
        if requested > self.value:
            self.value = requested
        return requested

    def owns(self, claim):
        return claim == self.value


EPOCH = TransitionEpoch()


async def stop_all_streams():
    streams = list(ACTIVE_STREAMS.values())
    await asyncio.gather(*(stream.stop() for stream in streams), return_exceptions=True)


# --- processing sessions ----------------------------------------------------------------------


def _source_info(path):
    info = get_video_info(path)
    if not (info.get("success") and info["width"] > 0 and info["height"] > 0 and info["duration"] > 0
            and info["src_fps"] > 0):
        raise ProcessorUnavailable("Source metadata is unavailable for SVP processing")
    return info


def processing_session_metadata(request):
    try:
        graph = load_manager_snapshot(request.graph, trusted_snapshot_root())
        info = _source_info(request.file_path)
        vspipe, ffmpeg, ffprobe = get_vspipe_path(), get_ffmpeg_path(), get_ffprobe_path()
        if not (vspipe and ffmpeg and ffprobe):
            raise ProcessorUnavailable("FFmpeg, ffprobe, and vspipe are required")
        width, height, rate = probe_manager_graph(graph, vspipe, get_clean_env(), info["width"], info["height"],
                                                  info["src_fps_num"], info["src_fps_den"], info["num_frames"])
    except ManagerGraphUnavailable as error:
        raise ProcessorUnavailable(str(error)) from None
    except (OSError, subprocess.SubprocessError) as error:
        raise ProcessorUnavailable(f"Manager graph evaluation failed: {error}") from None
    codecs = "avc1.640034, mp4a.40.2" if info["has_audio"] else "avc1.640034"
    return SessionMetadata(source_duration=info["duration"], width=width, height=height, source_fps=info["src_fps"],
                           output_fps=rate, mime_type=f'video/mp4; codecs="{codecs}"',
                           initial_source_position=request.start_position, max_av_drift_ms=50.0, seekable=True)


def start_processing_session(session):
    try:
        graph = load_manager_snapshot(session.graph, trusted_snapshot_root())
    except ManagerGraphUnavailable as error:
        raise ProcessorUnavailable(str(error)) from None
    info = _source_info(session.file_path)
    ffmpeg, vspipe = get_ffmpeg_path(), get_vspipe_path()
    if not (ffmpeg and vspipe):
        raise ProcessorUnavailable("FFmpeg and vspipe are required")

    def build(_width, _height, fps_num, fps_den, frames, _target):
        return generate_manager_snapshot_stdin_script(graph, info["width"], info["height"], fps_num, fps_den, frames)

    return Fmp4SessionProcessor(session, build, get_clean_env, ffmpeg=ffmpeg, vspipe=vspipe)


SESSIONS = None


def session_service():
    global SESSIONS
    if SESSIONS is None:
        root = os.path.join(tempfile.gettempdir(), f"mirrowdale-svp-sessions-{os.getpid()}")
        SESSIONS = ProcessingSessionService(root, processing_session_metadata, start_processing_session)
    return SESSIONS


# --- the application --------------------------------------------------------------------------

app = FastAPI(title="SVP Sidecar")
app.include_router(build_session_router(session_service))


def _detail(status, detail):
    return JSONResponse(status_code=status, content={"detail": detail})


SUPERSEDED = "SVP start was superseded"


@app.get("/health")
async def health():
    def checks():
        return check_vapoursynth(), check_vspipe(), check_svp_plugins(), check_nvenc(), check_source_filters(), check_nvof()

    vapoursynth, vspipe, plugins, nvenc, sources, nvof = await asyncio.to_thread(checks)
    ready = vapoursynth and vspipe and plugins
    missing = [name for name, present in (("VapourSynth", vapoursynth), ("SVPflow plugins", plugins),
                                          ("vspipe", vspipe)) if not present]
    answer = {"status": "ok" if ready else "degraded", "ready": ready, "vapoursynth_available": vapoursynth,
              "vspipe_available": vspipe, "svp_plugins_available": plugins, "nvenc_available": nvenc,
              "source_filter_available": any(sources.values()), "nvof_ready": nvof, "missing": missing}
    for name, present in sources.items():
        answer[f"{name}_available"] = present
    return answer


def _transition_id(body):
    """The body's transition id, None when absent; raises ValueError when it is no positive integer."""
    if not isinstance(body, dict) or body.get("transition_id") is None:
        return None
    value = body["transition_id"]
    if type(value) is not int or value < 1:
        raise ValueError("transition_id must be a positive integer")
    return value


async def _stop_everything():
    await asyncio.to_thread(session_service().stop_all)
    await stop_all_streams()


def _started_answer(stream, message, extra=None):
    answer = {"success": True, "stream_id": stream.stream_id,
              "stream_url": f"/svp/stream/{stream.stream_id}/stream.m3u8", "duration": stream.duration,
              "source_resolution": {"width": stream.width, "height": stream.height}, "message": message}
    answer.update(extra or {})
    return answer


def _build_stream(request, use_nvof):
    return SVPStream(request.file_path, target_fps=request.target_fps, preset=request.preset,
                     start_position=request.start_position, target_bitrate=request.target_bitrate,
                     target_resolution=TARGET_RESOLUTIONS.get(request.target_resolution or ""), use_nvof=use_nvof,
                     shader=request.shader, artifact_masking=request.artifact_masking,
                     frame_interpolation=request.frame_interpolation, custom_super=request.custom_super,
                     custom_analyse=request.custom_analyse, custom_smooth=request.custom_smooth)


@app.post("/svp/play")
async def play(raw: Request):
    try:
        body = json.loads(await raw.body())
    except ValueError:
        return _detail(422, "Invalid SVP play request")
    try:
        claim = EPOCH.claim(_transition_id(body))
    except ValueError as error:
        return _detail(422, str(error))
    if not EPOCH.owns(claim):
        return _detail(409, SUPERSEDED)
    await _stop_everything()
    if not EPOCH.owns(claim):
        return _detail(409, SUPERSEDED)
    try:
        request = PlayRequest.parse_obj(body)
    except ValidationError as error:
        return _detail(422, json.loads(error.json()))
    if not os.path.exists(request.file_path):
        return _detail(404, "Video file not found")
    vspipe_ok, ffmpeg, plugins_ok = await asyncio.to_thread(
        lambda: (check_vspipe(), get_ffmpeg_path(), check_svp_plugins()))
    if not EPOCH.owns(claim):
        return _detail(409, SUPERSEDED)
    if not vspipe_ok:
        return _detail(503, "vspipe not available")
    if not ffmpeg:
        return _detail(503, "FFmpeg not available")
    if not plugins_ok:
        return _detail(503, "SVP plugins not found")
    stream = _build_stream(request, request.use_nvof)
    started = await stream.start()
    if not EPOCH.owns(claim):
        await stream.stop()
        return _detail(409, SUPERSEDED)
    if not started:
        error = stream.error or "Failed to start SVP stream"
        await stream.stop()
        if "already near target" in error:
            return {"success": True, "skipped": True, "reason": error, "duration": stream.duration,
                    "source_resolution": {"width": stream.width, "height": stream.height},
                    "message": "SVP stream not needed"}
        return _detail(500, error)
    ready = await stream.wait_ready()
    if not EPOCH.owns(claim):
        await stream.stop()
        return _detail(409, SUPERSEDED)
    if ready:
        return _started_answer(stream, "SVP stream started")
    if not stream.error:
        await stream.stop()
        return _detail(504, "SVP stream did not become ready")
    first_error = stream.error
    await stream.stop()
    if not (request.use_nvof and GPU_RENDERER_FAILURE in first_error):
        return _detail(500, first_error)
    logger.warning("[SVP] vspipe failed with NVOF enabled; retrying with CPU SVP")
    await asyncio.sleep(0)
    if not EPOCH.owns(claim):
        return _detail(409, SUPERSEDED)
    fallback = _build_stream(request, False)
    started = await fallback.start()
    if not EPOCH.owns(claim):
        await fallback.stop()
        return _detail(409, SUPERSEDED)
    if not started:
        second = fallback.error or "Failed to start SVP CPU fallback stream"
        await fallback.stop()
        return _detail(500, f"{first_error}\nCPU fallback also failed: {second}")
    ready = await fallback.wait_ready()
    if not EPOCH.owns(claim):
        await fallback.stop()
        return _detail(409, SUPERSEDED)
    if ready:
        return _started_answer(fallback, "SVP stream started with CPU fallback (NVOF unavailable or failed)",
                               {"nvof_fallback": True, "fallback_reason": first_error.splitlines()[0]})
    second = fallback.error or "SVP CPU fallback timed out"
    await fallback.stop()
    return _detail(500, f"{first_error}\nCPU fallback also failed: {second}")


@app.post("/svp/stop")
async def stop(raw: Request):
    try:
        body = json.loads(await raw.body())
    except ValueError:
        body = {}
    try:
        claim = EPOCH.claim(_transition_id(body))
    except ValueError as error:
        return _detail(422, str(error))
    if not EPOCH.owns(claim):
        return {"success": True, "superseded": True,
                "message": "A newer SVP transition already completed this cleanup"}
    await _stop_everything()
    return {"success": True, "message": "All SVP streams stopped"}


STREAM_TYPES = ((".m3u8", "application/vnd.apple.mpegurl"), (".ts", "video/mp2t"))


@app.get("/svp/stream/{stream_id}/{filename}")
async def stream_file(stream_id: str, filename: str):
    stream = ACTIVE_STREAMS.get(stream_id)
    if stream is None or not stream.folder:
        return _detail(404, "Stream not found")
    folder = os.path.realpath(stream.folder)
    path = os.path.realpath(os.path.join(folder, filename))
    if os.path.commonpath([folder, path]) != folder or path == folder or not os.path.isfile(path):
        return _detail(404, "File not found")
    media_type = next((kind for ending, kind in STREAM_TYPES if filename.endswith(ending)), "application/octet-stream")
    return FileResponse(path, media_type=media_type, headers={
        "Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"})
