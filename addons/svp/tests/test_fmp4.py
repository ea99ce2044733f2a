"""The MP4 box reader and the session producer, which runs ffmpeg, the stand-in vspipe and
ffmpeg for real and publishes into a real session folder."""

import io
import os
import struct
import subprocess
import time

import pytest

from fmp4_processor import Fmp4SessionProcessor
from fmp4_stream import Mp4Error, find_fragment_decode_time, iter_fragmented_mp4, parse_video_track, read_box
from manager_graph import CapturedManagerGraph, generate_manager_snapshot_stdin_script
from processing_session import ProcessingSession
from session_protocol import OpenSessionRequest, SessionMetadata
import app as svp
from conftest import failing_vspipe


def box(kind, payload=b""):
    return struct.pack(">I4s", 8 + len(payload), kind.encode("latin-1")) + payload


def full(kind, version, payload):
    return box(kind, bytes([version, 0, 0, 0]) + payload)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", None),
        (box("free", b"abc"), ("free", box("free", b"abc"))),
        (struct.pack(">I4s", 0, b"mdat") + b"rest of stream", ("mdat", struct.pack(">I4s", 0, b"mdat") + b"rest of stream")),
        (struct.pack(">I4sQ", 1, b"mdat", 20) + b"abcd", ("mdat", struct.pack(">I4sQ", 1, b"mdat", 20) + b"abcd")),
        (b"\0\0\0", "truncated MP4 box header"),
        (struct.pack(">I4s", 1, b"mdat") + b"\0\0", "truncated extended MP4 box header"),
        (struct.pack(">I4s", 4, b"free"), "invalid MP4 box size: 4"),
        (struct.pack(">I4s", 268_435_457, b"mdat"), "invalid MP4 box size: 268435457"),
        (struct.pack(">I4s", 20, b"moov") + b"abc", "truncated MP4 moov box"),
    ],
)
def test_read_box(data, expected):
    if isinstance(expected, str):
        with pytest.raises(Mp4Error, match=expected):
            read_box(io.BytesIO(data))
    else:
        assert read_box(io.BytesIO(data)) == expected


def init_segment(handler=b"vide", timescale=15360, version=0):
    tkhd = full("tkhd", version, bytes(16 if version else 8) + struct.pack(">I", 7) + bytes(60))
    hdlr = full("hdlr", 0, bytes(4) + handler + bytes(12))
    mdhd = full("mdhd", version, bytes(16 if version else 8) + struct.pack(">I", timescale) + bytes(8))
    avcc = box("avcC", bytes([1, 100, 0, 52, 0xFF]))
    trak = box("trak", tkhd + box("mdia", hdlr + mdhd + box("minf", box("stsd", avcc))))
    return box("ftyp", b"isom") + box("moov", trak)


def moof(track_id, decode_time, version):
    tfdt = full("tfdt", version, struct.pack(">Q" if version else ">I", decode_time))
    return box("moof", box("mfhd", bytes(8)) + box("traf", full("tfhd", 0, struct.pack(">I", track_id)) + tfdt))


def test_video_track_and_decode_times():
    assert parse_video_track(init_segment()) == parse_video_track(init_segment(version=1))
    track = parse_video_track(init_segment())
    assert (track.track_id, track.timescale, track.codec) == (7, 15360, "avc1.640034")
    assert find_fragment_decode_time(moof(7, 2**40, 1), 7) == 2**40
    assert find_fragment_decode_time(moof(7, 512, 0), 7) == 512
    with pytest.raises(Mp4Error, match="fragment has no decode time for the video track"):
        find_fragment_decode_time(moof(7, 1, 0), 8)
    with pytest.raises(Mp4Error, match="initialization segment has no video track"):
        parse_video_track(init_segment(handler=b"soun"))
    with pytest.raises(Mp4Error, match="video track has an invalid timescale"):
        parse_video_track(init_segment(timescale=0))
    with pytest.raises(Mp4Error, match="initialization segment has no moov box"):
        parse_video_track(box("ftyp"))


def test_stream_split():
    stream = init_segment() + moof(7, 0, 0) + box("mdat", b"a") + moof(7, 512, 0) + box("mdat", b"b") + box("mfra")
    parts = list(iter_fragmented_mp4(io.BytesIO(stream + box("mdat", b"ignored")), 7))
    assert [(p.kind, p.decode_time) for p in parts] == [("init", None), ("media", 0), ("media", 512)]
    assert parts[2].data == moof(7, 512, 0) + box("mdat", b"b")
    with pytest.raises(Mp4Error, match="fragmented MP4 has no initialization segment"):
        list(iter_fragmented_mp4(io.BytesIO(moof(7, 0, 0))))


def test_real_encoder_output_reads(clip):
    output = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", clip, "-c:v", "libx264", "-g", "30",
                             "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-"],
                            check=True, capture_output=True).stdout
    parts = list(iter_fragmented_mp4(io.BytesIO(output)))
    track = parse_video_track(parts[0].data)
    assert track.codec.startswith("avc1.") and len(parts) >= 3
    times = [find_fragment_decode_time(p.data, track.track_id) for p in parts[1:]]
    assert times == sorted(times) and times[0] == 0


META = dict(width=64, height=48, source_fps=30.0, output_fps=60.0, mime_type="video/mp4")


def session_for(tmp_path, clip, start=0.0, byte_limit=134_217_728, duration_limit=30.0):
    request = OpenSessionRequest.parse_obj({
        "protocol_version": 1, "generation": 1, "file_path": clip, "start_position": start,
        "max_buffer_bytes": byte_limit, "max_buffer_duration": duration_limit,
        "graph": {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/s/r.vpy", "snapshot_sha256": "0" * 64}})
    metadata = SessionMetadata(source_duration=2.0, initial_source_position=start, **META)
    return ProcessingSession("sid", request, metadata, str(tmp_path / "out"))


def producer(session, tools):
    graph = CapturedManagerGraph(1, "/s/r.vpy", "0" * 64, b"video_in.set_output()\n")
    build = lambda w, h, n, d, f, t: generate_manager_snapshot_stdin_script(graph, 64, 48, n, d, f)
    return Fmp4SessionProcessor(session, build, svp.get_clean_env, ffmpeg="ffmpeg", vspipe=os.environ["MIRROWDALE_VSPIPE"])


def wait_for(predicate, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_producer_publishes_whole_source(tmp_path, clip, tools):
    session = session_for(tmp_path, clip)
    worker = producer(session, tools)
    assert wait_for(lambda: session.state != "running"), "producer did not finish"
    worker.stop()
    assert session.state == "ended", [e.message for e in session.events if e.type == "terminal_error"]
    segments = [e.segment for e in session.events if e.type == "segment_ready"]
    assert [s.sequence for s in segments] == list(range(len(segments))) and len(segments) >= 2
    assert segments[-1].source_start + segments[-1].duration == pytest.approx(2.0)
    init = next(e.init_segment for e in session.events if e.type == "init_ready")
    data = session.read_owned_file(1, init.filename)
    assert parse_video_track(data).timescale > 0


def test_producer_waits_for_room_and_stops_without_failing(tmp_path, clip, tools):
    # Segments are one second long: the first (0.5 s to 1.5 s) fits the buffer, the last half
    # second does not, so the producer is still waiting for room when the session is paused.
    session = session_for(tmp_path, clip, start=0.5, duration_limit=1.2)
    session.pause(1)
    worker = producer(session, tools)
    time.sleep(1.0)
    assert [e.type for e in session.events] == ["metadata", "paused"]
    session.resume(1)
    assert wait_for(lambda: any(e.type == "segment_ready" for e in session.events))
    first = next(e.segment for e in session.events if e.type == "segment_ready")
    assert first.source_start == pytest.approx(0.5)
    session.pause(1)
    worker.stop()
    assert session.state == "paused" and not worker.thread.is_alive()


def test_pipeline_failure_fails_session(tmp_path, clip, tools, monkeypatch):
    failing_vspipe(tmp_path, monkeypatch, "Python exception: bad graph")
    session = session_for(tmp_path, clip)
    worker = producer(session, tools)
    assert wait_for(lambda: session.state == "failed")
    worker.stop()
    event = session.events[-1]
    assert event.error_code == "fmp4_pipeline_failed"
    assert event.message.startswith("processing pipeline exited with [")
    assert "Python exception: bad graph" in event.message
