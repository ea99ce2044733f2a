"""The model loader's cascade and its pins, with the libraries replaced by small fakes in
sys.modules (none of them is installed here)."""

import hashlib
import json
import logging
import sys
import types

import pytest

import app

LIBRARIES = ("insightface", "insightface.app", "cv2", "ultralytics", "torch", "transformers")


@pytest.fixture
def folder(monkeypatch, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="age-detector")
    for name in LIBRARIES:
        monkeypatch.setitem(sys.modules, name, None)  # "not installed"
    monkeypatch.setattr(app, "PINS_FILE", tmp_path / "pins.json")
    monkeypatch.delenv("MIRROWDALE_PACKAGES_DIR", raising=False)
    return tmp_path


def fake(monkeypatch, name, **members):
    module = types.ModuleType(name)
    module.__dict__.update(members)
    monkeypatch.setitem(sys.modules, name, module)
    return module


def test_without_any_library_nothing_loads_and_detection_says_so(folder, caplog):
    models = app.load_models()
    assert (models.face, models.body, models.age, models.loaded) == (None, None, None, True)
    for message in ("InsightFace not available (", "), trying OpenCV", "No face detector available: ",
                    f"YOLO not available: no pinned SHA-256 for yolov8n.pt in {folder / 'pins.json'}",
                    f"MiVOLO not available: no pinned publisher and commit for mivolo_v2 in {folder / 'pins.json'}"):
        assert message in caplog.text


def test_insightface_is_prepared_on_the_cpu(folder, monkeypatch, caplog):
    made = []

    class FaceAnalysis:
        def __init__(self, **options):
            made.append(options)

        def prepare(self, **options):
            made.append(options)

    fake(monkeypatch, "insightface")
    fake(monkeypatch, "insightface.app", FaceAnalysis=FaceAnalysis)
    models = app.load_models()
    assert models.face.kind == "insightface"
    assert made == [{"name": "buffalo_l", "providers": ["CPUExecutionProvider"]},
                    {"ctx_id": -1, "det_size": (640, 640)}]
    assert "InsightFace face detector loaded (CPU)" in caplog.text


def test_the_person_detector_loads_only_its_pinned_weights(folder, monkeypatch, caplog):
    loaded = []

    class YOLO:
        def __init__(self, path):
            loaded.append(path)

    fake(monkeypatch, "ultralytics", YOLO=YOLO)
    weights = folder / "yolov8n.pt"
    digest = hashlib.sha256(b"weights").hexdigest()
    for content, pin, reason in [
        (b"weights", {}, "no pinned SHA-256 for yolov8n.pt"),
        (None, {"sha256": digest}, f"{weights} is missing"),
        (b"other weights", {"sha256": digest}, f"{weights} does not match its pinned SHA-256"),
    ]:
        weights.unlink(missing_ok=True)
        if content is not None:
            weights.write_bytes(content)
        (folder / "pins.json").write_text(json.dumps({"yolov8n.pt": pin}))
        caplog.clear()
        assert app.load_models().body is None
        assert f"YOLO not available: {reason}" in caplog.text
    assert loaded == []

    weights.write_bytes(b"weights")
    (folder / "pins.json").write_text(json.dumps({"yolov8n.pt": {"sha256": digest.upper()}}))
    assert app.load_models().body is not None
    assert loaded == [str(weights)]
    assert "YOLO body detector loaded" in caplog.text


def test_the_age_model_runs_its_own_code_only_at_a_pinned_commit(folder, monkeypatch, caplog):
    calls = []

    class Loaded:
        def to(self, device):
            calls.append(("to", device))
            return self

        def eval(self):
            return self

    class Auto:
        @staticmethod
        def from_pretrained(repository, **options):
            calls.append((repository, options))
            return Loaded()

    fake(monkeypatch, "torch", cuda=types.SimpleNamespace(is_available=lambda: False), device=lambda name: name,
         float16="float16", float32="float32")
    fake(monkeypatch, "transformers", AutoModelForImageClassification=Auto, AutoImageProcessor=Auto)
    commit = "0123456789abcdef0123456789abcdef01234567"
    for pin in ({}, {"publisher": "someone", "revision": "main"}, {"publisher": "", "revision": commit},
                {"publisher": "someone", "revision": commit[:-1] + "g"}):
        (folder / "pins.json").write_text(json.dumps({"mivolo_v2": pin}))
        assert app.load_models().age is None, pin
    assert calls == []

    monkeypatch.setenv("MIRROWDALE_PACKAGES_DIR", str(folder / "packages"))
    for name in ("HF_HOME", "TRANSFORMERS_CACHE"):
        monkeypatch.setenv(name, "")  # put back afterwards
    monkeypatch.setattr(sys, "path", list(sys.path))
    (folder / "pins.json").write_text(json.dumps({"mivolo_v2": {"publisher": "someone", "revision": commit}}))
    assert app.load_models().age is not None
    pinned = {"revision": commit, "trust_remote_code": True}
    assert calls == [("someone/mivolo_v2", {**pinned, "torch_dtype": "float32"}), ("someone/mivolo_v2", pinned),
                     ("to", "cpu")]
    assert app.os.environ["HF_HOME"] == str(folder / "packages" / "huggingface")
    assert "Loading MiVOLO v2 on cpu..." in caplog.text and "MiVOLO v2 loaded successfully" in caplog.text
