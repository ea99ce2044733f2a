"""The add-on's HTTP endpoints, driven through FastAPI's test client with the stand-in vspipe:
health, the HLS start and stop with their transition order, stream files, and the processing
session routes from open to stop."""

import hashlib
import os
import threading
import time

import pytest
from fastapi.testclient import TestClient

import app as svp
from conftest import failing_vspipe, make_clip, write_snapshot
from session_api import ProcessingSessionService, ProcessorUnavailable
from session_protocol import SessionMetadata


@pytest.fixture
def client(tmp_path, tools, monkeypatch):
    monkeypatch.setattr(svp, "EPOCH", svp.TransitionEpoch())
    monkeypatch.setattr(svp, "check_vapoursynth", lambda: True)
    monkeypatch.setattr(svp, "check_nvenc", lambda: False)
    service = ProcessingSessionService(str(tmp_path / "sessions"), svp.processing_session_metadata,
                                       svp.start_processing_session)
    monkeypatch.setattr(svp, "SESSIONS", service)
    with TestClient(svp.app) as c:
        yield c
    service.stop_all()
    for stream in list(svp.ACTIVE_STREAMS.values()):
        stream._end_processes()
        stream._remove_folder()
    svp.ACTIVE_STREAMS.clear()


def test_health(client, tools, monkeypatch):
    assert client.get("/health").json() == {"status": "ok", "ready": True, "vapoursynth_available": True,
                                            "vspipe_available": True, "svp_plugins_available": True,
                                            "nvenc_available": False, "source_filter_available": False,
                                            "bestsource_available": False, "ffms2_available": False,
                                            "lsmas_available": False, "nvof_ready": False, "missing": []}
    # A core with one source plug-in loaded, and an NVIDIA driver present.
    import vapoursynth
    monkeypatch.setattr(vapoursynth, "core", type("Core", (), {"lsmas": object()})(), raising=False)
    monkeypatch.setattr(svp, "NVIDIA_CONTROL_DEVICE", str(tools / "libsvpflow1.so"))
    found = client.get("/health").json()
    assert (found["source_filter_available"], found["lsmas_available"], found["ffms2_available"]) == (True, True, False)
    assert found["nvof_ready"]

    (tools / "libsvpflow2.so").unlink()
    monkeypatch.setattr(svp, "check_vapoursynth", lambda: False)
    answer = client.get("/health")
    assert answer.status_code == 200 and answer.json()["status"] == "degraded" and not answer.json()["ready"]
    assert answer.json()["missing"] == ["VapourSynth", "SVPflow plugins"]
    assert not answer.json()["nvof_ready"]


@pytest.mark.parametrize("value", [0, -2, 1.5, "4", True])
def test_bad_transition_id(client, value):
    for path in ("/svp/play", "/svp/stop"):
        answer = client.post(path, json={"file_path": "/x", "transition_id": value})
        assert (answer.status_code, answer.json()) == (422, {"detail": "transition_id must be a positive integer"})


def test_transition_order(client, clip):
    assert client.post("/svp/stop", json={"transition_id": 5}).json() == {"success": True,
                                                                          "message": "All SVP streams stopped"}
    late = client.post("/svp/play", json={"file_path": clip, "transition_id": 3})
    assert (late.status_code, late.json()["detail"]) == (409, "SVP start was superseded")
    # Without an id the epoch grows by one (to 6): a stop with 5 is then out of date.
    client.post("/svp/stop", content=b"")
    assert client.post("/svp/stop", json={"transition_id": 5}).json() == {"success": True, "superseded": True,
        "message": "A newer SVP transition already completed this cleanup"}
    assert client.post("/svp/play", content=b"not json").json() == {"detail": "Invalid SVP play request"}


def test_start_refusals(client, clip, tools):
    assert client.post("/svp/play", json={"file_path": clip + ".gone"}).json() == {"detail": "Video file not found"}
    assert client.post("/svp/play", json={"file_path": clip, "target_fps": 0}).status_code == 422
    assert client.post("/svp/play", json={"file_path": clip, "target_bitrate": "-map 0"}).status_code == 422
    (tools / "libsvpflow1.so").unlink()
    answer = client.post("/svp/play", json={"file_path": clip})
    assert (answer.status_code, answer.json()) == (503, {"detail": "SVP plugins not found"})


def test_source_near_target_is_skipped(client, tmp_path):
    near = make_clip(tmp_path / "near.mp4", seconds=1, rate="60000/1001", audio=False)
    answer = client.post("/svp/play", json={"file_path": near, "target_fps": 60}).json()
    assert answer["skipped"] and answer["message"] == "SVP stream not needed"
    assert answer["reason"] == "Source fps (59.94) already near target (60fps)"
    assert list(answer) == ["success", "skipped", "reason", "duration", "source_resolution", "message"]


def test_stream_plays_and_serves_files(client, clip):
    answer = client.post("/svp/play", json={"file_path": clip, "target_fps": 60, "transition_id": 1})
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert body["message"] == "SVP stream started" and body["source_resolution"] == {"width": 64, "height": 48}
    playlist = client.get(body["stream_url"])
    assert playlist.headers["content-type"] == "application/vnd.apple.mpegurl"
    assert playlist.headers["cache-control"] == "no-cache, no-store, must-revalidate"
    segment = next(line for line in playlist.text.splitlines() if line.startswith("segment_"))
    media = client.get(f"/svp/stream/{body['stream_id']}/{segment}")
    assert media.headers["content-type"] == "video/mp2t" and media.content[:1] == b"G"
    for name in ("..", "%2e%2e%2fsvp_stdin.vpy", "missing.ts"):
        assert client.get(f"/svp/stream/{body['stream_id']}/{name}").status_code == 404
    assert client.get("/svp/stream/nope/stream.m3u8").json() == {"detail": "Stream not found"}
    client.post("/svp/stop", json={"transition_id": 2})
    assert client.get(body["stream_url"]).status_code == 404


def test_gpu_renderer_failure_and_both_errors(client, clip, tmp_path, monkeypatch):
    failing_vspipe(tmp_path, monkeypatch, "Error: unable to init GPU-based renderer")
    answer = client.post("/svp/play", json={"file_path": clip})
    assert answer.status_code == 500
    first, second = answer.json()["detail"].split("\nCPU fallback also failed: ")
    assert first.startswith("SVP NVIDIA Optical Flow/GPU renderer failed to initialize. vspipe error:")
    assert second.startswith("SVP NVIDIA Optical Flow/GPU renderer failed")


def test_encode_command_and_gain(tmp_path):
    stream = svp.SVPStream.__new__(svp.SVPStream)
    stream.__dict__.update(ffmpeg="ffmpeg", vspipe="vspipe", video_path="/v.mp4", start_position=0.0, target_resolution=None,
                           folder=str(tmp_path), use_nvenc=False, target_bitrate=None, target_fps=60,
                           audio_gain=-0.4, stream_id="s")
    encode = stream.commands()[2]
    assert encode[encode.index("-c:v"):encode.index("-c:v") + 8] == ["-c:v", "libx264", "-preset", "ultrafast",
                                                                   "-tune", "zerolatency", "-crf", "23"]
    assert "-af" not in encode
    stream.audio_gain = -0.6
    encode = stream.commands()[2]
    assert encode[encode.index("-af") + 1] == "volume=-0.6dB"


# --- processing sessions ----------------------------------------------------------------------


def open_body(clip, graph, **extra):
    return {"protocol_version": 1, "generation": 1, "file_path": clip, "graph": graph, **extra}


@pytest.mark.parametrize("change", [{"protocol_version": 2}, {"unknown": 1}, {"max_buffer_bytes": 0}])
def test_open_validation(client, clip, snapshot_root, change):
    answer = client.post("/svp/sessions", json={**open_body(clip, write_snapshot(snapshot_root)), **change})
    assert answer.status_code == 422


def test_open_refuses_untrusted_snapshots(client, clip, snapshot_root, tmp_path, monkeypatch):
    graph = write_snapshot(snapshot_root)
    (snapshot_root / "rev-1.vpy").write_bytes(b"rewritten()\n")
    answer = client.post("/svp/sessions", json=open_body(clip, graph))
    assert (answer.status_code, answer.json()["detail"]) == (
        503, {"code": "processor_unavailable", "message": "SVP Manager snapshot hash does not match"})
    outside = tmp_path / "elsewhere.vpy"
    outside.write_bytes(b"x")
    graph = {**graph, "snapshot_path": str(outside), "snapshot_sha256": hashlib.sha256(b"x").hexdigest()}
    assert client.post("/svp/sessions", json=open_body(clip, graph)).json()["detail"]["message"] == \
        "SVP Manager snapshot is outside the trusted root"
    os.symlink(outside, snapshot_root / "link.vpy")
    graph["snapshot_path"] = str(snapshot_root / "link.vpy")
    assert client.post("/svp/sessions", json=open_body(clip, graph)).json()["detail"]["message"] == \
        "SVP Manager snapshot is not a regular file"
    os.chmod(snapshot_root, 0o755)
    assert client.post("/svp/sessions", json=open_body(clip, graph)).json()["detail"]["message"] == \
        "SVP Manager snapshot root is not private"


def wait_for(predicate, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_session_journey(client, tmp_path, snapshot_root):
    # Long enough that the session is still running when it is sought: an ended one refuses seeks.
    clip = make_clip(tmp_path / "long.mp4", seconds=10)
    opened = client.post("/svp/sessions", json=open_body(clip, write_snapshot(snapshot_root), max_buffer_duration=1.5))
    assert opened.status_code == 200, opened.text
    sid = opened.json()["session_id"]
    assert opened.json() == {"protocol_version": 1, "session_id": sid, "generation": 1, "state": "running"}
    first = client.get(f"/svp/sessions/{sid}/events", params={"after": -1, "limit": 1}).json()
    assert first["next_cursor"] == 0 and first["events"][0]["type"] == "metadata"
    assert first["events"][0]["metadata"]["output_fps"] == 60.0
    assert first["events"][0]["metadata"]["mime_type"] == 'video/mp4; codecs="avc1.640034, mp4a.40.2"'

    def events():
        return client.get(f"/svp/sessions/{sid}/events", params={"after": 0, "limit": 256}).json()["events"]

    assert wait_for(lambda: any(e["type"] == "segment_ready" for e in events()))
    init = next(e["init_segment"] for e in events() if e["type"] == "init_ready")
    data = client.get(f"/svp/sessions/{sid}/segments/1/{init['filename']}")
    assert data.headers["content-type"] == "video/mp4" and len(data.content) == init["byte_length"]
    assert client.get(f"/svp/sessions/{sid}/segments/2/{init['filename']}").json()["detail"]["code"] == \
        "generation_conflict"
    status = client.request("DELETE", f"/svp/sessions/{sid}/segments", json={"protocol_version": 1, "generation": 1,
                                                                           "sequence": 0}).json()
    assert status["state"] in ("running", "ended")
    seek = client.post(f"/svp/sessions/{sid}/seek", json={"protocol_version": 1, "expected_generation": 1,
                                                          "generation": 1, "position": 1.0})
    assert seek.status_code == 422
    seek = client.post(f"/svp/sessions/{sid}/seek", json={"protocol_version": 1, "expected_generation": 1,
                                                          "generation": 2, "position": 1.0})
    assert seek.status_code == 200 and seek.json()["generation"] == 2
    assert client.delete(f"/svp/sessions/{sid}", params={"expected_generation": 1}).status_code == 409
    assert client.delete(f"/svp/sessions/nope", params={"expected_generation": 1,
                                                        "protocol_version": 2}).json()["detail"]["code"] == \
        "invalid_protocol_version"
    stopped = client.delete(f"/svp/sessions/{sid}", params={"expected_generation": 2})
    assert stopped.json()["state"] == "stopped"
    assert client.get(f"/svp/sessions/{sid}").json()["detail"] == {"code": "session_not_found",
                                                                  "message": "processing session not found"}


def test_open_overlapping_stop_all_is_superseded(tmp_path):
    entered, release = threading.Event(), threading.Event()
    metadata = SessionMetadata(source_duration=1, width=2, height=2, source_fps=1, output_fps=1, mime_type="m",
                               initial_source_position=0)

    def slow_metadata(request):
        entered.set()
        release.wait(5)
        return metadata

    service = ProcessingSessionService(str(tmp_path / "root"), slow_metadata, None)
    outcome = []

    def opener():
        try:
            service.open(None)
            outcome.append("opened")
        except ProcessorUnavailable as error:
            outcome.append(str(error))

    thread = threading.Thread(target=opener)
    thread.start()
    assert entered.wait(5)
    service.stop_all()
    release.set()
    thread.join(5)
    assert outcome == ["processing session open was superseded"]
    assert service.registry.sessions == {}
