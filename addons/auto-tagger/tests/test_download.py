"""The download fallback against a stand-in model hub on loopback (HTTPS with a CA of the test's
own): the first download pins the commit and digests, later ones keep to the pin, a hub that
declares no digest or a changed file is refused, and nothing partial takes a model file's name."""

import hashlib
import importlib
import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

SERVER = Path(__file__).resolve().parents[3] / "tests" / "support" / "https_file_server.py"
COMMIT = "1234567890abcdef1234567890abcdef12345678"
MODEL = b"m" * 50_000
TAGS = b"tag_id,name,category,count\n0,general,9,1\n"


@pytest.fixture
def hub(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "model.onnx").write_bytes(MODEL)
    (root / "selected_tags.csv").write_bytes(TAGS)
    (root / ".commit").write_text(COMMIT)
    script = " && ".join([
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA",
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1",
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext"])
    subprocess.run(["sh", "-c", script], cwd=tmp_path, check=True, capture_output=True)
    port_file = tmp_path / "port"
    child = subprocess.Popen([sys.executable, str(SERVER), str(root), str(tmp_path / "server.pem"),
                              str(tmp_path / "server.key"), str(port_file)])
    try:
        deadline = time.monotonic() + 20
        while not port_file.exists():
            assert time.monotonic() < deadline, "the stand-in hub did not listen"
            time.sleep(0.05)
        yield {"root": root, "url": f"https://127.0.0.1:{port_file.read_text()}", "ca": str(tmp_path / "ca.pem")}
    finally:
        child.kill()
        child.wait()


@pytest.fixture
def fallback(tmp_path, hub, monkeypatch):
    data = tmp_path / "data"

    def make(kind="hub"):
        monkeypatch.setenv("MIRROWDALE_DATA_DIR", str(data))
        monkeypatch.setenv("MIRROWDALE_MODEL_HUB", f"{hub['url']}/{kind}")
        monkeypatch.setenv("MIRROWDALE_MODEL_HUB_CA", hub["ca"])
        monkeypatch.setenv("TAGGER_MODEL", "vit-v3")
        import app
        return importlib.reload(app)

    make.data = data
    make.folder = data / "models" / "tagger" / "vit-v3"
    make.pins = lambda: json.loads((data / "models" / "pins.json").read_text())
    return make


def requests(hub):
    return (hub["root"] / ".requests").read_text().splitlines()


def test_first_download_pins_and_later_ones_keep_to_the_pin(fallback, hub):
    app = fallback()
    assert app._try_download_model() == fallback.folder
    assert (fallback.folder / "model.onnx").read_bytes() == MODEL
    assert (fallback.folder / "selected_tags.csv").read_bytes() == TAGS
    pin = fallback.pins()["vit-v3"]
    assert pin["revision"] == COMMIT
    assert pin["sha256"] == {"model.onnx": hashlib.sha256(MODEL).hexdigest(),
                             "selected_tags.csv": hashlib.sha256(TAGS).hexdigest()}
    seen = requests(hub)
    assert seen[0] == "HEAD /hub/SmilingWolf/wd-vit-tagger-v3/resolve/main/model.onnx"
    assert not any("/resolve/main/" in line for line in seen[1:])

    # The hub's file changes and `main` moves on: a repair keeps to the pin and refuses it.
    (hub["root"] / ".commit").write_text("e" * 40)
    (hub["root"] / "model.onnx").write_bytes(MODEL + b"changed")
    (fallback.folder / "model.onnx").unlink()
    assert app._try_download_model() is None
    assert not (fallback.folder / "model.onnx").exists()
    assert list(fallback.folder.glob("*.part")) == []
    assert fallback.pins()["vit-v3"] == pin


def test_a_hand_pin_wins_and_a_hub_without_digests_is_refused(fallback, hub, caplog):
    app = fallback("hub-nodigest")
    assert app._try_download_model() is None
    assert "The model hub declared no digest for model.onnx of 'vit-v3'" in caplog.text
    assert list(fallback.folder.iterdir()) == []
    assert not (fallback.data / "models" / "pins.json").exists()

    pins = {"vit-v3": {"revision": "handpicked", "sha256": {"model.onnx": hashlib.sha256(MODEL).hexdigest(),
                                                            "selected_tags.csv": hashlib.sha256(TAGS).hexdigest()}}}
    (fallback.data / "models" / "pins.json").write_text(json.dumps(pins))
    assert app._try_download_model() == fallback.folder
    assert any(line.startswith("GET /hub-nodigest/SmilingWolf/wd-vit-tagger-v3/resolve/handpicked/model.onnx")
               for line in requests(hub))
    assert fallback.pins() == pins
