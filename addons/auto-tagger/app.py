"""Auto-Tagger sidecar: WD14 V3 tag and content-rating predictions for one image at a time.

Run by the desktop program under uvicorn on 127.0.0.1 with the variables it sets (TAGGER_*,
MIRROWDALE_DATA_DIR, MIRROWDALE_ADDON_TOKEN).  It never touches the library database: the
program's tag tasks store what it answers.  Models are only ever read from the model folders the
program downloaded and verified; this service downloads nothing.
"""

import hmac
import logging
import os
import threading
import time
from pathlib import Path
from typing import Optional

import numpy as np
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from PIL import Image
from pydantic import BaseModel

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("auto-tagger")

MODEL_INPUT_SIZE = 448
PREDICTION_SLOTS = 2
VIDEO_EXTENSIONS = {".webm", ".mp4", ".mov", ".avi", ".mkv"}
MODEL_IDS = ("vit-v3", "eva02-large-v3", "swinv2-v3")

GENERAL_THRESHOLD = float(os.environ.get("TAGGER_THRESHOLD", "0.35"))
CHARACTER_THRESHOLD = float(os.environ.get("TAGGER_CHARACTER_THRESHOLD", "0.75"))
REQUESTED_DEVICE = os.environ.get("TAGGER_REQUESTED_DEVICE", "auto").lower()

RATING_LEVELS = {"pg": 0, "pg13": 1, "r": 2, "x": 3, "xxx": 4}
BASE_RATINGS = {"general": "pg", "sensitive": "r", "questionable": "x", "explicit": "xxx"}

PG13_INDICATOR_TAGS = {
    "bare_shoulders", "off_shoulder", "off-shoulder", "shoulder_cutout", "short_shorts", "micro_skirt",
    "side_slit", "high_slit", "backless_outfit", "backless_dress", "strapless", "halterneck",
    "cleavage_cutout", "navel_cutout", "sports_bra", "tube_top", "tankini", "crop_top_overhang",
    "underboob_cutout", "underboob", "sideboob", "sleeveless", "thigh_strap", "garter_straps",
    "visible_bra", "bra_visible_through_clothes", "tight_clothes", "skin_tight", "wet_clothes",
    "see-through_silhouette", "cleavage", "navel", "low_neckline", "deep_neckline",
}
R_INDICATOR_TAGS = {
    "underwear", "panties", "bra", "lingerie", "bikini", "swimsuit", "leotard", "bodysuit",
    "one-piece_swimsuit", "string_bikini", "micro_bikini", "thong", "g-string", "negligee", "nightgown",
    "chemise", "camisole", "babydoll", "teddy_(clothing)", "garter_belt", "fishnets", "bunny_suit",
    "maid_bikini", "naked_apron", "naked_shirt", "naked_towel", "bath_towel", "convenient_censoring",
    "hair_censor", "light_censor", "ass_focus", "cameltoe", "panty_pull", "bra_pull", "lifted_by_self",
    "skirt_lift", "shirt_lift", "dress_lift", "clothes_pull", "undressing", "bare_legs", "midriff",
    "crop_top", "miniskirt", "stomach",
}
X_INDICATOR_TAGS = {
    "nipples", "areolae", "nude", "completely_nude", "naked", "topless", "bottomless", "pussy", "anus",
    "ass", "breasts_out", "no_bra", "no_panties", "pubic_hair", "groin", "covering_breasts",
    "covering_crotch", "nude_cover", "strategically_covered", "between_breasts", "paizuri_invitation",
    "presenting", "spread_pussy", "spread_legs",
}
XXX_INDICATOR_TAGS = {
    "sex", "vaginal", "anal", "oral", "penis", "erection", "cum", "ejaculation", "penetration",
    "insertion", "masturbation", "fingering", "handjob", "blowjob", "fellatio", "cunnilingus", "paizuri",
    "titfuck", "thighjob", "footjob", "grinding", "69_(position)", "doggystyle", "missionary",
    "cowgirl_position", "reverse_cowgirl", "suspended_congress", "sex_from_behind", "rape", "gangbang",
    "group_sex", "threesome", "orgy", "creampie", "cum_in_pussy", "cum_in_mouth", "cum_on_body",
    "cum_on_face", "cum_on_breasts", "facial", "bukkake", "after_sex", "used_tissue", "condom",
    "used_condom", "tentacles", "tentacle_sex", "monster_sex", "bestiality", "incest", "futanari", "futa",
    "yaoi", "yuri_sex", "object_insertion", "dildo", "vibrator", "sex_toy", "female_ejaculation",
    "squirting", "ahegao", "licking_penis", "deepthroat", "irrumatio",
}
INNOCENT_CONTEXT_TAGS = {
    "child", "young", "kid", "loli", "shota", "flat_chest", "school_uniform", "kindergarten_uniform",
    "elementary_school", "sports_uniform", "gym_uniform", "soccer_uniform", "cheerleader", "ballet",
    "gymnastics_leotard", "wedding_dress", "formal_dress", "evening_gown", "kimono", "yukata", "hanbok",
    "ao_dai", "cheongsam",
}

_indicator_levels: Optional[dict] = None

# Model and provider state, one per process.
_labels = {"rating": [], "general": [], "character": []}
_loaded = False
_last_timings = None
_session = None
_provider_state = {
    "available_providers": None,
    "registered_providers": [],
    "execution_state": "not_run",
    "active_provider": None,
    "provider_node_counts": None,
    "provider_duration_ms": None,
    "provider_warning": None,
    "profile_warning": None,
    "model_identity": None,
    "runtime_diagnostics": {},
    "cuda_failure": None,
}
_load_lock = threading.Lock()
_slots = threading.BoundedSemaphore(PREDICTION_SLOTS)

app = FastAPI(title="Auto-Tagger Sidecar")


@app.middleware("http")
async def require_token(request: Request, call_next):
    # Every route answers only the program that started this service: it hands the token over in
    # the environment and sends it with each request.
    expected = os.environ.get("MIRROWDALE_ADDON_TOKEN", "")
    given = request.headers.get("x-mirrowdale-addon-token", "")
    if not expected or not hmac.compare_digest(given.encode(), expected.encode()):
        return JSONResponse({"detail": "Missing or invalid add-on token"}, status_code=401)
    return await call_next(request)


class PredictRequest(BaseModel):
    file_path: str
    image_id: Optional[int] = None


def _indicator_level(name: str) -> int:
    global _indicator_levels
    if _indicator_levels is None:
        levels = {}
        for level, tags in ((1, PG13_INDICATOR_TAGS), (2, R_INDICATOR_TAGS), (3, X_INDICATOR_TAGS), (4, XXX_INDICATOR_TAGS)):
            for tag in tags:
                levels[tag] = level
        _indicator_levels = levels
    return _indicator_levels.get(name, 0)


def adjust_rating_by_tags(base_rating: str, tag_names) -> str:
    names = {name.lower().replace(" ", "_") for name in tag_names}
    innocent = bool(names & INNOCENT_CONTEXT_TAGS)
    level = max((_indicator_level(name) for name in names), default=0)
    if "cleavage" in names and "large_breasts" in names:
        level = max(level, 2)
    base_level = RATING_LEVELS.get(base_rating, 0)
    if level == 4:
        return "xxx"
    if level == 3:
        return "x" if base_level < 3 else base_rating
    if level == 2:
        return "r" if base_level < 2 else base_rating
    if level == 1 and not innocent:
        return "pg13" if base_level < 1 else base_rating
    return base_rating


def _complete_model_dir(folder: Path) -> bool:
    return (folder / "model.onnx").is_file() and (folder / "selected_tags.csv").is_file()


def _find_model_dir() -> Optional[Path]:
    configured = os.environ.get("TAGGER_MODEL_DIR", "")
    if configured and _complete_model_dir(Path(configured)):
        return Path(configured)
    data_dir = os.environ.get("MIRROWDALE_DATA_DIR", "")
    root = Path(data_dir) if data_dir else Path.home() / ".mirrowdale"
    for model_id in MODEL_IDS:
        folder = root / "models" / "tagger" / model_id
        if _complete_model_dir(folder):
            return folder
    return None


def load_labels(path: Path) -> dict:
    import csv

    groups = {"rating": [], "general": [], "character": []}
    with open(path, newline="", encoding="utf-8") as handle:
        rows = csv.reader(handle)
        next(rows, None)
        for index, row in enumerate(rows):
            if len(row) < 3:
                continue
            name, category = row[1], row[2]
            group = "rating" if category == "9" else "character" if category == "4" else "general"
            groups[group].append((index, name))
    return groups


def _create_inference_session(model_path: Path):
    import onnxruntime as ort

    available = list(ort.get_available_providers())
    wants_cuda = REQUESTED_DEVICE in ("auto", "cuda") and "CUDAExecutionProvider" in available
    warning = None
    if wants_cuda:
        try:
            session = ort.InferenceSession(str(model_path), providers=["CUDAExecutionProvider", "CPUExecutionProvider"])
            return session, available, warning
        except Exception as exc:  # CUDA trouble never fails a request: fall back to the CPU
            warning = f"CUDA session could not be created: {exc}"
            _provider_state["cuda_failure"] = {"stage": "session", "error": str(exc)}
    elif REQUESTED_DEVICE == "cuda":
        warning = "CUDAExecutionProvider is not available; running on the CPU"
    session = ort.InferenceSession(str(model_path), providers=["CPUExecutionProvider"])
    return session, available, warning


def _set_loaded_session(session, available, warning, model_path: Path):
    global _session
    _session = session
    registered = list(session.get_providers())
    _provider_state.update(
        available_providers=available,
        registered_providers=registered,
        provider_warning=warning,
        model_identity={"path": str(model_path), "size": model_path.stat().st_size},
    )
    # A session with nothing but the CPU provider can only run on the CPU.
    if registered == ["CPUExecutionProvider"]:
        _provider_state.update(execution_state="cpu", active_provider="CPUExecutionProvider")


def _load_model():
    global _loaded, _labels
    if _loaded:
        return
    with _load_lock:
        if _loaded:
            return
        folder = _find_model_dir()
        if folder is None:
            logger.error("No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir.")
            return
        model_path = folder / "model.onnx"
        session, available, warning = _create_inference_session(model_path)
        labels = load_labels(folder / "selected_tags.csv")
        _labels = labels
        _set_loaded_session(session, available, warning, model_path)
        _loaded = True
        logger.info("Loaded tagger model with registered providers %s; execution is unverified", session.get_providers())
        logger.info("Loaded %d general, %d character, %d rating tags",
                    len(labels["general"]), len(labels["character"]), len(labels["rating"]))


def preprocess_image(path: str) -> np.ndarray:
    with Image.open(path) as image:
        rgb = image.convert("RGB")
    resized = rgb.resize((MODEL_INPUT_SIZE, MODEL_INPUT_SIZE), Image.LANCZOS)
    array = np.asarray(resized, dtype=np.float32)[:, :, ::-1]
    return np.ascontiguousarray(array[np.newaxis, ...])


def _run_model(batch: np.ndarray) -> np.ndarray:
    session = _session
    input_name = session.get_inputs()[0].name
    output_name = session.get_outputs()[0].name
    return session.run([output_name], {input_name: batch})[0][0]


def _tag(name: str, probability: float, category: str) -> dict:
    return {"name": name.replace(" ", "_"), "confidence": round(float(probability), 4), "category": category}


def get_tags_from_probs(probs) -> dict:
    if len(probs) < max((i for group in _labels.values() for i, _ in group), default=-1) + 1:
        raise ValueError("Model output is shorter than the label file")
    rating_scores = {name: float(probs[i]) for i, name in _labels["rating"]}
    base = "pg"
    if _labels["rating"]:
        best_index, best_name = _labels["rating"][0]
        for i, name in _labels["rating"]:
            if probs[i] > probs[best_index]:
                best_index, best_name = i, name
        base = BASE_RATINGS.get(best_name, "pg")
    general = [_tag(n, probs[i], "general") for i, n in _labels["general"] if probs[i] >= GENERAL_THRESHOLD]
    character = [_tag(n, probs[i], "character") for i, n in _labels["character"] if probs[i] >= CHARACTER_THRESHOLD]
    general.sort(key=lambda t: t["confidence"], reverse=True)
    character.sort(key=lambda t: t["confidence"], reverse=True)
    rating = adjust_rating_by_tags(base, [t["name"] for t in general] + [t["name"] for t in character])
    return {"general": general, "character": character, "rating": rating, "rating_scores": rating_scores}


def _predict_image(path: str) -> dict:
    global _last_timings
    started = time.perf_counter()
    batch = preprocess_image(path)
    preprocessed = time.perf_counter()
    probs = _run_model(batch)
    inferred = time.perf_counter()
    result = get_tags_from_probs(probs)
    finished = time.perf_counter()
    timings = {
        "preprocess": round((preprocessed - started) * 1000, 3),
        "inference": round((inferred - preprocessed) * 1000, 3),
        "postprocess": round((finished - inferred) * 1000, 3),
        "total": round((finished - started) * 1000, 3),
    }
    logger.info("Prediction timings (ms): preprocess=%.3f inference=%.3f postprocess=%.3f total=%.3f",
                timings["preprocess"], timings["inference"], timings["postprocess"], timings["total"])
    _last_timings = timings
    return {
        "tags": result["general"] + result["character"],
        "rating": result["rating"],
        "rating_scores": result["rating_scores"],
        "general_count": len(result["general"]),
        "character_count": len(result["character"]),
        "timings_ms": timings,
    }


def _available_providers():
    if _provider_state["available_providers"] is not None:
        return _provider_state["available_providers"]
    try:
        import onnxruntime as ort

        return list(ort.get_available_providers())
    except Exception:
        return []


@app.get("/health")
async def health():
    state = _provider_state
    return {
        "status": "ok",
        "model_loaded": _loaded,
        "requested_device": REQUESTED_DEVICE,
        "requested_provider": REQUESTED_DEVICE,
        "available_providers": _available_providers(),
        "registered_providers": state["registered_providers"],
        "execution_state": state["execution_state"],
        "execution_verified": state["execution_state"] in ("cuda", "cpu", "mixed"),
        "active_provider": state["active_provider"],
        "provider_node_counts": state["provider_node_counts"],
        "provider_duration_ms": state["provider_duration_ms"],
        "provider_warning": state["provider_warning"],
        "profile_warning": state["profile_warning"],
        "model_identity": state["model_identity"],
        "runtime_diagnostics": state["runtime_diagnostics"],
        "cuda_failure": state["cuda_failure"],
        "last_timings_ms": _last_timings,
    }


@app.post("/predict")
def predict(body: PredictRequest):
    if os.path.splitext(body.file_path)[1].lower() in VIDEO_EXTENSIONS:
        return {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"}
    if not os.path.exists(body.file_path):
        return JSONResponse({"detail": "Image file not found"}, status_code=404)
    with _slots:
        _load_model()
        if not _loaded:
            return JSONResponse({"detail": "Tagger model not loaded. Check model directory."}, status_code=503)
        try:
            return _predict_image(body.file_path)
        except Exception as exc:
            logger.exception("Prediction failed for %s: %s", body.file_path, exc)
            return JSONResponse({"detail": str(exc)}, status_code=500)
