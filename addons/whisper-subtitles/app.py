"""Whisper subtitle sidecar: WebVTT subtitles from a video's speech, cue by cue as they are heard.

Run by the desktop program under uvicorn on 127.0.0.1 with MIRROWDALE_ADDON_TOKEN set; every route
needs that token.  ffmpeg cuts the audio into chunks, faster-whisper transcribes (or translates)
each one, and every segment is appended to a growing subtitle file and announced as an event at
once.  A finished file can be kept beside the video and is reused by later requests.
"""

import asyncio
import atexit
import hmac
import io
import json
import logging
import os
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path
from typing import Any, Dict, Optional

from fastapi import FastAPI, Request
from fastapi.responses import FileResponse, JSONResponse, StreamingResponse
from pydantic import BaseModel

ADDON_ID = "whisper-subtitles"
QUEUE_LIMIT = 256
KEEPALIVE_SECONDS = 30.0
MIN_CHUNK_SECONDS = 0.5
END_EVENTS = ("completed", "error", "stopped")

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger(ADDON_ID)

app = FastAPI(title="Whisper Subtitles Sidecar")

_model_cache: Dict[str, Any] = {"key": None, "model": None}
_active_streams: Dict[str, "WhisperSubtitleStream"] = {}


@app.middleware("http")
async def require_token(request: Request, call_next):
    # Only the program that started this service may use it: it hands the token over in the
    # environment and sends it with each request.
    expected = os.environ.get("MIRROWDALE_ADDON_TOKEN", "")
    given = request.headers.get("x-mirrowdale-addon-token", "")
    if not expected or not hmac.compare_digest(given.encode(), expected.encode()):
        return JSONResponse({"detail": "Missing or invalid add-on token"}, status_code=401)
    return await call_next(request)


def cuda_available() -> bool:
    try:
        import torch

        return bool(torch.cuda.is_available())
    except Exception:
        return False


def format_timestamp(seconds: float) -> str:
    total = int(round(seconds * 1000))
    hours, rest = divmod(total, 3_600_000)
    minutes, rest = divmod(rest, 60_000)
    secs, millis = divmod(rest, 1000)
    return f"{hours:02d}:{minutes:02d}:{secs:02d}.{millis:03d}"


def cache_path_for(video: str, language: str, task: str) -> Path:
    path = Path(video)
    suffix = f".{language}.translated.vtt" if task == "translate" else f".{language}.vtt"
    return path.with_name(path.stem + suffix) if path.suffix else path.with_name(path.name + suffix)


def _given(value) -> bool:
    return value is not None and value != "" and value != 0


def job_settings(config: Optional[dict], language=None, task=None, start_position=None) -> dict:
    """The job's settings: a request field when given, else the section's key, else the default."""
    config = config or {}

    def pick(key, default, request_value=None):
        if _given(request_value):
            return request_value
        return config[key] if key in config else default

    return {
        "language": pick("language", "ja", language),
        "task": pick("task", "translate", task),
        "model_size": pick("model_size", "medium"),
        "beam_size": pick("beam_size", 8),
        "device": pick("device", "auto"),
        "compute_type": pick("compute_type", "auto"),
        "vad_filter": pick("vad_filter", True),
        "suppress_nst": pick("suppress_nst", True),
        "cache_subtitles": pick("cache_subtitles", True),
        "chunk_duration": pick("chunk_duration", 30),
        "start_position": pick("start_position", 0.0, start_position),
    }


def _load_model(model_size: str, device: str, compute_type: str):
    key = (model_size, device, compute_type)
    if _model_cache["key"] == key and _model_cache["model"] is not None:
        return _model_cache["model"]
    from faster_whisper import WhisperModel

    actual_device = ("cuda" if cuda_available() else "cpu") if device == "auto" else device
    actual_compute = ("float16" if actual_device == "cuda" else "int8") if compute_type == "auto" else compute_type
    logger.info("Loading model: %s on %s (%s)", model_size, actual_device, actual_compute)
    model = WhisperModel(model_size, device=actual_device, compute_type=actual_compute)
    logger.info("Model loaded successfully")
    _model_cache.update(key=key, model=model)
    return model


def _atomic_write(target: Path, write) -> None:
    temporary = target.with_name(f".{target.name}.tmp-{uuid.uuid4().hex}")
    try:
        write(temporary)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


class WhisperSubtitleStream:
    def __init__(self, stream_id: str, video_path: str, settings: dict):
        self.stream_id = stream_id
        self.video_path = video_path
        self.settings = settings
        self.running = False
        self.completed = False
        self.error: Optional[str] = None
        self.duration = 0.0
        self.temp_dir: Optional[str] = None
        self.subtitle_path: Optional[str] = None
        self.cached_path: Optional[str] = None
        self.subscribers: list = []
        self.process = None
        self.task: Optional[asyncio.Task] = None

    def log(self, message, *args, level=logging.INFO):
        logger.log(level, f"[{self.stream_id}] " + message, *args)

    def emit(self, event_type: str, **data) -> None:
        event = {"type": event_type, "stream_id": self.stream_id, **data}
        for queue in list(self.subscribers):
            try:
                queue.put_nowait(event)
            except asyncio.QueueFull:
                pass  # a slow reader loses this event alone

    def cache_file(self) -> Path:
        return cache_path_for(self.video_path, self.settings["language"], self.settings["task"])

    async def start(self) -> bool:
        cached = self.cache_file()
        if cached.exists():
            self.log("Found cached VTT: %s", cached)
            self.subtitle_path = self.cached_path = str(cached)
            self.completed = True
            self.emit("completed", cached=True)
            return True
        self.running = True
        self.temp_dir = tempfile.mkdtemp(prefix="whisper_")
        self.subtitle_path = os.path.join(self.temp_dir, "subtitles.vtt")
        with open(self.subtitle_path, "w", encoding="utf-8") as handle:
            handle.write("WEBVTT\n\n")
        if not await asyncio.to_thread(self._has_audio):
            self.error = "No audio stream found in video"
            self.running = False
            return False
        self.duration = await asyncio.to_thread(self._probe_duration)
        self.task = asyncio.get_running_loop().create_task(self._transcription_loop())
        return True

    def _ffprobe(self, *entries) -> Optional[str]:
        try:
            done = subprocess.run(["ffprobe", "-v", "error", *entries, "-of", "csv=p=0", self.video_path],
                                  capture_output=True, text=True, timeout=60)
        except Exception:
            return None
        return done.stdout

    def _has_audio(self) -> bool:
        out = self._ffprobe("-select_streams", "a:0", "-show_entries", "stream=codec_type")
        return out is None or bool(out.strip())

    def _probe_duration(self) -> float:
        out = self._ffprobe("-show_entries", "format=duration")
        try:
            duration = float((out or "").strip())
        except ValueError:
            return 0.0
        self.log("Duration: %.1fs", duration)
        return duration

    async def _extract_audio_chunk(self, offset: float, length: float) -> Optional[bytes]:
        try:
            self.process = await asyncio.create_subprocess_exec(
                "ffmpeg", "-y", "-ss", f"{offset:.3f}", "-i", self.video_path, "-t", f"{length:.3f}", "-vn",
                "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "wav", "pipe:1",
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, _ = await self.process.communicate()
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            self.log("Audio extraction failed: %s", exc)
            return None
        finally:
            self.process = None
        return out if len(out) >= 100 else None

    def _transcribe_chunk(self, model, audio: bytes) -> list:
        s = self.settings
        segments, _info = model.transcribe(
            io.BytesIO(audio), language=s["language"] or None, task=s["task"], beam_size=s["beam_size"],
            vad_filter=s["vad_filter"], suppress_tokens=[-1] if s["suppress_nst"] else None)
        return list(segments)

    def _append_cue(self, start: float, end: float, text: str) -> None:
        with open(self.subtitle_path, "a", encoding="utf-8") as handle:
            handle.write(f"{format_timestamp(start)} --> {format_timestamp(end)}\n{text}\n\n")

    async def _transcription_loop(self) -> None:
        s = self.settings
        try:
            model = await asyncio.to_thread(_load_model, s["model_size"], s["device"], s["compute_type"])
            self.emit("started", duration=self.duration)
            start = float(s["start_position"] or 0.0)
            begin, chunk = start, 0
            while self.running and (self.duration == 0 or begin < self.duration):
                end = begin + float(s["chunk_duration"])
                if self.duration:
                    end = min(end, self.duration)
                if end - begin < MIN_CHUNK_SECONDS:
                    break
                audio = await self._extract_audio_chunk(begin, end - begin)
                if audio is None:
                    if chunk == 0:
                        self.error = "Failed to extract audio"
                        self.emit("error", error=self.error)
                        return
                    break
                if not self.running:
                    return
                segments = await asyncio.to_thread(self._transcribe_chunk, model, audio)
                if not self.running:
                    return
                for segment in segments:
                    text = segment.text.strip()
                    if not text:
                        continue
                    cue_start, cue_end = begin + segment.start, begin + segment.end
                    self._append_cue(cue_start, cue_end, text)
                    self.emit("cue", start=cue_start, end=cue_end, text=text)
                progress = round(end / self.duration * 100, 1) if self.duration else 0
                self.emit("progress", chunk=chunk, progress=progress, processed_time=end, total_time=self.duration)
                chunk += 1
                begin = end
            if self.running:
                self.completed = True
                if s["cache_subtitles"] and start == 0 and os.path.exists(self.subtitle_path):
                    self._cache_vtt()
                self.emit("completed", chunks_processed=chunk, cached=s["cache_subtitles"],
                          cue_path=self.cached_path or self.subtitle_path, cue_format="vtt", source_type="whisper")
        except asyncio.CancelledError:
            self.log("Cancelled")
        except ImportError as exc:
            self.error = f"faster-whisper not installed: {exc}"
            self.log("%s", self.error, level=logging.ERROR)
            self.emit("error", error=self.error)
        except Exception as exc:
            self.error = str(exc)
            logger.exception("[%s] Error: %s", self.stream_id, exc)
            self.emit("error", error=self.error)
        finally:
            self.running = False

    def _cache_vtt(self) -> None:
        target = self.cache_file()
        meta_path = target.with_name(target.name + ".mirrowdale.json")
        meta = {"source_type": "whisper", "cue_format": "vtt", "language": self.settings["language"],
                "task": self.settings["task"], "model_size": self.settings["model_size"]}
        try:
            _atomic_write(target, lambda tmp: shutil.copy2(self.subtitle_path, tmp))
            _atomic_write(meta_path, lambda tmp: tmp.write_text(json.dumps(meta, ensure_ascii=False), encoding="utf-8"))
            self.subtitle_path = self.cached_path = str(target)
            self.log("Cached VTT to %s", target)
        except Exception as exc:
            self.log("Failed to cache VTT: %s", exc, level=logging.WARNING)

    def kill_process(self) -> None:
        process = self.process
        if process is None:
            return
        for action in (process.terminate, process.kill):
            try:
                action()
            except Exception:
                pass

    def stop(self) -> None:
        self.running = False
        self.kill_process()
        if self.task is not None:
            self.task.cancel()
        if self.temp_dir:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
        self.emit("stopped")
        _active_streams.pop(self.stream_id, None)


class GenerateRequest(BaseModel):
    file_path: str
    stream_id: Optional[str] = None
    image_id: Optional[int] = None
    language: Optional[str] = None
    task: Optional[str] = None
    start_position: Optional[float] = None
    config: Optional[dict] = None


@app.get("/health")
async def health():
    return {"status": "ok", "cuda_available": cuda_available(), "model_loaded": _model_cache["model"] is not None}


@app.post("/whisper/generate")
async def generate(body: GenerateRequest):
    if not os.path.exists(body.file_path):
        return JSONResponse({"detail": "Video file not found"}, status_code=404)
    stream_id = body.stream_id or str(uuid.uuid4())
    settings = job_settings(body.config, body.language, body.task, body.start_position)
    job = WhisperSubtitleStream(stream_id, body.file_path, settings)
    previous = _active_streams.get(stream_id)
    if previous is not None:
        previous.stop()
    _active_streams[stream_id] = job
    if not await job.start():
        return JSONResponse({"detail": job.error or "Failed to start"}, status_code=500)
    return {"stream_id": stream_id, "cached": job.cached_path is not None, "completed": job.completed,
            "cue_path": job.subtitle_path, "cue_format": "vtt", "source_type": "whisper"}


@app.post("/whisper/stop")
async def stop_all():
    for job in list(_active_streams.values()):
        job.stop()
    return {"success": True, "message": "All streams stopped"}


@app.get("/whisper/vtt/{stream_id}/subtitles.vtt")
async def vtt(stream_id: str):
    job = _active_streams.get(stream_id)
    if job is None or not job.subtitle_path or not os.path.exists(job.subtitle_path):
        return JSONResponse({"detail": "VTT not found"}, status_code=404)
    headers = {"Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"}
    return FileResponse(job.subtitle_path, media_type="text/vtt", headers=headers)


@app.get("/whisper/status/{stream_id}")
async def status(stream_id: str):
    job = _active_streams.get(stream_id)
    if job is None:
        return JSONResponse({"detail": "Stream not found"}, status_code=404)
    state = "failed" if job.error else "completed" if job.completed else "generating" if job.running else "pending"
    return {"stream_id": stream_id, "state": state, "error": job.error,
            "cue_path": (job.cached_path or job.subtitle_path) if job.subtitle_path else None,
            "cue_format": "vtt", "source_type": "whisper", "language": job.settings["language"],
            "progress": 100.0 if job.completed else None}


@app.get("/whisper/events/{stream_id}")
async def events(stream_id: str):
    job = _active_streams.get(stream_id)
    if job is None:
        return JSONResponse({"detail": "Stream not found"}, status_code=404)
    queue: asyncio.Queue = asyncio.Queue(maxsize=QUEUE_LIMIT)
    job.subscribers.append(queue)

    async def frames():
        try:
            while True:
                try:
                    event = await asyncio.wait_for(queue.get(), KEEPALIVE_SECONDS)
                except asyncio.TimeoutError:
                    yield ": keepalive\n\n"
                    continue
                yield f"data: {json.dumps(event)}\n\n"
                if event["type"] in END_EVENTS:
                    return
        finally:
            if queue in job.subscribers:
                job.subscribers.remove(queue)

    headers = {"Cache-Control": "no-cache", "Connection": "keep-alive", "Access-Control-Allow-Origin": "*"}
    return StreamingResponse(frames(), media_type="text/event-stream", headers=headers)


@atexit.register
def _stop_everything() -> None:
    for job in list(_active_streams.values()):
        job.running = False
        job.kill_process()
        if job.temp_dir:
            shutil.rmtree(job.temp_dir, ignore_errors=True)
    _active_streams.clear()
