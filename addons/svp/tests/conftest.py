"""Fixtures of the SVP add-on's suite: real ffmpeg clips made from lavfi sources, a stand-in
vspipe (tests/fake_vspipe.py) found through MIRROWDALE_VSPIPE, stand-in plug-in files and a
stand-in vapoursynth module (Debian packages neither)."""

import hashlib
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE / "stubs"))


def make_clip(path, seconds=2, rate=30, audio=True, size="64x48"):
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               f"testsrc2=size={size}:rate={rate}:duration={seconds}"]
    if audio:
        command += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:a", "aac", "-shortest"]
    command += ["-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)]
    subprocess.run(command, check=True)
    return str(path)


@pytest.fixture(scope="session")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clips") / "clip.mp4")


@pytest.fixture
def tools(tmp_path, monkeypatch):
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    for name in ("libsvpflow1.so", "libsvpflow2.so"):
        (plugins / name).write_bytes(b"")
    monkeypatch.setenv("MIRROWDALE_VSPIPE", str(HERE / "fake_vspipe.py"))
    monkeypatch.setenv("MIRROWDALE_SVP_PLUGIN_PATH", str(plugins))
    return plugins


def failing_vspipe(folder, monkeypatch, message):
    """A vspipe that answers --version but fails every run with `message` on standard error."""
    path = folder / "failing-vspipe"
    path.write_text(f"#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho '{message}' >&2\nexit 1\n")
    path.chmod(0o755)
    monkeypatch.setenv("MIRROWDALE_VSPIPE", str(path))
    return str(path)


@pytest.fixture
def snapshot_root(tmp_path, monkeypatch):
    root = tmp_path / "snapshots"
    root.mkdir(mode=0o700)
    os.chmod(root, 0o700)
    monkeypatch.setenv("MIRROWDALE_SVP_SNAPSHOT_ROOT", str(root))
    return root


def write_snapshot(root, text=b"video_in.set_output()\n", name="rev-1.vpy"):
    path = root / name
    path.write_bytes(text)
    return {"kind": "manager_snapshot", "revision": 1, "snapshot_path": str(path),
            "snapshot_sha256": hashlib.sha256(text).hexdigest()}
