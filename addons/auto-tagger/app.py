"""Auto-Tagger sidecar: WD14 V3 tag and content-rating predictions for one image at a time.

Run by the desktop program under uvicorn on 127.0.0.1 with the variables it sets (TAGGER_*,
MIRROWDALE_DATA_DIR, MIRROWDALE_ADDON_TOKEN).  It never touches the library database: the
program's tag tasks store what it answers.  Models are only ever read from the model folders the
program downloaded and verified, or from one this service fetched itself when none is there: at
the commit and with the SHA-256 digests pinned in models/pins.json of the data directory (the
program's own pins), pinning them on a model's first download as the program does.
"""

import contextlib
import glob
import hashlib
import hmac
import io
import json
import logging
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional
from urllib import error as url_error
from urllib import request as url_request

import numpy as np
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from PIL import Image
from pydantic import BaseModel

# The profiler script ships beside this service; one reading of a profile serves both.
from runtime_probe import summarise_profile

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
_model_path: Optional[Path] = None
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
    "preload": {"attempted": False, "succeeded": None, "error": None},
}
_load_lock = threading.Lock()
_first_inference_lock = threading.Lock()
_diagnostic_lock = threading.Lock()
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


CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"
CUDA_VERIFY_REASON = ("CUDA session verification failed: live providers and provider options must include "
                      "CUDAExecutionProvider on device_id 0")
ZERO_CUDA_NODES = "completed inference recorded zero CUDA model nodes"


def _cuda_wanted() -> bool:
    return REQUESTED_DEVICE in ("auto", "cuda")


def _join_warning(current, added):
    return f"{current} {added}" if current else added


def _profile_prefix() -> str:
    return f"mirrowdale-ort-{os.getpid()}-{time.time_ns()}"


def _remove_profiles(prefix: str):
    for leftover in glob.glob(os.path.join(tempfile.gettempdir(), prefix + "*.json")):
        with contextlib.suppress(OSError):
            os.remove(leftover)


def _session_options(ort, prefix: str):
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = 4
    options.enable_profiling = True
    options.profile_file_prefix = os.path.join(tempfile.gettempdir(), prefix)
    return options


def _new_session(ort, model_path, providers, **extra):
    prefix = _profile_prefix()
    try:
        return ort.InferenceSession(str(model_path), sess_options=_session_options(ort, prefix), providers=providers,
                                    **extra)
    except Exception:
        _remove_profiles(prefix)
        raise


def _cpu_session(ort, model_path):
    return _new_session(ort, model_path, [CPU])


def _session_evidence(session) -> dict:
    evidence = {"registered_providers": None, "provider_options": None, "providers_error": None,
                "provider_options_error": None}
    try:
        evidence["registered_providers"] = list(session.get_providers())
    except Exception as exc:
        evidence["providers_error"] = str(exc)
    try:
        evidence["provider_options"] = dict(session.get_provider_options())
    except Exception as exc:
        evidence["provider_options_error"] = str(exc)
    return evidence


def _record_cuda_failure(stage: str, error: str, **evidence):
    _provider_state["cuda_failure"] = {"stage": stage, "error": error, **evidence}


def _discard_profile(session):
    try:
        path = session.end_profiling()
        if path:
            os.remove(path)
    except Exception:
        pass


def _cuda_session_verified(session) -> bool:
    try:
        registered = list(session.get_providers())
        options = dict(session.get_provider_options())
    except Exception:
        return False
    return CUDA in registered and str((options.get(CUDA) or {}).get("device_id")) == "0"


def _create_inference_session(ort, model_path: Path, requested_device: str):
    wants_cuda = requested_device in ("auto", "cuda")
    _provider_state["cuda_failure"] = None
    preload = {"attempted": wants_cuda, "succeeded": None, "error": None}
    _provider_state["preload"] = preload
    warning = None
    if wants_cuda and hasattr(ort, "preload_dlls"):
        try:
            ort.preload_dlls(directory="")
            preload["succeeded"] = True
        except Exception as exc:
            preload.update(succeeded=False, error=str(exc))
            warning = _join_warning(warning, f"Unable to preload packaged CUDA libraries: {exc}")
            logger.warning("Unable to preload packaged CUDA libraries: %s", exc)
    available = list(ort.get_available_providers())
    logger.info("ONNX Runtime providers for requested device %s: %s", requested_device, available)
    if wants_cuda and CUDA in available:
        providers = [(CUDA, {"device_id": 0}), CPU]
        try:
            session = _new_session(ort, model_path, providers, enable_fallback=0)
        except Exception as exc:
            _record_cuda_failure("session_creation", str(exc), available_providers=available,
                                 requested_providers=[list(p) if isinstance(p, tuple) else p for p in providers],
                                 preload=dict(preload))
            text = f"CUDA provider initialization failed ({exc}); using CPUExecutionProvider."
            logger.warning(text)
            return _cpu_session(ort, model_path), available, _join_warning(warning, text)
        if not _cuda_session_verified(session):
            _record_cuda_failure("session_verification", CUDA_VERIFY_REASON, **_session_evidence(session))
            text = f"{CUDA_VERIFY_REASON}; using CPUExecutionProvider."
            logger.warning(text)
            _discard_profile(session)
            return _cpu_session(ort, model_path), available, _join_warning(warning, text)
        try:
            session.disable_fallback()
        except Exception as exc:
            _record_cuda_failure("session_verification", f"Unable to disable ONNX Runtime provider fallback: {exc}",
                                 **_session_evidence(session))
            text = f"Unable to disable ONNX Runtime provider fallback ({exc}); using CPUExecutionProvider."
            logger.warning(text)
            _discard_profile(session)
            return _cpu_session(ort, model_path), available, _join_warning(warning, text)
        return session, available, warning
    if requested_device == "cuda":
        text = "CUDA was requested but is unavailable; using CPUExecutionProvider."
        logger.warning(text)
        warning = _join_warning(warning, text)
    return _cpu_session(ort, model_path), available, warning


def _model_identity(model_path: Path) -> dict:
    path = Path(model_path)
    if not path.exists():
        return {"path": str(path), "name": path.parent.name or path.name}
    resolved = path.resolve()
    digest = hashlib.sha256()
    with open(resolved, "rb") as handle:
        for piece in iter(lambda: handle.read(1024 * 1024), b""):
            digest.update(piece)
    return {"path": str(resolved), "name": resolved.parent.name or resolved.name, "sha256": digest.hexdigest(),
            "bytes": resolved.stat().st_size}


def _package_versions() -> dict:
    import importlib.metadata

    found = {}
    for dist in importlib.metadata.distributions():
        key = (dist.metadata.get("Name") or "").lower().replace("_", "-").replace(".", "-")
        if key in ("numpy", "onnxruntime", "onnxruntime-gpu") or key.startswith("nvidia-"):
            found[key] = dist.version
    return dict(sorted(found.items()))


def _ort_debug(ort):
    if os.environ.get("TAGGER_ORT_DEBUG", "").lower() not in ("1", "true", "yes"):
        return None, None
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            ort.print_debug_info()
    except Exception as exc:
        return None, str(exc)
    return (out.getvalue() + err.getvalue())[-16000:], None


def _collect_runtime_diagnostics(ort, session) -> dict:
    try:
        provider_options = dict(session.get_provider_options())
    except Exception:
        provider_options = {}
    debug_output, debug_error = _ort_debug(ort)
    env = lambda name: os.environ.get(name) or None  # noqa: E731
    return {
        "python_version": sys.version.split()[0],
        "python_executable": sys.executable,
        "onnxruntime_version": getattr(ort, "__version__", None),
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": _package_versions(),
        "provider_options": provider_options,
        "preload": dict(_provider_state.get("preload") or {}),
        "deployment": {
            "desired_revision": env("TAGGER_DEPLOYMENT_DESIRED"),
            "installed_revision": env("TAGGER_DEPLOYMENT_INSTALLED"),
            "runtime": env("TAGGER_DEPLOYMENT_RUNTIME"),
            "warning": env("TAGGER_DEPLOYMENT_WARNING"),
        },
        "ort_debug_output": debug_output,
        "ort_debug_error": debug_error,
        "cuda_failure": dict(_provider_state["cuda_failure"]) if _provider_state["cuda_failure"] else None,
    }


def _set_loaded_session(session, available, warning, model_path: Path):
    global _session, _model_path
    import onnxruntime as ort

    _session = session
    _model_path = Path(model_path)
    _provider_state.update(
        available_providers=list(available),
        registered_providers=list(session.get_providers()),
        execution_state="not_run",
        active_provider=None,
        provider_node_counts=None,
        provider_duration_ms=None,
        profile_warning=None,
        provider_warning=warning,
        model_identity=_model_identity(model_path),
    )
    _provider_state["runtime_diagnostics"] = _collect_runtime_diagnostics(ort, session)


def _observed_execution(counts: dict) -> tuple:
    if CUDA in counts and CPU in counts:
        return "mixed", "MixedExecutionProviders"
    if CUDA in counts:
        return "cuda", CUDA
    if CPU in counts:
        return "cpu", CPU
    return "unknown", None


def _finish_execution_profile(session):
    path = None
    try:
        path = session.end_profiling()
        with open(path, encoding="utf-8") as handle:
            counts, durations = summarise_profile(json.load(handle))
        state, active = _observed_execution(counts)
        _provider_state.update(execution_state=state, active_provider=active, provider_node_counts=counts,
                               provider_duration_ms=durations)
        registered = _provider_state["registered_providers"] or []
        if state == "unknown":
            _provider_state["profile_warning"] = "ONNX Runtime profiling did not identify which provider executed model nodes."
        elif REQUESTED_DEVICE == "cuda" and state == "cpu":
            _provider_state["provider_warning"] = _join_warning(
                _provider_state["provider_warning"], "CUDA was requested but observed model execution used CPU only.")
        elif REQUESTED_DEVICE == "auto" and CUDA in registered and state == "cpu":
            _provider_state["provider_warning"] = _join_warning(
                _provider_state["provider_warning"], "CUDA was registered but observed model execution used CPU only.")
    except Exception as exc:
        _provider_state.update(execution_state="unknown", active_provider=None, provider_node_counts={},
                               provider_duration_ms={},
                               profile_warning=f"Unable to read ONNX Runtime execution profile: {exc}")
        logger.warning("Unable to read ONNX Runtime execution profile: %s", exc)
    finally:
        if path:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
            except OSError as exc:
                logger.warning("Unable to remove ONNX Runtime profile %s: %s", path, exc)


def _replace_with_cpu_session(cuda_error: str, observed=None):
    import onnxruntime as ort

    _discard_profile(_session)
    text = f"CUDA execution failed ({cuda_error}); using CPUExecutionProvider."
    logger.warning(text)
    warning = _join_warning(_provider_state["provider_warning"], text)
    available = _provider_state["available_providers"] or []
    _set_loaded_session(_cpu_session(ort, _model_path), available, warning, _model_path)
    if observed:
        _provider_state.update(observed)


# ---------------------------------------------------------------------------------------------
# The download fallback: the same pins and checks as the program's model downloads.

REPOSITORIES = {"vit-v3": "wd-vit-tagger-v3", "eva02-large-v3": "wd-eva02-large-tagger-v3",
                "swinv2-v3": "wd-swinv2-tagger-v3"}
MODEL_FILES = ("model.onnx", "selected_tags.csv")
DOWNLOAD_TIMEOUT = 60.0


class ModelDownloadError(Exception):
    pass


def _is_hex(text: str, length: int) -> bool:
    return len(text) == length and all(c in "0123456789abcdef" for c in text)


def _clean_etag(value: Optional[str]) -> str:
    value = (value or "").strip()
    if value.startswith("W/"):
        value = value[2:]
    return value.strip('"').lower()


class _HttpsOnlyRedirects(url_request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.lower().startswith("https://"):
            raise ModelDownloadError(f"Download of {req.full_url} redirected away from HTTPS")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class _NoRedirects(url_request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _hub_context():
    import ssl

    context = ssl.create_default_context()
    ca = os.environ.get("MIRROWDALE_MODEL_HUB_CA")
    if ca:
        context.load_verify_locations(ca)
    return context


def _hub_head(url: str, filename: str) -> dict:
    """The commit and declared digest the hub states for one file, from its own (unfollowed) answer."""
    opener = url_request.build_opener(url_request.HTTPSHandler(context=_hub_context()), _NoRedirects)
    try:
        with opener.open(url_request.Request(url, method="HEAD"), timeout=DOWNLOAD_TIMEOUT) as answer:
            headers = answer.headers
    except url_error.HTTPError as answer:
        if not 300 <= answer.code < 400:
            raise ModelDownloadError(f"HTTP {answer.code} resolving {filename}") from None
        headers = answer.headers
    commit = (headers.get("X-Repo-Commit") or "").strip().lower()
    if not _is_hex(commit, 40):
        raise ModelDownloadError(f"The model hub named no commit for {filename}")
    sha256 = _clean_etag(headers.get("X-Linked-Etag"))
    etag = _clean_etag(headers.get("ETag"))
    return {"commit": commit, "sha256": sha256 if _is_hex(sha256, 64) else (etag if _is_hex(etag, 64) else None),
            "git_blob_sha1": etag if _is_hex(etag, 40) and not _is_hex(sha256, 64) else None}


def _read_pins(path: Path) -> dict:
    if not path.exists():
        return {}
    pins = json.loads(path.read_text(encoding="utf-8"))
    if not isinstance(pins, dict):
        raise ModelDownloadError(f"{path} is not a JSON object")
    return pins


def _write_pins(path: Path, pins: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=path.parent, prefix=".pins-", delete=False, encoding="utf-8") as out:
        json.dump(pins, out, indent=2)
        out.write("\n")
        out.flush()
        os.fsync(out.fileno())
    os.replace(out.name, path)


def _fetch_verified(url: str, part: Path, expected_sha256: Optional[str], expected_blob: Optional[str]) -> str:
    """Writes the file to `part` and answers its SHA-256 once it matches the expected digest."""
    opener = url_request.build_opener(url_request.HTTPSHandler(context=_hub_context()), _HttpsOnlyRedirects)
    sha256 = hashlib.sha256()
    size = 0
    try:
        with opener.open(url, timeout=DOWNLOAD_TIMEOUT) as answer, open(part, "wb") as out:
            for block in iter(lambda: answer.read(1 << 20), b""):
                sha256.update(block)
                size += len(block)
                out.write(block)
            out.flush()
            os.fsync(out.fileno())
        if expected_sha256 and sha256.hexdigest() != expected_sha256:
            raise ModelDownloadError(f"{part.name[:-5]} does not match its pinned SHA-256 digest")
        if not expected_sha256 and expected_blob:
            blob = hashlib.sha1(b"blob %d\0" % size)
            with open(part, "rb") as handle:
                for block in iter(lambda: handle.read(1 << 20), b""):
                    blob.update(block)
            if blob.hexdigest() != expected_blob:
                raise ModelDownloadError(f"{part.name[:-5]} does not match the digest the model hub declared")
        return sha256.hexdigest()
    except BaseException:
        part.unlink(missing_ok=True)
        raise


def _download_model_files(data_root: Path, model_id: str, folder: Path) -> None:
    hub = os.environ.get("MIRROWDALE_MODEL_HUB", "https://huggingface.co").rstrip("/")
    if not hub.startswith("https://"):
        raise ModelDownloadError(f"The model hub {hub} is not an HTTPS address")
    pins_path = data_root / "models" / "pins.json"
    pins = _read_pins(pins_path)
    pin = pins.get(model_id)
    if pin is not None:
        if not isinstance(pin, dict) or not isinstance(pin.get("revision"), str) or not pin["revision"]:
            raise ModelDownloadError(f"Model pins of '{model_id}': \"revision\" must be a non-empty string")
        pin = {"revision": pin["revision"], **{k: v for k, v in pin.items() if k != "revision"}}
        pin["sha256"] = {k: str(v).lower() for k, v in (pin.get("sha256") or {}).items()}
    account = (pin or {}).get("account") or os.environ.get("MIRROWDALE_MODEL_TAGGER_ACCOUNT", "SmilingWolf")
    base = f"{hub}/{account}/{REPOSITORIES[model_id]}/resolve"
    if pin is None:
        head = _hub_head(f"{base}/main/{MODEL_FILES[0]}", MODEL_FILES[0])
        pin = {"revision": head["commit"], "sha256": {}, "recorded_from": hub}
    for filename in MODEL_FILES:
        if "recorded_from" not in pin and filename not in pin["sha256"]:
            raise ModelDownloadError(f"Model '{model_id}' has no pinned SHA-256 digest for {filename}; add it to {pins_path}")
    for filename in MODEL_FILES:
        target = folder / filename
        if target.is_file():
            continue
        url = f"{base}/{pin['revision']}/{filename}"
        expected_sha256, expected_blob = pin["sha256"].get(filename), None
        if expected_sha256 is None:
            head = _hub_head(url, filename)
            if head["commit"] != pin["revision"]:
                raise ModelDownloadError(f"The model hub answered {filename} of '{model_id}' from commit "
                                         f"{head['commit']}, not the pinned {pin['revision']}")
            expected_sha256, expected_blob = head["sha256"], head["git_blob_sha1"]
            if not expected_sha256 and not expected_blob:
                raise ModelDownloadError(
                    f"The model hub declared no digest for {filename} of '{model_id}', so it cannot be verified")
        digest = _fetch_verified(url, folder / (filename + ".part"), expected_sha256, expected_blob)
        os.replace(folder / (filename + ".part"), target)
        logger.info("Downloaded %s", filename)
        if filename not in pin["sha256"]:
            pin["sha256"][filename] = digest
            pins = _read_pins(pins_path)
            pins[model_id] = pin
            _write_pins(pins_path, pins)


def _try_download_model() -> Optional[Path]:
    model_id = os.environ.get("TAGGER_MODEL", "vit-v3")
    if model_id not in REPOSITORIES:
        logger.error("Unknown tagger model: %s", model_id)
        return None
    data_dir = os.environ.get("MIRROWDALE_DATA_DIR", "")
    root = Path(data_dir) if data_dir else Path.home() / ".mirrowdale"
    folder = root / "models" / "tagger" / model_id
    try:
        folder.mkdir(parents=True, exist_ok=True)
        account = os.environ.get("MIRROWDALE_MODEL_TAGGER_ACCOUNT", "SmilingWolf")
        logger.info("Downloading tagger model from %s...", f"{account}/{REPOSITORIES[model_id]}")
        _download_model_files(root, model_id, folder)
    except Exception as error:
        logger.error("Failed to download model: %s", error)
        return None
    return folder


def _load_model():
    global _loaded, _labels
    if _loaded:
        return
    with _load_lock:
        if _loaded:
            return
        folder = _find_model_dir() or _try_download_model()
        if folder is None:
            logger.error("No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir.")
            return
        import onnxruntime as ort

        model_path = folder / "model.onnx"
        session, available, warning = _create_inference_session(ort, model_path, REQUESTED_DEVICE)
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


def _run_model(input_name: str, output_name: str, batch: np.ndarray):
    if _provider_state["execution_state"] != "not_run":
        return _session.run([output_name], {input_name: batch})
    with _first_inference_lock:
        session = _session
        if _provider_state["execution_state"] != "not_run":
            return session.run([output_name], {input_name: batch})
        try:
            outputs = session.run([output_name], {input_name: batch})
        except Exception as exc:
            registered = _provider_state["registered_providers"] or []
            if not (_cuda_wanted() and registered[:1] == [CUDA]):
                raise
            _record_cuda_failure("first_inference", str(exc), **_session_evidence(session))
            _replace_with_cpu_session(str(exc))
            session = _session
            outputs = session.run([output_name], {input_name: batch})
        _finish_execution_profile(session)
        registered = _provider_state["registered_providers"] or []
        counts = _provider_state["provider_node_counts"] or {}
        if (session is _session and _cuda_wanted() and CUDA in registered
                and _provider_state["execution_state"] == "cpu" and not counts.get(CUDA)):
            observed = {key: _provider_state[key] for key in
                        ("execution_state", "active_provider", "provider_node_counts", "provider_duration_ms")}
            _record_cuda_failure("first_inference_verification", ZERO_CUDA_NODES, **_session_evidence(session),
                                 state=observed["execution_state"], active_provider=observed["active_provider"],
                                 provider_node_counts=observed["provider_node_counts"],
                                 provider_duration_ms=observed["provider_duration_ms"])
            _replace_with_cpu_session(ZERO_CUDA_NODES, observed)
        return outputs


def _predict_batch(batch: np.ndarray) -> np.ndarray:
    session = _session
    input_name = session.get_inputs()[0].name
    output_name = session.get_outputs()[0].name
    return _run_model(input_name, output_name, batch)[0][0]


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
    probs = _predict_batch(batch)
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


RUNTIME_DIAGNOSTIC_TIMEOUT_SECONDS = 300
RUNTIME_DIAGNOSTIC_INVENTORY_TIMEOUT_SECONDS = 30
RUNTIME_DIAGNOSTIC_OUTPUT_LIMIT = 64 * 1024
RUNTIME_DIAGNOSTIC_HIGHLIGHT_LIMIT = 16 * 1024
RUNTIME_DIAGNOSTIC_ENVIRONMENT = {
    "CUDNN_FRONTEND_LOG_INFO": "1",
    "CUDNN_FRONTEND_LOG_FILE": "stderr",
    "CUDNN_LOGLEVEL_DBG": "3",
    "CUDNN_LOGDEST_DBG": "stderr",
}
RUNTIME_DIAGNOSTIC_HIGHLIGHT_TERMS = ("cudnn", "cuda", "onnxruntime", "ort ", "dll", "loadlibrary",
                                      "backend_api_failed", "error", "failed")
_OMITTED = "\n... diagnostic output omitted ...\n"


def _normalise_output(data) -> str:
    if not data:
        return ""
    if isinstance(data, bytes):
        if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
            data = data[2:]
        data = data.decode("utf-8", errors="replace")
    return data.replace("\x00", "")


def _bounded_output(text: str) -> str:
    if len(text) <= RUNTIME_DIAGNOSTIC_OUTPUT_LIMIT:
        return text
    room = RUNTIME_DIAGNOSTIC_OUTPUT_LIMIT - len(_OMITTED)
    head = room // 2
    return text[:head] + _OMITTED + text[len(text) - (room - head):]


def _diagnostic_highlights(*texts) -> str:
    taken, seen = [], set()
    for text in texts:
        for line in (text or "").splitlines():
            line = line.strip()
            if not line or line in seen:
                continue
            lowered = line.lower()
            if any(term in lowered for term in RUNTIME_DIAGNOSTIC_HIGHLIGHT_TERMS):
                seen.add(line)
                taken.append(line)
    return _bounded_output("\n".join(taken))[:RUNTIME_DIAGNOSTIC_HIGHLIGHT_LIMIT]


def _parse_probe_report(stdout: str) -> dict:
    decoder = json.JSONDecoder()
    position = stdout.find("{")
    while position != -1:
        try:
            value, end = decoder.raw_decode(stdout, position)
            if isinstance(value, dict) and not stdout[end:].strip():
                return value
        except json.JSONDecodeError:
            pass
        position = stdout.find("{", position + 1)
    raise json.JSONDecodeError("No trailing JSON report found", stdout, 0)


def _timed_out_record(error: str) -> dict:
    return {"status": "timed_out", "timeout_seconds": 0, "exit_code": None, "error": error, "probe": None,
            "stdout": "", "stderr": "", "highlights": ""}


def _probe_command(arguments) -> list:
    return [sys.executable, str(Path(__file__).resolve().parent / "runtime_probe.py"), *arguments]


def _run_runtime_probe(arguments, timeout_seconds: float) -> dict:
    env = dict(os.environ, **RUNTIME_DIAGNOSTIC_ENVIRONMENT)
    try:
        process = subprocess.Popen(_probe_command(arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=env)
    except Exception as exc:
        return {"status": "failed", "exit_code": None, "probe": None, "stdout": "", "stderr": "", "highlights": "",
                "error": f"Failed to launch CUDA diagnostic: {exc}"}
    try:
        out, err = process.communicate(timeout=timeout_seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        stdout, stderr = _normalise_output(out), _normalise_output(err)
        try:
            probe = _parse_probe_report(stdout)
        except json.JSONDecodeError:
            probe = None
        return {"status": "timed_out", "exit_code": None, "probe": probe, "stdout": _bounded_output(stdout),
                "stderr": _bounded_output(stderr), "highlights": _diagnostic_highlights(stdout, stderr),
                "timeout_seconds": timeout_seconds}
    stdout, stderr = _normalise_output(out), _normalise_output(err)
    record = {"exit_code": process.returncode, "stdout": _bounded_output(stdout), "stderr": _bounded_output(stderr),
              "highlights": _diagnostic_highlights(stdout, stderr)}
    try:
        record["probe"] = _parse_probe_report(stdout)
    except json.JSONDecodeError as exc:
        return dict(record, status="invalid_output", probe=None, error=str(exc))
    record["status"] = "completed" if process.returncode == 0 else "failed"
    return record


def _cuda_node_count(report) -> int:
    execution = (report or {}).get("execution") or {}
    return int((execution.get("provider_node_counts") or {}).get(CUDA, 0) or 0)


def _runtime_diagnostic(model_path: Path) -> dict:
    deadline = time.monotonic() + RUNTIME_DIAGNOSTIC_TIMEOUT_SECONDS
    left = lambda: deadline - time.monotonic()  # noqa: E731
    inventory = _run_runtime_probe(["--inventory-only", "--debug-info"],
                                   min(RUNTIME_DIAGNOSTIC_INVENTORY_TIMEOUT_SECONDS, left()))
    arguments = [str(model_path), "--provider", "cuda", "--verbose", "--debug-info", "--disable-wrapper-fallback"]
    if left() > 0:
        primary = _run_runtime_probe(arguments, left())
    else:
        primary = _timed_out_record("Runtime inventory consumed the diagnostic deadline")
    report = primary.get("probe")
    if report is None:
        return {"status": "failed", "exit_code": primary["exit_code"], "probe": None, "stdout": primary["stdout"],
                "stderr": primary["stderr"], "highlights": primary["highlights"], "inventory": inventory,
                "primary": primary, "strict_stage": None}
    strict = None
    execution = report.get("execution") or {}
    if execution.get("error") is not None or _cuda_node_count(report) == 0:
        if left() > 0:
            strict = _run_runtime_probe(arguments + ["--disable-cpu-fallback"], left())
        else:
            strict = _timed_out_record("Primary CUDA probe consumed the diagnostic deadline")
    verified = _cuda_node_count(report) > 0
    exit_code = primary["exit_code"]
    if not verified:
        if strict is not None and strict["exit_code"] is None:
            exit_code = None
        elif strict is not None and strict["exit_code"] != 0:
            exit_code = strict["exit_code"]
        elif exit_code == 0:
            exit_code = 1
    completed = primary["exit_code"] == 0 and verified
    return {"status": "completed" if completed else "failed", "exit_code": exit_code, "probe": report,
            "stdout": primary["stdout"], "stderr": primary["stderr"],
            "highlights": _diagnostic_highlights(primary["highlights"], (strict or {}).get("highlights", "")),
            "inventory": inventory, "primary": primary, "strict_stage": strict}


@app.post("/runtime-diagnostic")
def strict_cuda_diagnostic():
    model_path = _model_path
    if model_path is None or not Path(model_path).exists():
        return JSONResponse({"detail": "No loaded Auto Tagger model to probe"}, status_code=503)
    if not _diagnostic_lock.acquire(blocking=False):
        return JSONResponse({"detail": "CUDA diagnostic is already running"}, status_code=409)
    try:
        return _runtime_diagnostic(Path(model_path))
    finally:
        _diagnostic_lock.release()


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
