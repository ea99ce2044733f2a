import logging

import pytest
from fastapi.testclient import TestClient
from PIL import Image

import app
import standin

TOKEN = {"x-mirrowdale-addon-token": "test-token"}


def draw(path, size=(200, 160), faces=(), bodies=()):
    """A PNG with red face rectangles and blue body rectangles, each (box, green value)."""
    picture = Image.new("RGB", size, (128, 128, 128))
    for (x1, y1, x2, y2), g in bodies:
        picture.paste((0, g, 255), (x1, y1, x2, y2))
    for (x1, y1, x2, y2), g in faces:
        picture.paste((255, g, 0), (x1, y1, x2, y2))
    picture.save(path)
    return str(path)


@pytest.fixture
def service(monkeypatch):
    monkeypatch.setenv("MIRROWDALE_ADDON_TOKEN", "test-token")
    monkeypatch.delenv("AGE_SCAN_SECRET", raising=False)
    monkeypatch.setattr(app, "models", app.Models())

    def use(loader):
        monkeypatch.setattr(app, "model_loader", loader)

    use(standin.standard())
    client = TestClient(app.app)

    def detect(body, headers=TOKEN):
        return client.post("/detect", json=body, headers=headers)

    return client, detect, use


def test_health_reports_nothing_until_the_first_detection_loads_the_models(service, tmp_path):
    client, detect, _ = service
    assert client.get("/health", headers=TOKEN).json() == {
        "status": "ok", "backends": {"insightface": False, "mivolo": False, "opencv": False}}
    assert detect({"file_path": draw(tmp_path / "none.png")}).status_code == 200
    assert client.get("/health", headers=TOKEN).json()["backends"] == {
        "insightface": True, "mivolo": True, "opencv": False}
    assert client.get("/health").status_code == 401


def test_faces_are_ordered_by_area_with_ages_brackets_and_padded_boxes(service, tmp_path):
    _, detect, use = service
    ages = standin.Ages()
    use(standin.loader(standin.Faces(), standin.Bodies(), ages))
    # Found in the order 45, 8, 31 (row by row); by area 31 is largest, then 8, then 45.
    path = draw(tmp_path / "three.png", size=(300, 240),
                faces=[((200, 10, 230, 40), 45), ((20, 30, 60, 70), 8), ((120, 60, 180, 120), 31)],
                bodies=[((100, 40, 200, 240), 1)])
    answer = detect({"file_path": path})
    assert answer.status_code == 200
    result = answer.json()
    assert result["detected_ages"] == "31,8,45"
    assert (result["num_faces"], result["min_age"], result["max_age"]) == (3, 8, 45)
    assert [face["age_bracket"] for face in result["faces"]] == ["30s", "child", "40s"]
    assert [face["gender"] for face in result["faces"]] == ["M", "F", "M"]
    assert result["faces"][0] == {"age": 31, "gender": "M", "confidence": 0.877, "bbox": [114, 54, 186, 126],
                                  "age_bracket": "30s"}
    # Only the face whose centre lies in the body's upper part got the body crop.
    assert sorted(body for _, body in ages.calls if body) == [(200, 100, 3)]
    assert [body for _, body in ages.calls].count(None) == 2


def test_a_face_on_the_border_is_padded_inside_the_image(service, tmp_path):
    _, detect, _ = service
    result = detect({"file_path": draw(tmp_path / "edge.png", size=(100, 80),
                                       faces=[((0, 0, 30, 20), 21), ((80, 70, 100, 80), 40)])}).json()
    assert [face["bbox"] for face in result["faces"]] == [[0, 0, 33, 22], [78, 69, 100, 80]]


def test_ages_round_half_to_even_and_brackets_have_their_bounds(service, tmp_path):
    _, detect, use = service
    use(standin.loader(standin.Faces(), None, standin.Ages(script=[12.5, 13.5])))
    path = draw(tmp_path / "two.png", faces=[((10, 10, 70, 70), 1), ((100, 10, 130, 40), 2)])
    assert detect({"file_path": path}).json()["detected_ages"] == "12,14"
    table = {0: "child", 12: "child", 13: "teen", 17: "teen", 18: "20s", 19: "20s", 29: "20s", 30: "30s",
             49: "40s", 50: "50s", 69: "60s", 70: "elderly", 104: "elderly"}
    assert {age: app.age_bracket(age) for age in table} == table


def test_an_image_without_faces_answers_the_empty_result(service, tmp_path):
    _, detect, _ = service
    assert detect({"file_path": draw(tmp_path / "empty.png")}).json() == {
        "num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}


def test_body_matching():
    face = (40, 40, 60, 60)  # centre (50, 50), area 400
    cases = [
        ([(0, 30, 100, 130)], (0, 30, 100, 130)),     # centre in the upper 40 %
        ([(0, 0, 100, 40)], None),                     # centre below the body
        ([(0, 40, 100, 60)], None),                    # ratio 5 but centre beyond the upper 40 %
        ([(45, 45, 55, 125)], None),                   # ratio 2: too small
        ([(0, 0, 400, 125)], None),                    # ratio 125: too large
        ([(30, 45, 70, 85), (0, 20, 100, 220)], (0, 20, 100, 220)),  # ratio 4 loses to 50
        ([(0, 20, 100, 220), (0, 30, 200, 130)], (0, 20, 100, 220)),  # both capped at 50: the first
    ]
    for bodies, expected in cases:
        assert app.match_body(face, bodies) == expected, bodies
    assert app.match_body((5, 5, 5, 9), [(0, 0, 100, 100)]) is None  # a face of no area


def test_what_each_missing_or_failing_model_does(service, tmp_path, caplog):
    _, detect, use = service
    caplog.set_level(logging.INFO, logger="age-detector")
    path = draw(tmp_path / "faces.png", faces=[((10, 10, 70, 70), 33), ((100, 20, 130, 50), 40)],
                bodies=[((0, 0, 90, 160), 1), ((90, 0, 200, 160), 2)])

    # The age model fails on each face: the face detector's own estimate is used instead.
    use(standin.loader(standin.Faces(), standin.Bodies(fail_after=1), standin.Ages(fail=True)))
    answer = detect({"file_path": path})
    assert answer.json()["detected_ages"] == "33,40"
    assert "MiVOLO failed: age model broke" in caplog.text
    assert "YOLO detection failed: person detector broke" in caplog.text

    # No age model and no own estimate: the faces are left out.
    app.models = app.Models()
    use(standin.loader(standin.Faces(own_estimate=False), None, None))
    assert detect({"file_path": path}).json()["num_faces"] == 0

    for loader, detail in [
        (standin.loader(None, None, standin.Ages()), "No face detector available"),
        (standin.loader(standin.Faces(kind="opencv"), None, None),
         "MiVOLO required for age estimation with OpenCV detector"),
    ]:
        app.models = app.Models()
        use(loader)
        refused = detect({"file_path": str(tmp_path / "never-read.png")})
        assert (refused.status_code, refused.json()) == (404, {"detail": "Image file not found"})
        refused = detect({"file_path": path})
        assert (refused.status_code, refused.json()) == (503, {"detail": detail})

    # The OpenCV detector with the age model works, with its fixed confidence.
    app.models = app.Models()
    use(standin.loader(standin.Faces(kind="opencv", own_estimate=False), None, standin.Ages()))
    assert detect({"file_path": path}).json()["faces"][0]["age"] == 33


def test_the_models_are_loaded_once_even_when_a_backend_failed(service, tmp_path):
    _, detect, use = service
    loads = []

    def load():
        loads.append(1)
        return app.Models(face=standin.Faces(), loaded=True)

    use(load)
    path = draw(tmp_path / "one.png", faces=[((10, 10, 50, 50), 25)])
    for _ in range(3):
        assert detect({"file_path": path}).json()["detected_ages"] == "25"
    assert loads == [1]


def test_request_fields_and_their_refusals(service, tmp_path):
    _, detect, _ = service
    image = draw(tmp_path / "one.png", faces=[((10, 10, 50, 50), 25)])
    text = tmp_path / "notes.png"
    text.write_text("not a picture")
    cases = [
        ({"url": "", "file_path": image}, 200, None),
        ({"url": "http://127.0.0.1/x.png", "file_path": image}, 502,
         "Failed to fetch image: 127.0.0.1 is not a public address"),
        ({}, 422, "file_path or url required"),
        ({"file_path": "", "url": None}, 422, "file_path or url required"),
        ({"file_path": str(tmp_path / "gone.png")}, 404, "Image file not found"),
        ({"file_path": str(text)}, 404, f"Failed to load image: {text}"),
    ]
    for body, status, detail in cases:
        answer = detect(body)
        assert answer.status_code == status, body
        if detail:
            assert answer.json() == {"detail": detail}, body
    for body in ({"file_path": 5}, {"url": ["x"]}):
        answer = detect(body)
        assert answer.status_code == 422 and isinstance(answer.json()["detail"], list), body


def test_an_unexpected_failure_answers_500_with_its_text(service, tmp_path, caplog):
    _, detect, use = service

    class Broken:
        kind = "insightface"

        def find(self, image):
            raise RuntimeError("detector exploded")

    use(standin.loader(Broken(), None, None))
    path = draw(tmp_path / "one.png")
    answer = detect({"file_path": path})
    assert (answer.status_code, answer.json()) == (500, {"detail": "detector exploded"})
    assert f"Detection failed for {path}: detector exploded" in caplog.text
    assert "Traceback" in caplog.text


def test_scan_secret_and_token(service, tmp_path, monkeypatch):
    client, detect, _ = service
    missing = {"file_path": str(tmp_path / "gone.png")}
    monkeypatch.setenv("AGE_SCAN_SECRET", "s3cret")
    for headers in (TOKEN, {**TOKEN, "X-Scan-Secret": ""}, {**TOKEN, "X-Scan-Secret": "s3cret!"}):
        answer = detect(missing, headers)
        assert (answer.status_code, answer.json()) == (401, {"detail": "Invalid scan secret"}), headers
    assert detect(missing, {**TOKEN, "X-Scan-Secret": "s3cret"}).status_code == 404
    assert client.get("/health", headers=TOKEN).status_code == 200

    # Run by itself: the secret is what admits a caller, and without one nobody is.
    monkeypatch.delenv("MIRROWDALE_ADDON_TOKEN")
    assert detect(missing, {"X-Scan-Secret": "s3cret"}).status_code == 404
    assert client.get("/health").status_code == 200
    monkeypatch.delenv("AGE_SCAN_SECRET")
    assert detect(missing, {}).status_code == 401
    assert detect(missing, TOKEN).status_code == 401
