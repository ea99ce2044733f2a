"""Execution providers of the tagger's session, the strict CUDA diagnostic and the runtime profiler,
on the ONNX Runtime stand-in whose machine (providers, node placement, CUDA failures) the tests
script through its STANDIN_ORT_* variables."""

import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from fastapi.testclient import TestClient
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

from test_app import TOKEN, write_model

HERE = Path(__file__).resolve().parent
PROBE = HERE.parent / "runtime_probe.py"
PROBS = [0.9, 0.1, 0.05, 0.01, 0.8, 0.6, 0.1, 0.2, 0.1]
CUDA, CPU = "CUDAExecutionProvider", "CPUExecutionProvider"
FALLBACK = "CUDA execution failed (completed inference recorded zero CUDA model nodes); using CPUExecutionProvider."

STANDIN = ("STANDIN_ORT_PROVIDERS", "STANDIN_ORT_NODE_PROVIDERS", "STANDIN_ORT_CUDA_FAIL", "STANDIN_ORT_PRELOAD_ERROR",
           "STANDIN_ORT_NO_PRELOAD")


@pytest.fixture
def service(tmp_path, monkeypatch):
    def make(device="auto", model=True, **standin):
        for name in STANDIN:
            monkeypatch.delenv(name, raising=False)
        for name, value in standin.items():
            monkeypatch.setenv(f"STANDIN_ORT_{name.upper()}", value)
        monkeypatch.setenv("TAGGER_REQUESTED_DEVICE", device)
        monkeypatch.setenv("MIRROWDALE_DATA_DIR", str(tmp_path / "data"))
        monkeypatch.setenv("TAGGER_MODEL_DIR", str(tmp_path / "data" / "models" / "tagger" / "vit-v3"))
        # The profiler runs in a child interpreter, which must find the stand-in too.
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(HERE / "stubs"), os.environ.get("PYTHONPATH", "")]))
        if model:
            write_model(tmp_path / "data" / "models" / "tagger" / "vit-v3", PROBS)
        import app
        module = importlib.reload(app)
        return module, TestClient(module.app)
    return make


@pytest.fixture
def picture(tmp_path):
    path = tmp_path / "pic.png"
    Image.new("RGB", (32, 32), (0, 0, 255)).save(path)
    return str(path)


def predict_and_health(client, picture):
    answer = client.post("/predict", json={"file_path": picture}, headers=TOKEN)
    assert answer.status_code == 200, answer.text
    assert answer.json()["tags"][0]["name"] == "blue_sky"
    return client.get("/health", headers=TOKEN).json()


# device, stand-in machine, then what /health shows after the first prediction
CASES = [
    ("cpu", {"providers": f"{CUDA},{CPU}"}, [CPU], "cpu", None, None),
    ("auto", {"providers": CPU}, [CPU], "cpu", None, None),
    ("cuda", {"providers": CPU}, [CPU], "cpu", None,
     "CUDA was requested but is unavailable; using CPUExecutionProvider. "
     "CUDA was requested but observed model execution used CPU only."),
    ("cuda", {"providers": f"{CUDA},{CPU}"}, [CUDA, CPU], "cuda", None, None),
    ("auto", {"providers": f"{CUDA},{CPU}", "node_providers": f"{CUDA},{CPU}"}, [CUDA, CPU], "mixed", None, None),
    ("cuda", {"providers": f"{CUDA},{CPU}", "node_providers": CPU}, [CPU], "cpu", "first_inference_verification",
     f"CUDA was requested but observed model execution used CPU only. {FALLBACK}"),
    ("auto", {"providers": f"{CUDA},{CPU}", "cuda_fail": "create"}, [CPU], "cpu", "session_creation",
     "CUDA provider initialization failed (CUDA failure 100: no CUDA-capable device is detected); "
     "using CPUExecutionProvider."),
    ("auto", {"providers": f"{CUDA},{CPU}", "cuda_fail": "options"}, [CPU], "cpu", "session_verification",
     "CUDA session verification failed: live providers and provider options must include CUDAExecutionProvider "
     "on device_id 0; using CPUExecutionProvider."),
    ("auto", {"providers": f"{CUDA},{CPU}", "cuda_fail": "run"}, [CPU], "cpu", "first_inference",
     "CUDA execution failed (CUDNN_STATUS_EXECUTION_FAILED); using CPUExecutionProvider."),
]


@pytest.mark.parametrize("device,machine,registered,state,failure,warning", CASES)
def test_session_providers_and_fallbacks(service, picture, device, machine, registered, state, failure, warning):
    _, client = service(device, **machine)
    health = predict_and_health(client, picture)
    assert health["registered_providers"] == registered
    assert health["execution_state"] == state
    assert health["execution_verified"] is True
    assert health["provider_warning"] == warning
    assert (health["cuda_failure"] or {}).get("stage") == failure
    assert health["runtime_diagnostics"]["preload"]["attempted"] is (device != "cpu")
    assert health["model_identity"]["name"] == "vit-v3"
    assert len(health["model_identity"]["sha256"]) == 64
    if failure == "first_inference_verification":
        assert health["provider_node_counts"] == {CPU: 1}
        assert health["cuda_failure"]["provider_node_counts"] == {CPU: 1}
    # Every profile the sessions wrote was read or discarded.
    assert not list(Path(os.environ.get("TMPDIR", "/tmp")).glob(f"mirrowdale-ort-{os.getpid()}-*.json"))


def test_preload_trouble_is_a_warning_only(service, picture):
    _, client = service("auto", providers=f"{CUDA},{CPU}", preload_error="libcudnn.so.9: cannot open")
    health = predict_and_health(client, picture)
    assert health["execution_state"] == "cuda"
    assert health["provider_warning"] == "Unable to preload packaged CUDA libraries: libcudnn.so.9: cannot open"
    assert health["runtime_diagnostics"]["preload"] == {"attempted": True, "succeeded": False,
                                                        "error": "libcudnn.so.9: cannot open"}


def test_unidentified_profile_is_unknown(service, picture):
    _, client = service("auto", node_providers="")
    health = predict_and_health(client, picture)
    assert health["execution_state"] == "unknown"
    assert health["execution_verified"] is False
    assert health["profile_warning"] == "ONNX Runtime profiling did not identify which provider executed model nodes."


def test_diagnostic_refusals(service, picture, tmp_path):
    module, client = service("auto")
    assert client.post("/runtime-diagnostic", headers=TOKEN).status_code == 503
    predict_and_health(client, picture)
    assert module._diagnostic_lock.acquire(blocking=False)
    busy = client.post("/runtime-diagnostic", headers=TOKEN)
    module._diagnostic_lock.release()
    assert (busy.status_code, busy.json()) == (409, {"detail": "CUDA diagnostic is already running"})
    (tmp_path / "data" / "models" / "tagger" / "vit-v3" / "model.onnx").unlink()
    gone = client.post("/runtime-diagnostic", headers=TOKEN)
    assert (gone.status_code, gone.json()) == (503, {"detail": "No loaded Auto Tagger model to probe"})


def test_diagnostic_reports_what_the_profiler_finds(service, picture):
    # Without the CUDA provider the primary stage runs on the CPU, so the strict stage runs too.
    _, client = service("auto")
    predict_and_health(client, picture)
    report = client.post("/runtime-diagnostic", headers=TOKEN).json()
    assert report["status"] == "failed"
    assert report["exit_code"] == 1
    assert report["inventory"]["status"] == "completed"
    assert report["inventory"]["probe"]["inventory_only"] is True
    assert report["probe"]["execution"]["provider_node_counts"] == {CPU: 1}
    assert report["strict_stage"]["status"] == "completed"  # it ran; only the CUDA node count fails the report
    assert report["strict_stage"]["probe"]["runtime"]["cpu_fallback_disabled"] is True

    _, client = service("auto", providers=f"{CUDA},{CPU}")
    predict_and_health(client, picture)
    report = client.post("/runtime-diagnostic", headers=TOKEN).json()
    assert (report["status"], report["exit_code"], report["strict_stage"]) == ("completed", 0, None)
    assert report["probe"]["runtime"]["requested_providers"] == [[CUDA, {"device_id": 0}], CPU]
    assert report["probe"]["runtime"]["wrapper_fallback_disabled"] is True
    assert "onnxruntime stand-in" in report["probe"]["runtime"]["ort_debug_output"]


def test_output_rules(service):
    module, _ = service(model=False)
    noisy = 'loading cuda\n{"early": 1}\nmore text\n{\n  "final": {"x": [1, 2]}\n}\n'
    assert module._parse_probe_report(noisy) == {"final": {"x": [1, 2]}}
    for bad in ("", "no json here", '{"a": 1} trailing words', "[1, 2]"):
        with pytest.raises(json.JSONDecodeError, match="No trailing JSON report found"):
            module._parse_probe_report(bad)
    assert module._normalise_output(b"\xff\xfeab\x00c\xff") == "abc\ufffd"
    assert module._normalise_output(None) == ""
    long = "a" * 40000 + "b" * 40000
    bounded = module._bounded_output(long)
    assert len(bounded) == 65536
    assert "\n... diagnostic output omitted ...\n" in bounded
    assert bounded.startswith("a") and bounded.endswith("b")
    assert module._bounded_output("short") == "short"
    lines = "  CUDA init failed  \nnothing\nCUDA init failed\nORT loaded\nsorted\n"
    assert module._diagnostic_highlights(lines, "cudnn error") == "CUDA init failed\nORT loaded\ncudnn error"


def write_probe_model(path, input_type=TensorProto.FLOAT, batch="batch"):
    graph = helper.make_graph(
        [helper.make_node("Identity", ["input"], ["output"])], "probe",
        [helper.make_tensor_value_info("input", input_type, [batch, 4])],
        [helper.make_tensor_value_info("output", input_type, [batch, 4])])
    onnx.save(helper.make_model(graph), str(path))


def run_probe(*arguments, **standin):
    env = {k: v for k, v in os.environ.items() if k not in STANDIN}
    env.update({f"STANDIN_ORT_{k.upper()}": v for k, v in standin.items()})
    env["PYTHONPATH"] = str(HERE / "stubs")
    env["PATH"] = "/nonexistent"  # no nvidia-smi
    return subprocess.run([sys.executable, str(PROBE), *map(str, arguments)], capture_output=True, text=True, env=env,
                          timeout=120)


def test_profiler_model_runs(tmp_path):
    model = tmp_path / "tagger" / "model.onnx"
    model.parent.mkdir()
    write_probe_model(model)
    done = run_probe(model, "--provider", "cuda", "--strict-on-zero-cuda", providers=f"{CUDA},{CPU}")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["model"]["name"] == "tagger"
    assert report["model"]["input_shape"] == [1, 4]  # the symbolic batch runs with one
    assert report["runtime"]["requested_providers"] == [[CUDA, {"device_id": 0}], CPU]
    assert report["execution"]["provider_node_counts"] == {CUDA: 1}
    assert report["strict_stage"] is None

    cpu = run_probe(model, "--provider", "cpu", "--strict-on-zero-cuda")
    assert cpu.returncode == 0, cpu.stderr
    report = json.loads(cpu.stdout)
    assert report["strict_stage"] is None
    assert report["runtime"]["preload"] == {"attempted": False, "succeeded": None, "error": None}

    zero = run_probe(model, "--provider", "cuda", "--strict-on-zero-cuda")
    assert zero.returncode == 1
    assert json.loads(zero.stdout)["strict_stage"]["execution"]["provider_node_counts"] == {CPU: 1}

    strings = tmp_path / "strings.onnx"
    write_probe_model(strings, TensorProto.STRING)
    bad = run_probe(strings, "--provider", "cpu")
    assert bad.returncode == 1
    execution = json.loads(bad.stdout)["execution"]
    assert execution["error"] == "Unsupported model input type: tensor(string)"
    assert execution["error_type"] == "TypeError"
    assert not list(Path("/tmp").glob("mirrowdale-runtime-probe-*.json"))


def test_profiler_inventory_and_command_line():
    done = run_probe("--inventory-only", "--debug-info")
    assert done.returncode == 0, done.stderr
    first, rest = done.stdout.split("\n", 1)
    early = json.loads(first)
    assert early["runtime"]["ort_import"] == "pending"
    final = json.loads(rest)
    assert final["inventory_only"] is True
    assert final["runtime"]["nvidia_smi"] == {"available": False, "output": None, "error": "nvidia-smi not found"}
    assert final["runtime"]["onnxruntime"] == "1.23.2"

    missing = run_probe()
    assert missing.returncode == 2
    assert "model is required unless --inventory-only is used" in missing.stderr
