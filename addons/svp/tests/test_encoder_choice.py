"""Which H.264 encoder a stream uses: NVENC only when ffmpeg can encode with it here, else libx264.
Debian's ffmpeg lists h264_nvenc on machines without an NVIDIA GPU, as this one does; a stand-in
ffmpeg plays a machine where the trial encode works."""

import os
import shutil
import stat
import subprocess

import pytest
from fastapi.testclient import TestClient

import app as svp
from session_api import ProcessingSessionService


def lists_nvenc(ffmpeg):
    listed = subprocess.run([ffmpeg, "-hide_banner", "-encoders"], capture_output=True, stdin=subprocess.DEVNULL)
    return b"h264_nvenc" in listed.stdout


def nvenc_encodes(ffmpeg):
    trial = [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=s=256x144:d=0.2", "-frames:v",
             "2", "-c:v", "h264_nvenc", "-f", "null", "-"]
    return subprocess.run(trial, capture_output=True, stdin=subprocess.DEVNULL).returncode == 0


def unusable_nvenc_ffmpeg():
    """This machine's ffmpeg when it lists NVENC and cannot use it, else a skip."""
    real = shutil.which("ffmpeg")
    if real is None or not lists_nvenc(real):
        pytest.skip("this ffmpeg does not list h264_nvenc")
    if nvenc_encodes(real):
        pytest.skip("NVENC works on this machine")
    return real


def fake_ffmpeg(tmp_path, trial_code):
    """An ffmpeg that lists h264_nvenc and answers the NVENC trial with `trial_code`."""
    path = tmp_path / f"ffmpeg-{trial_code}"
    path.write_text("#!/bin/sh\n"
                    "case \"$*\" in\n"
                    "  *-encoders*) echo ' V....D h264_nvenc           NVIDIA NVENC H.264 encoder'; exit 0;;\n"
                    f"  *h264_nvenc*) echo trial >> \"{tmp_path}/trials\"; exit {trial_code};;\n"
                    "esac\nexit 0\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.fixture(autouse=True)
def fresh_trials(monkeypatch):
    monkeypatch.setattr(svp, "_NVENC_TRIALS", {}, raising=False)


def test_listed_but_unusable_nvenc_is_not_chosen(monkeypatch):
    monkeypatch.setenv("MIRROWDALE_FFMPEG", unusable_nvenc_ffmpeg())
    assert svp.check_nvenc() is False


@pytest.mark.parametrize("trial_code, chosen", [(0, True), (1, False)])
def test_trial_encode_decides_once(tmp_path, monkeypatch, trial_code, chosen):
    monkeypatch.setenv("MIRROWDALE_FFMPEG", fake_ffmpeg(tmp_path, trial_code))
    assert svp.check_nvenc() is chosen
    assert svp.check_nvenc() is chosen
    assert (tmp_path / "trials").read_text().count("trial") == 1


def test_stream_plays_with_the_cpu_encoder_where_nvenc_is_listed_but_unusable(tmp_path, tools, clip, monkeypatch):
    monkeypatch.setenv("MIRROWDALE_FFMPEG", unusable_nvenc_ffmpeg())
    monkeypatch.setattr(svp, "EPOCH", svp.TransitionEpoch())
    monkeypatch.setattr(svp, "check_vapoursynth", lambda: True)
    service = ProcessingSessionService(str(tmp_path / "sessions"), svp.processing_session_metadata,
                                       svp.start_processing_session)
    monkeypatch.setattr(svp, "SESSIONS", service)
    with TestClient(svp.app) as client:
        try:
            answer = client.post("/svp/play", json={"file_path": clip, "target_fps": 60})
            assert answer.status_code == 200, answer.text
            stream = svp.ACTIVE_STREAMS[answer.json()["stream_id"]]
            assert not stream.use_nvenc
            encode = stream.commands()[2]
            assert encode[encode.index("-c:v") + 1] == "libx264"
        finally:
            client.post("/svp/stop", json={})
            service.stop_all()
            svp.ACTIVE_STREAMS.clear()
