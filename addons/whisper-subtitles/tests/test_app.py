import importlib
import json
import os
import subprocess
import threading
import time

import socket

import faster_whisper
import httpx
import pytest
import uvicorn

TOKEN = {"x-mirrowdale-addon-token": "test-token"}


def make_clip(path, seconds=3, audio=True):
    inputs = ["-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=64x48:rate=5"]
    if audio:
        inputs += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *inputs, "-shortest",
                    "-pix_fmt", "yuv420p", str(path)], check=True)
    return str(path)


@pytest.fixture
def service(monkeypatch):
    faster_whisper.CALLS.clear()
    faster_whisper.LOADS.clear()
    faster_whisper.GATE = None
    faster_whisper.SCRIPT = [[(0.25, 1.0, " hello ")], [(0.5, 1.25, "world"), (1.3, 1.4, "  ")]]
    import app
    module = importlib.reload(app)
    # A real server on loopback, so that event streams arrive frame by frame.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(module.app, host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.01)
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=30) as client:
        yield module, client
        client.post("/whisper/stop", headers=TOKEN)
    server.should_exit = True
    thread.join(10)


def wait_for(client, stream_id, state, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        answer = client.get(f"/whisper/status/{stream_id}", headers=TOKEN).json()
        if answer["state"] == state:
            return answer
        time.sleep(0.05)
    raise AssertionError(f"{stream_id} never became {state}: {answer}")


def test_every_route_needs_the_token(service):
    _, client = service
    assert client.get("/health").status_code == 401
    assert client.get("/health", headers={"x-mirrowdale-addon-token": "nope"}).status_code == 401
    assert client.get("/health", headers=TOKEN).json() == {"status": "ok", "cuda_available": False, "model_loaded": False}


def test_generates_cues_chunk_by_chunk_then_keeps_them_beside_the_video(service, tmp_path):
    module, client = service
    video = make_clip(tmp_path / "clip.mp4")
    config = {"chunk_duration": 2, "language": "en", "task": "transcribe", "model_size": "tiny", "beam_size": 3}
    faster_whisper.GATE = threading.Event()
    answer = client.post("/whisper/generate", headers=TOKEN,
                         json={"file_path": video, "stream_id": "s1", "config": config})
    assert answer.status_code == 200
    assert answer.json()["cached"] is False and answer.json()["completed"] is False

    frames = []
    with client.stream("GET", "/whisper/events/s1", headers=TOKEN) as stream:
        assert stream.headers["content-type"].startswith("text/event-stream")
        faster_whisper.GATE.set()
        for line in stream.iter_lines():
            if line.startswith("data: "):
                frames.append(json.loads(line[6:]))
    assert [f["type"] for f in frames] == ["started", "cue", "progress", "cue", "progress", "completed"]
    assert frames[1] == {"type": "cue", "stream_id": "s1", "start": 0.25, "end": 1.0, "text": "hello"}
    assert frames[3]["start"] == 2.5 and frames[3]["text"] == "world"
    assert frames[4]["progress"] == 100.0 and frames[4]["chunk"] == 1
    cache = tmp_path / "clip.en.vtt"
    assert frames[-1]["cue_path"] == str(cache) and frames[-1]["chunks_processed"] == 2
    assert faster_whisper.LOADS == [("tiny", "cpu", "int8")]
    assert faster_whisper.CALLS[0] == {"language": "en", "task": "transcribe", "beam_size": 3, "vad_filter": True,
                                       "suppress_tokens": [-1]}

    expected = "WEBVTT\n\n00:00:00.250 --> 00:00:01.000\nhello\n\n00:00:02.500 --> 00:00:03.250\nworld\n\n"
    assert cache.read_text() == expected
    assert client.get("/whisper/vtt/s1/subtitles.vtt", headers=TOKEN).text == expected
    meta = json.loads((tmp_path / "clip.en.vtt.mirrowdale.json").read_text())
    assert meta == {"source_type": "whisper", "cue_format": "vtt", "language": "en", "task": "transcribe",
                    "model_size": "tiny"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.en.vtt", "clip.en.vtt.mirrowdale.json", "clip.mp4"]
    status = client.get("/whisper/status/s1", headers=TOKEN).json()
    assert status["state"] == "completed" and status["progress"] == 100.0

    # A second request is answered from the kept file without transcribing again.
    again = client.post("/whisper/generate", headers=TOKEN, json={"file_path": video, "config": config}).json()
    assert again["cached"] is True and again["completed"] is True and again["cue_path"] == str(cache)
    assert len(faster_whisper.CALLS) == 2


def test_refusals(service, tmp_path):
    _, client = service
    missing = client.post("/whisper/generate", headers=TOKEN, json={"file_path": str(tmp_path / "none.mp4")})
    assert (missing.status_code, missing.json()) == (404, {"detail": "Video file not found"})
    silent = client.post("/whisper/generate", headers=TOKEN,
                         json={"file_path": make_clip(tmp_path / "silent.mp4", audio=False), "stream_id": "q"})
    assert (silent.status_code, silent.json()) == (500, {"detail": "No audio stream found in video"})
    assert client.get("/whisper/status/q", headers=TOKEN).json()["state"] == "failed"
    for path in ("/whisper/status/nope", "/whisper/events/nope"):
        assert client.get(path, headers=TOKEN).json() == {"detail": "Stream not found"}
    assert client.get("/whisper/vtt/nope/subtitles.vtt", headers=TOKEN).status_code == 404
    assert client.post("/whisper/generate", headers=TOKEN, json={"stream_id": "x"}).status_code == 422


def test_stop_ends_the_job_and_removes_its_files(service, tmp_path):
    module, client = service
    faster_whisper.GATE = threading.Event()
    video = make_clip(tmp_path / "long.mkv")
    client.post("/whisper/generate", headers=TOKEN, json={"file_path": video, "stream_id": "run"})
    job = module._active_streams["run"]
    assert os.path.isdir(job.temp_dir)
    with client.stream("GET", "/whisper/events/run", headers=TOKEN) as stream:
        assert client.post("/whisper/stop", headers=TOKEN).json() == {"success": True, "message": "All streams stopped"}
        frames = [json.loads(line[6:]) for line in stream.iter_lines() if line.startswith("data: ")]
    faster_whisper.GATE.set()
    assert frames == [{"type": "stopped", "stream_id": "run"}]
    assert not os.path.exists(job.temp_dir)
    assert client.get("/whisper/status/run", headers=TOKEN).status_code == 404
    assert not (tmp_path / "long.ja.translated.vtt").exists()


@pytest.mark.parametrize("request_fields, config, expected", [
    ({}, {}, {"language": "ja", "task": "translate", "start_position": 0.0, "chunk_duration": 30}),
    ({"language": "", "start_position": 0}, {"language": "de", "start_position": 5}, {"language": "de", "start_position": 5}),
    ({"language": "fr", "task": "transcribe"}, {"language": "de"}, {"language": "fr", "task": "transcribe"}),
    ({}, {"language": "", "vad_filter": False}, {"language": "", "vad_filter": False}),
])
def test_settings_come_from_the_request_then_the_section(service, request_fields, config, expected):
    module, _ = service
    settings = module.job_settings(config, **request_fields)
    assert {k: settings[k] for k in expected} == expected


@pytest.mark.parametrize("video, language, task, name", [
    ("/v/a.b.mp4", "ja", "translate", "/v/a.b.ja.translated.vtt"),
    ("/v/clip", "en", "transcribe", "/v/clip.en.vtt"),
])
def test_cache_names(service, video, language, task, name):
    module, _ = service
    assert str(module.cache_path_for(video, language, task)) == name


@pytest.mark.parametrize("seconds, text", [(0, "00:00:00.000"), (62.3454, "00:01:02.345"),
                                           (3600 * 100 + 0.0006, "100:00:00.001")])
def test_timestamps(service, seconds, text):
    module, _ = service
    assert module.format_timestamp(seconds) == text
