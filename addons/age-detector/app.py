"""Age detector sidecar: the faces of an image with each face's apparent age and gender.

Three detectors run in cascade: a face detector (InsightFace's face-analysis pack, else OpenCV's
Haar cascade), a person detector that finds the body belonging to each face, and an age-and-gender
model that reads a face crop together with its body crop.  The models sit behind three small
interfaces (`FaceDetector`, `BodyDetector`, `AgeModel`) and are built once by `model_loader`.

Run by the desktop program under uvicorn on 127.0.0.1 with MIRROWDALE_ADDON_TOKEN set; every route
then needs that token.  Run by itself for a moderation server, POST /detect needs AGE_SCAN_SECRET in
its X-Scan-Secret header, and a request may name a public image address instead of a local file:
the address is fetched only if it is http(s) and every address its host resolves to is public, the
connection goes to the very address that was checked, and each redirect is checked the same way.
"""

import hashlib
import hmac
import http.client
import ipaddress
import json
import logging
import os
import socket
import ssl
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Protocol, Sequence, Tuple
from urllib.parse import urljoin, urlsplit

import numpy as np
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from pydantic import BaseModel, StrictStr

ADDON_ID = "age-detector"

SIZE_CAP = 52_428_800
FETCH_TIMEOUT = 30.0
# A server that sends a byte every few seconds would otherwise hold the (single) event loop for
# hours within the per-read limit.
FETCH_DEADLINE = 120.0
MAX_REDIRECTS = 5
USER_AGENT = "age-detector/1.0"

# The age model's hub repository.  It runs the repository's own code, so it is loaded only at a
# pinned commit; the publisher and the commit come from `pins.json` beside this file, as
# {"mivolo_v2": {"publisher": "...", "revision": "<40 hex digits>"},
#  "yolov8n.pt": {"sha256": "<64 hex digits>"}}.
MIVOLO_REPOSITORY = "mivolo_v2"
YOLO_WEIGHTS = "yolov8n.pt"
PINS_FILE = Path(__file__).resolve().parent / "pins.json"

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s", stream=sys.stderr)
logger = logging.getLogger(ADDON_ID)

app = FastAPI(title="Age Detector Sidecar")

if not os.environ.get("MIRROWDALE_ADDON_TOKEN") and not os.environ.get("AGE_SCAN_SECRET"):
    logger.warning("Neither MIRROWDALE_ADDON_TOKEN nor AGE_SCAN_SECRET is set: POST /detect refuses every request")

Box = Tuple[int, int, int, int]


class DetectError(Exception):
    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status = status
        self.detail = detail


class FetchError(Exception):
    """The remote image could not be fetched (refused destination, network failure, error status)."""


class SizeCapError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The models


@dataclass
class FaceHit:
    box: Box
    confidence: float
    # The face detector's own estimate, when it makes one (InsightFace does).
    age: Optional[float] = None
    gender: Optional[int] = None


class FaceDetector(Protocol):
    kind: str  # "insightface" or "opencv"

    def find(self, image: np.ndarray) -> List[FaceHit]: ...


class BodyDetector(Protocol):
    # Person boxes, one at a time, so that a failure part-way keeps the ones found before it.
    def find(self, image: np.ndarray) -> Iterable[Box]: ...


class AgeModel(Protocol):
    # The raw age and the gender class index for a BGR face crop and its BGR body crop (or None).
    def estimate(self, face: np.ndarray, body: Optional[np.ndarray]) -> Tuple[float, int]: ...


@dataclass
class Models:
    face: Optional[FaceDetector] = None
    body: Optional[BodyDetector] = None
    age: Optional[AgeModel] = None
    loaded: bool = False


def read_pins() -> dict:
    try:
        with open(PINS_FILE, encoding="utf-8") as handle:
            pins = json.load(handle)
        return pins if isinstance(pins, dict) else {}
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        logger.warning("Ignoring %s: %s", PINS_FILE, error)
        return {}


class InsightFaceDetector:
    kind = "insightface"

    def __init__(self):
        from insightface.app import FaceAnalysis

        self._analyser = FaceAnalysis(name="buffalo_l", providers=["CPUExecutionProvider"])
        self._analyser.prepare(ctx_id=-1, det_size=(640, 640))

    def find(self, image):
        hits = []
        for face in self._analyser.get(image):
            x1, y1, x2, y2 = (int(v) for v in face.bbox[:4])
            age = getattr(face, "age", None)
            gender = getattr(face, "gender", None)
            hits.append(FaceHit((x1, y1, x2, y2), float(face.det_score), age, None if gender is None else int(gender)))
        return hits


class HaarFaceDetector:
    kind = "opencv"

    def __init__(self):
        import cv2

        self._cv2 = cv2
        self._cascade = cv2.CascadeClassifier(os.path.join(cv2.data.haarcascades, "haarcascade_frontalface_default.xml"))
        if self._cascade.empty():
            raise RuntimeError("haarcascade_frontalface_default.xml could not be loaded")

    def find(self, image):
        grey = self._cv2.cvtColor(image, self._cv2.COLOR_BGR2GRAY)
        smallest = max(50, min(image.shape[0], image.shape[1]) // 15)
        found = self._cascade.detectMultiScale(grey, scaleFactor=1.1, minNeighbors=8, minSize=(smallest, smallest))
        return [FaceHit((int(x), int(y), int(x + w), int(y + h)), 0.9) for (x, y, w, h) in found]


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class YoloBodyDetector:
    def __init__(self, pins: dict):
        # The weights are a pickle, which runs code as it loads: only a local file with the pinned
        # digest is loaded, never one fetched on the way.
        expected = str((pins.get(YOLO_WEIGHTS) or {}).get("sha256", "")).lower()
        weights = PINS_FILE.parent / YOLO_WEIGHTS
        if len(expected) != 64:
            raise RuntimeError(f"no pinned SHA-256 for {YOLO_WEIGHTS} in {PINS_FILE}")
        if not weights.is_file():
            raise RuntimeError(f"{weights} is missing")
        if sha256_of(weights) != expected:
            raise RuntimeError(f"{weights} does not match its pinned SHA-256")
        from ultralytics import YOLO

        self._model = YOLO(str(weights))

    def find(self, image):
        for result in self._model(image, verbose=False):
            for box in result.boxes:
                if int(box.cls[0]) == 0:
                    x1, y1, x2, y2 = (int(v) for v in box.xyxy[0].tolist()[:4])
                    yield (x1, y1, x2, y2)


class MiVoloAgeModel:
    def __init__(self, pins: dict):
        packages = os.environ.get("MIRROWDALE_PACKAGES_DIR")
        if packages:
            cache = os.path.join(packages, "huggingface")
            os.environ["HF_HOME"] = cache
            os.environ["TRANSFORMERS_CACHE"] = cache
            if cache not in sys.path:
                sys.path.insert(0, cache)
        pin = pins.get(MIVOLO_REPOSITORY) or {}
        publisher, revision = str(pin.get("publisher", "")), str(pin.get("revision", "")).lower()
        if not publisher or len(revision) != 40 or any(c not in "0123456789abcdef" for c in revision):
            raise RuntimeError(f"no pinned publisher and commit for {MIVOLO_REPOSITORY} in {PINS_FILE}")
        import torch
        from transformers import AutoImageProcessor, AutoModelForImageClassification

        self._torch = torch
        cuda = torch.cuda.is_available()
        self.device = torch.device("cuda") if cuda else torch.device("cpu")
        self.dtype = torch.float16 if cuda else torch.float32
        logger.info("Loading MiVOLO v2 on %s...", self.device)
        repository = f"{publisher}/{MIVOLO_REPOSITORY}"
        # The repository's own code runs, but only at the commit pinned above.
        self._model = AutoModelForImageClassification.from_pretrained(
            repository, revision=revision, trust_remote_code=True, torch_dtype=self.dtype)
        self._processor = AutoImageProcessor.from_pretrained(repository, revision=revision, trust_remote_code=True)
        self._model = self._model.to(self.device).eval()
        logger.info("MiVOLO v2 loaded successfully")

    def _pixels(self, crop_bgr):
        rgb = np.ascontiguousarray(crop_bgr[:, :, ::-1])
        values = self._processor(images=[rgb], return_tensors="pt")["pixel_values"]
        return values.to(self.device, dtype=self.dtype)

    def estimate(self, face, body):
        torch = self._torch
        face_input = self._pixels(face)
        body_input = self._pixels(body) if body is not None else torch.zeros_like(face_input)
        with torch.no_grad():
            output = self._model(faces_input=face_input, body_input=body_input)
        return float(output.age_output[0].item()), int(output.gender_class_idx[0].item())


def load_models() -> Models:
    """The libraries' models, each stage on its own: a stage that fails leaves its model empty."""
    models = Models(loaded=True)
    pins = read_pins()
    try:
        models.face = InsightFaceDetector()
        logger.info("InsightFace face detector loaded (CPU)")
    except Exception as error:
        logger.warning("InsightFace not available (%s), trying OpenCV", error)
        try:
            models.face = HaarFaceDetector()
            logger.info("OpenCV Haar Cascade face detector loaded")
        except Exception as second:
            logger.error("No face detector available: %s", second)
    try:
        models.body = YoloBodyDetector(pins)
        logger.info("YOLO body detector loaded")
    except Exception as error:
        logger.warning("YOLO not available: %s", error)
    try:
        models.age = MiVoloAgeModel(pins)
    except Exception as error:
        logger.error("MiVOLO not available: %s", error)
    return models


# The seam the tests replace: called once, by the first detection.
model_loader: Callable[[], Models] = load_models
models = Models()


def ensure_models() -> Models:
    global models
    if not models.loaded:
        models = model_loader()
        models.loaded = True
    return models


# ---------------------------------------------------------------------------------------------
# Detection


def age_bracket(age: int) -> str:
    for bound, name in ((13, "child"), (18, "teen"), (30, "20s"), (40, "30s"), (50, "40s"), (60, "50s"), (70, "60s")):
        if age < bound:
            return name
    return "elderly"


def load_image(path: str) -> Optional[np.ndarray]:
    """The image as BGR pixels, or None when it is not a readable image."""
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None:
        return cv2.imread(path, cv2.IMREAD_COLOR)
    try:
        from PIL import Image, ImageOps

        with Image.open(path) as opened:
            # As OpenCV does: the picture the camera's orientation tag describes.
            upright = ImageOps.exif_transpose(opened).convert("RGB")
            return np.ascontiguousarray(np.asarray(upright)[:, :, ::-1])
    except Exception:
        return None


def match_body(face: Box, bodies: Sequence[Box]) -> Optional[Box]:
    x1, y1, x2, y2 = face
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    face_area = (x2 - x1) * (y2 - y1)
    best, best_score = None, -1.0
    for body in bodies:
        bx1, by1, bx2, by2 = body
        if not (bx1 <= cx <= bx2 and by1 <= cy <= by1 + 0.4 * (by2 - by1)):
            continue
        ratio = (bx2 - bx1) * (by2 - by1) / face_area if face_area > 0 else 0
        if not 3 < ratio < 100:
            continue
        score = min(ratio, 50) / 50
        if score > best_score:
            best, best_score = body, score
    return best


def empty_result() -> dict:
    return {"num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}


def crop(image: np.ndarray, box: Box) -> Optional[np.ndarray]:
    x1, y1, x2, y2 = box
    part = image[max(0, y1):max(0, y2), max(0, x1):max(0, x2)]
    return part if part.size else None


def detect_ages(path: str) -> dict:
    current = ensure_models()
    if current.face is None:
        raise DetectError(503, "No face detector available")
    if current.face.kind == "opencv" and current.age is None:
        raise DetectError(503, "MiVOLO required for age estimation with OpenCV detector")
    image = load_image(path)
    if image is None or image.ndim != 3 or image.size == 0:
        raise DetectError(404, f"Failed to load image: {path}")
    h, w = image.shape[:2]

    bodies: List[Box] = []
    if current.body is not None:
        try:
            for box in current.body.find(image):
                bodies.append(tuple(int(v) for v in box))
        except Exception as error:
            logger.warning("YOLO detection failed: %s", error)

    hits = current.face.find(image)
    if not hits:
        return empty_result()

    faces = []
    for hit in hits:
        x1, y1, x2, y2 = hit.box
        px, py = int(0.1 * (x2 - x1)), int(0.1 * (y2 - y1))
        padded = (max(0, x1 - px), max(0, y1 - py), min(w, x2 + px), min(h, y2 + py))
        face_crop = crop(image, padded)
        if face_crop is None:
            continue
        body = match_body(hit.box, bodies)
        body_crop = crop(image, body) if body is not None else None

        estimate = None
        if current.age is not None:
            try:
                raw_age, gender_index = current.age.estimate(face_crop, body_crop)
                estimate = (round(raw_age), "M" if gender_index == 1 else "F")
            except Exception as error:
                logger.warning("MiVOLO failed: %s", error)
        if estimate is None and hit.age is not None and hit.gender is not None:
            estimate = (int(hit.age), "M" if hit.gender == 1 else "F")
        if estimate is None:
            continue
        age, gender = estimate
        faces.append({"age": int(age), "gender": gender, "confidence": round(float(hit.confidence), 3),
                      "bbox": [int(v) for v in padded], "age_bracket": age_bracket(int(age))})

    faces.sort(key=lambda face: (face["bbox"][2] - face["bbox"][0]) * (face["bbox"][3] - face["bbox"][1]), reverse=True)
    if not faces:
        return empty_result()
    ages = [face["age"] for face in faces]
    return {"num_faces": len(faces), "faces": faces, "min_age": min(ages), "max_age": max(ages),
            "detected_ages": ",".join(str(age) for age in ages)}


# ---------------------------------------------------------------------------------------------
# Remote images


class Network:
    """Name lookups and connections of the remote fetch (the tests put their own in its place)."""

    def resolve(self, host: str, port: int) -> List[str]:
        found = []
        for *_, sockaddr in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM):
            if sockaddr[0] not in found:
                found.append(sockaddr[0])
        return found

    def connect(self, address: str, port: int, timeout: float) -> socket.socket:
        return socket.create_connection((address, port), timeout=timeout)

    def tls_context(self) -> ssl.SSLContext:
        return ssl.create_default_context()


network = Network()

_NAT64 = ipaddress.ip_network("64:ff9b::/96")
_IPV4_COMPATIBLE = ipaddress.ip_network("::/96")


def is_public(address: str) -> bool:
    """Whether an address is one of the public internet's (not loopback, private, link-local,
    multicast, unspecified or reserved, also when written as an IPv6 form of an IPv4 address)."""
    try:
        ip = ipaddress.ip_address(address.split("%", 1)[0])
    except ValueError:
        return False
    if ip.version == 6:
        # The IPv4 address an IPv6 form carries is the one that is reached.
        embedded = ip.ipv4_mapped or ip.sixtofour
        if embedded is None and (ip in _NAT64 or ip in _IPV4_COMPATIBLE):
            embedded = ipaddress.IPv4Address(int(ip) & 0xFFFFFFFF)
        if embedded is not None:
            return is_public(str(embedded))
    return not (not ip.is_global or ip.is_private or ip.is_loopback or ip.is_link_local or ip.is_multicast
                or ip.is_unspecified or ip.is_reserved)


def public_addresses(host: str, port: int) -> List[str]:
    """Every address of the host, all of them public, or FetchError."""
    try:
        literal = str(ipaddress.ip_address(host))
    except ValueError:
        literal = None
    if literal is not None:
        if not is_public(literal):
            raise FetchError(f"{literal} is not a public address")
        return [literal]
    try:
        addresses = network.resolve(host, port)
    except OSError as error:
        raise FetchError(f"cannot resolve {host}: {error}") from error
    if not addresses:
        raise FetchError(f"cannot resolve {host}")
    for address in addresses:
        if not is_public(address):
            raise FetchError(f"{host} resolves to {address}, not a public address")
    return addresses


class _PinnedHTTP(http.client.HTTPConnection):
    """A connection to a checked address; the URL's host name goes only into the request."""

    def __init__(self, host, port, addresses, timeout):
        super().__init__(host, port, timeout=timeout)
        self._addresses = addresses

    def _open(self):
        last = None
        for address in self._addresses:
            try:
                return network.connect(address, self.port, self.timeout)
            except OSError as error:
                last = error
        raise last or OSError("no address to connect to")

    def connect(self):
        self.sock = self._open()


class _PinnedHTTPS(_PinnedHTTP):
    default_port = 443

    def connect(self):
        # The certificate is checked against the address's host name, not the pinned address.
        self.sock = network.tls_context().wrap_socket(self._open(), server_hostname=self.host)


def fetch_remote_image(url: str) -> bytes:
    deadline = time.monotonic() + FETCH_DEADLINE
    for _ in range(MAX_REDIRECTS + 1):
        if time.monotonic() > deadline:
            raise FetchError(f"no complete answer within {int(FETCH_DEADLINE)} seconds")
        parts = urlsplit(url)
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https"):
            raise FetchError(f"unsupported address scheme '{scheme}'")
        host = parts.hostname
        if not host:
            raise FetchError("the address has no host")
        try:
            port = parts.port or (443 if scheme == "https" else 80)
        except ValueError as error:
            raise FetchError(str(error)) from error
        addresses = public_addresses(host, port)
        kind = _PinnedHTTPS if scheme == "https" else _PinnedHTTP
        connection = kind(host, port, addresses, FETCH_TIMEOUT)
        try:
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            connection.request("GET", target, headers={"User-Agent": USER_AGENT, "Accept": "*/*"})
            response = connection.getresponse()
            if response.status in (301, 302, 303, 307, 308):
                location = response.getheader("Location")
                if not location:
                    raise FetchError(f"HTTP {response.status} without a Location")
                url = urljoin(url, location)
                continue
            if response.status >= 300:
                raise FetchError(f"HTTP {response.status} {response.reason}")
            length = response.getheader("Content-Length")
            if length and length.isdigit() and int(length) > SIZE_CAP:
                raise SizeCapError()
            received = bytearray()
            while len(received) <= SIZE_CAP:
                if time.monotonic() > deadline:
                    raise FetchError(f"no complete answer within {int(FETCH_DEADLINE)} seconds")
                block = response.read(min(1 << 16, SIZE_CAP + 1 - len(received)))
                if not block:
                    break
                received += block
            if len(received) > SIZE_CAP:
                raise SizeCapError()
            return bytes(received)
        finally:
            connection.close()
    raise FetchError(f"more than {MAX_REDIRECTS} redirects")


def detect_remote(url: str) -> dict:
    try:
        data = fetch_remote_image(url)
    except SizeCapError:
        raise DetectError(413, "Image exceeds size cap")
    except (FetchError, OSError, http.client.HTTPException, ValueError) as error:
        raise DetectError(502, f"Failed to fetch image: {error}")
    if not data:
        raise DetectError(502, "Empty image response")
    handle, path = tempfile.mkstemp(suffix=".img")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        return detect_ages(path)
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------
# Routes


@app.middleware("http")
async def require_token(request: Request, call_next):
    # Started by the desktop program, the service answers only it: the program hands the token over
    # in the environment and sends it with each request.
    expected = os.environ.get("MIRROWDALE_ADDON_TOKEN", "")
    if expected:
        given = request.headers.get("x-mirrowdale-addon-token", "")
        if not hmac.compare_digest(given.encode(), expected.encode()):
            return JSONResponse({"detail": "Missing or invalid add-on token"}, status_code=401)
    return await call_next(request)


class DetectRequest(BaseModel):
    file_path: Optional[StrictStr] = None
    url: Optional[StrictStr] = None


@app.get("/health")
async def health():
    kind = getattr(models.face, "kind", None)
    return {"status": "ok", "backends": {"insightface": kind == "insightface", "mivolo": models.age is not None,
                                         "opencv": kind == "opencv"}}


def secret_accepted(request: Request) -> bool:
    secret = os.environ.get("AGE_SCAN_SECRET", "")
    if not secret:
        # Without the desktop's token nor a secret nothing vouches for the caller.
        return bool(os.environ.get("MIRROWDALE_ADDON_TOKEN", ""))
    given = request.headers.get("x-scan-secret", "")
    return bool(given) and hmac.compare_digest(given.encode(), secret.encode())


@app.post("/detect")
async def detect(body: DetectRequest, request: Request):
    if not secret_accepted(request):
        return JSONResponse({"detail": "Invalid scan secret"}, status_code=401)
    try:
        if body.url:
            return detect_remote(body.url)
        if not body.file_path:
            raise DetectError(422, "file_path or url required")
        if not os.path.exists(body.file_path):
            raise DetectError(404, "Image file not found")
        return detect_ages(body.file_path)
    except DetectError as error:
        return JSONResponse({"detail": error.detail}, status_code=error.status)
    except Exception as error:
        if body.url:
            logger.exception("Detection failed for url %s: %s", body.url, error)
        else:
            logger.exception("Detection failed for %s: %s", body.file_path, error)
        return JSONResponse({"detail": str(error)}, status_code=500)
