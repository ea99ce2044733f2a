import csv
import importlib

import numpy as np
import onnx
import pytest
from fastapi.testclient import TestClient
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

TOKEN = {"x-mirrowdale-addon-token": "test-token"}
# index, name, category: 9 rating, 4 character, else general
LABELS = [
    ("general", "9"), ("sensitive", "9"), ("questionable", "9"), ("explicit", "9"),
    ("blue sky", "0"), ("cloud", "0"), ("navel", "0"), ("hatsune_miku", "4"), ("short", "0"),
]


def write_model(folder, probs):
    folder.mkdir(parents=True, exist_ok=True)
    init = numpy_helper.from_array(np.array([probs], dtype=np.float32), name="probs")
    graph = helper.make_graph(
        [helper.make_node("Identity", ["probs"], ["output"])], "tagger",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 448, 448, 3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, len(probs)])], [init])
    onnx.save(helper.make_model(graph), str(folder / "model.onnx"))
    with open(folder / "selected_tags.csv", "w", newline="") as handle:
        rows = csv.writer(handle)
        rows.writerow(["tag_id", "name", "category", "count"])
        for i, (name, category) in enumerate(LABELS):
            rows.writerow([i, name, category, 0])


@pytest.fixture
def tagger(tmp_path, monkeypatch):
    def make(probs=None, general="0.35"):
        monkeypatch.setenv("MIRROWDALE_DATA_DIR", str(tmp_path / "data"))
        monkeypatch.setenv("TAGGER_THRESHOLD", general)
        monkeypatch.setenv("TAGGER_MODEL_DIR", str(tmp_path / "data" / "models" / "tagger" / "swinv2-v3"))
        if probs is not None:
            write_model(tmp_path / "data" / "models" / "tagger" / "vit-v3", probs)
        import app
        return TestClient(importlib.reload(app).app)
    return make


@pytest.fixture
def picture(tmp_path):
    path = tmp_path / "pic.png"
    Image.new("RGBA", (64, 32), (255, 0, 0, 128)).save(path)
    return str(path)


def test_every_route_needs_the_token(tagger):
    client = tagger()
    assert client.get("/health").status_code == 401
    assert client.get("/health", headers={"x-mirrowdale-addon-token": "wrong"}).status_code == 401
    answer = client.get("/health", headers=TOKEN)
    assert answer.status_code == 200
    assert answer.json()["model_loaded"] is False
    assert client.post("/predict", json={"file_path": "/x.mp4"}).status_code == 401


def test_videos_missing_files_and_missing_models(tagger, picture, tmp_path):
    client = tagger()
    skipped = client.post("/predict", json={"file_path": "/nowhere/clip.MP4"}, headers=TOKEN).json()
    assert skipped == {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"}
    missing = client.post("/predict", json={"file_path": str(tmp_path / "none.png")}, headers=TOKEN)
    assert (missing.status_code, missing.json()) == (404, {"detail": "Image file not found"})
    unloaded = client.post("/predict", json={"file_path": picture}, headers=TOKEN)
    assert unloaded.status_code == 503
    assert unloaded.json() == {"detail": "Tagger model not loaded. Check model directory."}
    assert client.post("/predict", json={}, headers=TOKEN).status_code == 422


def test_prediction_thresholds_order_and_rating(tagger, picture):
    # general rating wins; "navel" raises pg to pg13; 0.5 exactly meets the threshold, and the two
    # tags at 0.5 keep label-file order
    probs = [0.6, 0.2, 0.1, 0.0, 0.5, 0.9, 0.5, 0.8, 0.2]
    client = tagger(probs, general="0.5")
    answer = client.post("/predict", json={"file_path": picture, "image_id": 3}, headers=TOKEN)
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert [t["name"] for t in body["tags"]] == ["cloud", "blue_sky", "navel", "hatsune_miku"]
    assert body["tags"][3]["category"] == "character"
    assert body["rating"] == "pg13"
    assert body["general_count"] == 3 and body["character_count"] == 1
    assert set(body["rating_scores"]) == {"general", "sensitive", "questionable", "explicit"}
    assert client.get("/health", headers=TOKEN).json()["model_loaded"] is True


def test_undecodable_file_answers_its_error(tagger, tmp_path):
    client = tagger([0.5] * len(LABELS))
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"not a picture")
    answer = client.post("/predict", json={"file_path": str(broken)}, headers=TOKEN)
    assert answer.status_code == 500
    assert "detail" in answer.json()


def test_preprocessing_is_bgr_float_448(picture):
    import app
    batch = app.preprocess_image(picture)
    assert batch.shape == (1, 448, 448, 3) and batch.dtype == np.float32
    assert batch[0, 0, 0, 2] == 255 and batch[0, 0, 0, 0] == 0


@pytest.mark.parametrize("base,names,expected", [
    ("pg", ["cleavage"], "pg13"),
    ("pg", ["cleavage", "large_breasts"], "r"),
    ("pg", ["school_uniform", "bikini"], "r"),
    ("pg", ["sleeveless", "school_uniform"], "pg"),
    ("xxx", ["navel"], "xxx"),
    ("pg", ["Sex"], "xxx"),
    ("r", ["nude"], "x"),
    ("x", ["bikini"], "x"),
])
def test_rating_adjustment(base, names, expected):
    import app
    assert app.adjust_rating_by_tags(base, names) == expected
