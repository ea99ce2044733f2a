"""Tool discovery, the clean environment, the two VapourSynth script generators (golden files,
and no way for a value to become code), reading a source and the audio peak rule."""

import ast
import os
import pathlib

import pytest

import app as svp
from manager_graph import CapturedManagerGraph, generate_manager_snapshot_stdin_script, parse_graph_info, ManagerGraphUnavailable

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"


def assignments(script):
    tree = ast.parse(script)
    return {node.targets[0].id: ast.literal_eval(node.value) for node in tree.body
            if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
            and isinstance(node.value, ast.Constant)}


def check_golden(name, text):
    path = GOLDEN / name
    if os.environ.get("UPDATE_GOLDEN"):
        path.write_text(text)
    assert text == path.read_text()


def test_interpolation_script_golden(monkeypatch, tmp_path):
    monkeypatch.setenv("MIRROWDALE_SVP_PLUGIN_PATH", "/opt/svp/plugins")
    monkeypatch.setattr(svp.os.path, "isdir", lambda p: p == "/opt/svp/plugins")
    script = svp.generate_vspipe_stdin_script(64, 48, 30000, 1001, 120, 60, "balanced")
    check_golden("interpolation-balanced.vpy", script)
    values = assignments(script)
    assert values["analyse_params"] == ("{gpu:1,nvof:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,"
                                        "distance:-8,bad:{sad:2000,range:24}},type:2,distance:8}},refine:[{thsad:200}]}")
    assert values["smooth_params"] == "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}"
    assert values["super_params"] == "{gpu:1,pel:2,scale:{up:0,down:2}}"


def test_manager_script_golden():
    graph = CapturedManagerGraph(3, "/tmp/snap/rev-3.vpy", "0" * 64, b"video_in.set_output()\n")
    check_golden("manager-snapshot.vpy", generate_manager_snapshot_stdin_script(graph, 64, 48, 30, 1, 60))


@pytest.mark.parametrize(
    "kwargs, key, expected",
    [
        (dict(use_nvof=False), "super_params", "{gpu:0,pel:2,scale:{up:0,down:2}}"),
        (dict(use_nvof=False), "smooth_params", "{rate:{num:60,den:1,abs:true},algo:23,mask:{area:100},scene:{}}"),
        (dict(custom_analyse="{gpu:1,nvof:1,x:1}"), "analyse_params", "{gpu:1,nvof:1,x:1}"),
        (dict(use_nvof=False, custom_smooth="{rate:{num:5},gpuid:0,algo:2}"), "smooth_params",
         "{rate:{num:5},gpuid:0,algo:2}"),
        (dict(shader=13, artifact_masking=50), "smooth_params",
         "{rate:{num:60,den:1,abs:true},gpuid:0,algo:13,mask:{area:50},scene:{}}"),
        (dict(preset="nonsense"), "super_params", "{gpu:1,pel:2,scale:{up:0,down:2}}"),
    ],
)
def test_parameter_strings(kwargs, key, expected):
    script = svp.generate_vspipe_stdin_script(64, 48, 30, 1, 60, 60, **{"preset": "balanced", **kwargs})
    assert assignments(script)[key] == expected


HOSTILE = "x'); import os; os.system('touch /tmp/pwned'); ('\n\\'"


def test_hostile_texts_stay_literals():
    script = svp.generate_vspipe_stdin_script(64, 48, 30, 1, 60, 60, preset=HOSTILE, custom_super=HOSTILE,
                                              custom_analyse=HOSTILE, custom_smooth=HOSTILE + "rate:")
    values = assignments(script)
    assert values["super_params"] == HOSTILE and values["analyse_params"] == HOSTILE
    assert "import os" not in script.replace(repr(HOSTILE), "").replace(repr(HOSTILE + "rate:"), "")
    graph = CapturedManagerGraph(1, "/tmp/a'\nimport os#.vpy", "0" * 64, b"print('hi')\n")
    managed = generate_manager_snapshot_stdin_script(graph, 64, 48, 30, 1, 60)
    assert assignments(managed)["__file__"] == graph.path


@pytest.mark.parametrize("bad", [dict(width="64; import os"), dict(fps_num=29.97), dict(num_frames=True),
                                 dict(shader="23}"), dict(target_fps="60,x")])
def test_numbers_must_be_integers(bad):
    args = {"width": 64, "height": 48, "fps_num": 30, "fps_den": 1, "num_frames": 60, "target_fps": 60}
    shader = bad.pop("shader", 23)
    args.update(bad)
    with pytest.raises(ValueError, match="must be an integer"):
        svp.generate_vspipe_stdin_script(**args, shader=shader)


def test_tool_lookup_and_clean_env(monkeypatch, tmp_path):
    monkeypatch.setenv("MIRROWDALE_VSPIPE", str(tmp_path / "missing"))
    monkeypatch.setenv("PATH", f"{tmp_path}:/usr/bin::/opt/x")
    (tmp_path / "vspipe").write_text("#!/bin/sh\n")
    (tmp_path / "vspipe").chmod(0o755)
    assert svp.get_vspipe_path() == str(tmp_path / "vspipe")
    monkeypatch.setenv("VIRTUAL_ENV", "/venv")
    monkeypatch.setenv("MIRROWDALE_VS_PYTHON", "")
    monkeypatch.setenv("MIRROWDALE_FFMPEG", "/usr/bin/ffmpeg")
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    env = svp.get_clean_env()
    assert env["PATH"] == f"/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:{tmp_path}:/opt/x"
    assert "VIRTUAL_ENV" not in env and "MIRROWDALE_VS_PYTHON" not in env
    assert env["MIRROWDALE_FFMPEG"] == "/usr/bin/ffmpeg"
    assert env["XDG_RUNTIME_DIR"] == f"/run/user/{os.getuid()}"


def fake_ffprobe(tmp_path, monkeypatch, rate):
    path = tmp_path / "ffprobe"
    path.write_text("#!/bin/sh\ncase \"$*\" in *a:0*) echo audio;; *) echo '{\"streams\":[{\"width\":64,\"height\":48,"
                    f"\"avg_frame_rate\":\"{rate}\",\"duration\":\"2.0\"}}]}}';; esac\n")
    path.chmod(0o755)
    monkeypatch.setenv("MIRROWDALE_FFPROBE", str(path))


@pytest.mark.parametrize("rate, fps, pair, frames", [
    ("0/0", 30.0, (0, 0), 60), ("30000/1001", 30000 / 1001, (30000, 1001), 59), ("25", 25.0, (25000, 1000), 50)])
def test_video_info_rates(tmp_path, monkeypatch, rate, fps, pair, frames):
    fake_ffprobe(tmp_path, monkeypatch, rate)
    info = svp.get_video_info("/any")
    assert (info["src_fps"], (info["src_fps_num"], info["src_fps_den"]), info["num_frames"]) == (fps, pair, frames)


def test_video_info_of_real_clip(clip):
    info = svp.get_video_info(clip)
    assert info["success"] and (info["width"], info["height"], info["src_fps"], info["has_audio"]) == (64, 48, 30.0, True)
    assert svp.get_video_info(clip + ".missing") == {"success": False}


@pytest.mark.parametrize("peak, gain", [(-1.0, -1.0), (-20.0, 0.0), (15.0, -12.0), (-2.0, 0.0)])
def test_audio_gain(peak, gain):
    assert svp.gain_for_peak(peak) == gain


def test_audio_gain_of_real_clip(clip):
    gain = svp.detect_audio_gain(clip)
    assert gain is not None and -12.0 <= gain <= 0.0


@pytest.mark.parametrize("text, message", [
    ("Height: 48\nFPS: 60/1\nFormat Name: YUV420P8", "did not report width"),
    ("Width: 64\nHeight: 48\nFPS: 60/0\nFormat Name: YUV420P8", "did not report a constant frame rate"),
    ("Width: 64\nHeight: 48\nFPS: 60/1\nFormat Name: RGB24", "must be constant YUV420P8"),
    ("Width: 20000\nHeight: 48\nFPS: 60/1\nFormat: YUV420P8", "output metadata is invalid"),
    ("Width: 64\nHeight: 48\nFPS: 2000/1\nFormat: YUV420P8", "output metadata is invalid"),
])
def test_graph_info_refusals(text, message):
    with pytest.raises(ManagerGraphUnavailable, match=message):
        parse_graph_info(text)


def test_graph_info_reads_vspipe_lines():
    assert parse_graph_info("width: 64\nHEIGHT:48\nFPS: 120000 / 1001 (119.880 fps)\nFormat Name: YUV420P8\n") == (
        64, 48, 120000 / 1001)
