"""The producer of one processing session: ffmpeg decodes the source from the session's start,
vspipe runs the frames through the session's script, ffmpeg encodes fragmented MP4 with the
source's audio, and the encoder's output is cut into an initialization segment and one media
segment per fragment, published into the session within its buffer limits."""

import logging
import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
import uuid
from fractions import Fraction

from fmp4_stream import iter_fragmented_mp4, find_fragment_decode_time, parse_video_track
from processing_session import GenerationConflict, SegmentRejected
from session_protocol import InitSegmentDescriptor, SegmentDescriptor, SessionState

logger = logging.getLogger("svp")


def _error_summary(files):
    texts = []
    for handle in files:
        try:
            handle.seek(0)
            text = handle.read().decode("utf-8", "replace").strip()
        except (OSError, ValueError):
            continue
        if text:
            texts.append(text[-2000:])
    return " | ".join(texts)


class Fmp4SessionProcessor:
    def __init__(self, session, script_builder, env_provider, ffmpeg="ffmpeg", vspipe="vspipe"):
        self.session = session
        self.script_builder = script_builder
        self.env_provider = env_provider
        self.ffmpeg = ffmpeg
        self.vspipe = vspipe
        self.stop_event = threading.Event()
        self.processes_lock = threading.Lock()
        self.processes = []
        self.generation = session.generation
        self.sequence = 0
        self.thread = threading.Thread(target=self._run, name=f"svp-fmp4-{session.session_id}", daemon=True)
        self.thread.start()

    # -- lifecycle -----------------------------------------------------------------------------

    def _current(self):
        return not self.stop_event.is_set() and self.session.generation == self.generation

    def _run(self):
        try:
            self._produce()
            if self._current():
                self.session.end(self.generation)
        except (GenerationConflict, SegmentRejected):
            pass
        except Exception as error:  # every other failure fails the session while it is ours
            if self._current():
                try:
                    self.session.fail(self.generation, "fmp4_pipeline_failed", str(error))
                except (GenerationConflict, SegmentRejected):
                    pass
        finally:
            self._end_processes()

    def stop(self):
        self.stop_event.set()
        self._end_processes()
        if threading.current_thread() is not self.thread:
            self.thread.join(timeout=5)

    def _end_processes(self):
        with self.processes_lock:
            processes = list(reversed(self.processes))
            self.processes = []
        for process in processes:
            if process.poll() is None:
                try:
                    process.terminate()
                except OSError:
                    pass
        for process in processes:
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                process.kill()
                try:
                    process.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    pass

    # -- production ----------------------------------------------------------------------------

    def _produce(self):
        metadata = self.session.metadata
        start = self.session.start_position
        remaining = metadata.source_duration - start
        if remaining <= 0:
            return
        rate = Fraction(metadata.source_fps).limit_denominator(100_000)
        frames = max(1, math.ceil(Fraction(remaining) * rate))
        target = max(1, round(metadata.output_fps))
        folder = tempfile.mkdtemp(prefix="mirrowdale-fmp4-")
        errors = [tempfile.TemporaryFile() for _ in range(3)]
        try:
            script = os.path.join(folder, "processor.vpy")
            with open(script, "w", encoding="utf-8") as handle:
                handle.write(
                    self.script_builder(metadata.width, metadata.height, rate.numerator, rate.denominator, frames, target)
                )
            seek = ["-ss", str(start)] if start > 0 else []
            decode_cmd = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "0", *seek,
                          "-i", self.session.file_path, "-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
            vspipe_cmd = [self.vspipe, "--requests", "1", "-c", "y4m", script, "-"]
            encode_cmd = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "yuv4mpegpipe", "-i", "-", *seek,
                          "-i", self.session.file_path, "-map", "0:v", "-map", "1:a?", "-t", repr(float(remaining)),
                          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high",
                          "-level:v", "5.2", "-pix_fmt", "yuv420p", "-g", str(target), "-keyint_min", str(target),
                          "-sc_threshold", "0", "-c:a", "aac", "-b:a", "192k", "-shortest",
                          "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-"]
            with self.processes_lock:
                if self.stop_event.is_set():
                    return
                decoder = subprocess.Popen(decode_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=errors[0], env=self.env_provider())
                self.processes.append(decoder)
                vspipe = subprocess.Popen(vspipe_cmd, stdin=decoder.stdout, stdout=subprocess.PIPE,
                                          stderr=errors[1], env=self.env_provider())
                decoder.stdout.close()
                self.processes.append(vspipe)
                encoder = subprocess.Popen(encode_cmd, stdin=vspipe.stdout, stdout=subprocess.PIPE,
                                           stderr=errors[2], env=self.env_provider())
                vspipe.stdout.close()
                self.processes.append(encoder)
            if encoder.stdout is None:
                raise RuntimeError("FFmpeg encoder stdout is unavailable")
            self._publish(encoder.stdout)
            codes = []
            for process in (decoder, vspipe, encoder):
                codes.append(process.wait(timeout=10))
            if any(code != 0 for code in codes):
                raise RuntimeError(f"processing pipeline exited with {codes}: {_error_summary(errors)}")
        finally:
            for handle in errors:
                handle.close()
            shutil.rmtree(folder, ignore_errors=True)

    def _check_current(self):
        if not self._current():
            raise GenerationConflict("processing generation is no longer current")

    def _wait_for_room(self, size, duration):
        while not self.stop_event.is_set():
            self._check_current()
            with self.session.lock:
                if self.session.state == SessionState.RUNNING and self.session.has_capacity(size, duration):
                    return
            time.sleep(0.02)
        raise GenerationConflict("processing generation was stopped")

    def _write(self, name, data):
        folder = self.session.output_folder
        temporary = os.path.join(folder, f".{name}.tmp")
        with open(temporary, "wb") as handle:
            handle.write(data)
        os.replace(temporary, os.path.join(folder, name))

    def _publish(self, stdout):
        track = None
        held = None  # (part, source start)
        start = self.session.start_position
        duration_total = self.session.metadata.source_duration
        for part in iter_fragmented_mp4(stdout):
            self._check_current()
            if part.kind == "init":
                track = parse_video_track(part.data)
                self._wait_for_room(len(part.data), 0.0)
                name = f"{self.generation}-init-{uuid.uuid4().hex}.mp4"
                self._write(name, part.data)
                self.session.publish_init(
                    InitSegmentDescriptor(generation=self.generation, byte_length=len(part.data), filename=name)
                )
                continue
            if track is None:
                raise RuntimeError("media fragment arrived before initialization")
            decode_time = find_fragment_decode_time(part.data, track.track_id)
            source_start = start + decode_time / track.timescale
            if held is not None:
                self._publish_media(held[0], held[1], source_start - held[1])
            held = (part, source_start)
        if held is not None and duration_total - held[1] > 0.001:
            self._publish_media(held[0], held[1], duration_total - held[1])

    def _publish_media(self, part, source_start, duration):
        if duration <= 0:
            raise RuntimeError("fragment duration is not positive")
        self._wait_for_room(len(part.data), duration)
        name = f"{self.generation}-{self.sequence}-{uuid.uuid4().hex}.m4s"
        self._write(name, part.data)
        accepted = self.session.publish_segment(
            SegmentDescriptor(
                generation=self.generation,
                sequence=self.sequence,
                source_start=source_start,
                duration=duration,
                byte_length=len(part.data),
                filename=name,
                independent=True,
                av_drift_ms=0.0,
            )
        )
        if not accepted:
            raise RuntimeError("fragment exceeded the configured buffer limit")
        self.sequence += 1
