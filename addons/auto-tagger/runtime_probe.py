"""Profiles a tagger model in this Python environment and prints one JSON report.

Creates an ONNX Runtime session with the requested execution providers, runs the model once on an
all-zero input with profiling on and counts the model nodes each provider executed.  With
--inventory-only it reports the environment alone: Python, the ONNX Runtime and NVIDIA packages,
the native libraries they ship and the GPU as nvidia-smi sees it.

    python runtime_probe.py MODEL [--provider cuda|cpu] [--optimization all|basic|disabled]
        [--disable-cpu-fallback] [--disable-wrapper-fallback] [--strict-on-zero-cuda]
        [--debug-info] [--verbose]
    python runtime_probe.py --inventory-only [--debug-info]
"""

import argparse
import contextlib
import glob
import hashlib
import importlib.metadata
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

INVENTORY_ONLY = "--inventory-only" in sys.argv[1:]
if not INVENTORY_ONLY:
    import numpy as np
    import onnxruntime as ort
else:
    np = None
    ort = None

DEBUG_OUTPUT_LIMIT = 65536
CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"
NUMPY_TYPES = {
    "tensor(float)": "float32", "tensor(float16)": "float16", "tensor(double)": "float64",
    "tensor(int64)": "int64", "tensor(int32)": "int32", "tensor(uint8)": "uint8", "tensor(int8)": "int8",
}
OPTIMIZATION_LEVELS = {"all": "ORT_ENABLE_ALL", "basic": "ORT_ENABLE_BASIC", "disabled": "ORT_DISABLE_ALL"}


def _normalised(name: str) -> str:
    return name.lower().replace("_", "-").replace(".", "-")


def _distributions():
    return list(importlib.metadata.distributions())


def package_versions() -> dict:
    found = {}
    for dist in _distributions():
        name = dist.metadata.get("Name") or ""
        key = _normalised(name)
        if key in ("numpy", "onnxruntime", "onnxruntime-gpu"):
            found[key] = dist.version
        elif key.startswith("nvidia-"):
            found[key] = dist.version
    return dict(sorted(found.items()))


def native_library_inventory() -> list:
    seen = set()
    libraries = []
    for dist in _distributions():
        name = dist.metadata.get("Name") or ""
        key = name.lower().replace("_", "-")
        if not (key.startswith("nvidia-") or key.startswith("onnxruntime")):
            continue
        for file in dist.files or []:
            lower = file.name.lower()
            if not (lower.endswith((".dll", ".dylib", ".pyd", ".so")) or ".so." in lower):
                continue
            located = Path(dist.locate_file(file))
            path = str(located.resolve()) if located.exists() else str(located)
            if path in seen:
                continue
            seen.add(path)
            regular = os.path.isfile(path)
            libraries.append({"package": name, "name": file.name, "path": path, "exists": regular,
                              "bytes": os.path.getsize(path) if regular else None})
    return sorted(libraries, key=lambda entry: (entry["package"], entry["name"], entry["path"]))


def nvidia_smi_info() -> dict:
    program = shutil.which("nvidia-smi")
    if not program:
        return {"available": False, "output": None, "error": "nvidia-smi not found"}
    try:
        done = subprocess.run([program, "--query-gpu=name,driver_version,compute_cap,memory.total",
                               "--format=csv,noheader"], capture_output=True, text=True, timeout=10, check=True)
        return {"available": True, "output": done.stdout.strip(), "error": None}
    except Exception as exc:
        return {"available": True, "output": None, "error": str(exc)}


def metadata_inventory() -> dict:
    return {
        "python": sys.version.split()[0],
        "python_executable": sys.executable,
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": package_versions(),
        "native_libraries": native_library_inventory(),
        "nvidia_smi": nvidia_smi_info(),
    }


def provider_spec(provider: str) -> list:
    if provider == "cuda":
        return [(CUDA, {"device_id": 0}), CPU]
    return [CPU]


def preload(provider: str) -> dict:
    result = {"attempted": provider == "cuda", "succeeded": None, "error": None}
    if provider != "cuda":
        return result
    try:
        ort.preload_dlls(directory="")
        result["succeeded"] = True
    except Exception as exc:
        result.update(succeeded=False, error=str(exc))
    return result


def debug_info() -> tuple:
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            ort.print_debug_info()
    except Exception as exc:
        return None, str(exc)
    text = (out.getvalue() + err.getvalue()).strip()
    return text[-DEBUG_OUTPUT_LIMIT:], None


def runtime_details(args, preload_result, debug) -> dict:
    inventory = metadata_inventory()
    return {
        "python": inventory["python"],
        "python_executable": inventory["python_executable"],
        "onnxruntime": getattr(ort, "__version__", None),
        "platform": inventory["platform"],
        "architecture": inventory["architecture"],
        "packages": inventory["packages"],
        "available_providers": list(ort.get_available_providers()),
        "requested_providers": provider_spec(args.provider),
        "preload": preload_result,
        "optimization": OPTIMIZATION_LEVELS[args.optimization],
        "cpu_fallback_disabled": bool(args.disable_cpu_fallback),
        "ort_debug_output": debug[0],
        "ort_debug_error": debug[1],
        "nvidia_smi": inventory["nvidia_smi"],
        "native_libraries": inventory["native_libraries"],
    }


def model_record(path: str) -> dict:
    resolved = Path(path).resolve()
    digest = hashlib.sha256()
    with open(resolved, "rb") as handle:
        for piece in iter(lambda: handle.read(1024 * 1024), b""):
            digest.update(piece)
    return {"path": str(resolved), "name": resolved.parent.name or resolved.name,
            "sha256": digest.hexdigest(), "bytes": resolved.stat().st_size}


def summarise_profile(document) -> tuple:
    events = document.get("traceEvents", []) if isinstance(document, dict) else document
    counts, durations = {}, {}
    for event in events or []:
        if not isinstance(event, dict) or event.get("cat") != "Node":
            continue
        provider = (event.get("args") or {}).get("provider")
        if not provider:
            continue
        counts[provider] = counts.get(provider, 0) + 1
        durations[provider] = durations.get(provider, 0) + float(event.get("dur", 0) or 0)
    return counts, {name: round(total / 1000.0, 3) for name, total in durations.items()}


def _input_array(model_input):
    input_type = model_input.type
    if input_type not in NUMPY_TYPES:
        raise TypeError(f"Unsupported model input type: {input_type}")
    shape = [d if isinstance(d, int) and d > 0 else 1 for d in (model_input.shape or [])]
    return np.zeros(shape, dtype=NUMPY_TYPES[input_type]), shape, input_type


def execute_stage(model_path, providers, args, disable_cpu_fallback) -> dict:
    prefix = f"mirrowdale-runtime-probe-{os.getpid()}-{time.time_ns()}"
    record = {
        "requested_providers": providers, "registered_providers": [], "provider_options": {},
        "cpu_ep_fallback_disabled": bool(disable_cpu_fallback),
        "wrapper_fallback_disabled": bool(args.disable_wrapper_fallback), "model_input": None,
    }
    execution = {"inference_ms": None, "provider_node_counts": {}, "provider_duration_ms": {},
                 "error_type": None, "error": None}
    session = None
    profile_ended = False
    try:
        options = ort.SessionOptions()
        options.enable_profiling = True
        options.profile_file_prefix = os.path.join(tempfile.gettempdir(), prefix)
        options.graph_optimization_level = getattr(ort.GraphOptimizationLevel, OPTIMIZATION_LEVELS[args.optimization])
        if disable_cpu_fallback:
            options.add_session_config_entry("session.disable_cpu_ep_fallback", "1")
        if args.verbose:
            options.log_severity_level = 0
            options.log_verbosity_level = 1
            options.logid = "mirrowdale-runtime-probe"
        session = ort.InferenceSession(model_path, sess_options=options, providers=providers,
                                       enable_fallback=0 if args.disable_wrapper_fallback else 1)
        if args.disable_wrapper_fallback:
            session.disable_fallback()
        record["registered_providers"] = list(session.get_providers())
        record["provider_options"] = dict(session.get_provider_options())
        first = session.get_inputs()[0]
        array, shape, input_type = _input_array(first)
        record["model_input"] = {"input_name": first.name, "input_shape": shape, "input_type": input_type}
        started = time.perf_counter()
        session.run(None, {first.name: array})
        execution["inference_ms"] = round((time.perf_counter() - started) * 1000, 3)
        profile = session.end_profiling()
        profile_ended = True
        with open(profile, encoding="utf-8") as handle:
            counts, durations = summarise_profile(json.load(handle))
        execution.update(provider_node_counts=counts, provider_duration_ms=durations)
    except Exception as exc:
        execution.update(inference_ms=None, provider_node_counts={}, provider_duration_ms={},
                         error_type=type(exc).__name__, error=str(exc))
    finally:
        if session is not None and not profile_ended:
            with contextlib.suppress(Exception):
                session.end_profiling()
        session = None
        for leftover in glob.glob(os.path.join(tempfile.gettempdir(), prefix + "*.json")):
            with contextlib.suppress(OSError):
                os.remove(leftover)
    record["execution"] = execution
    return record


def _cuda_nodes(execution) -> int:
    return int((execution.get("provider_node_counts") or {}).get(CUDA, 0))


def strict_stage_succeeded(stage) -> bool:
    return stage["execution"]["error"] is None and _cuda_nodes(stage["execution"]) > 0


def _print(report, compact=False):
    if compact:
        print(json.dumps(report, sort_keys=True), flush=True)
    else:
        print(json.dumps(report, sort_keys=True, indent=2), flush=True)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Profile a tagger model's execution providers.")
    parser.add_argument("model", nargs="?")
    parser.add_argument("--inventory-only", action="store_true")
    parser.add_argument("--provider", choices=("cuda", "cpu"), default="cuda")
    parser.add_argument("--optimization", choices=("all", "basic", "disabled"), default="all")
    parser.add_argument("--disable-cpu-fallback", action="store_true")
    parser.add_argument("--disable-wrapper-fallback", action="store_true")
    parser.add_argument("--strict-on-zero-cuda", action="store_true")
    parser.add_argument("--debug-info", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    if not args.model and not args.inventory_only:
        parser.error("model is required unless --inventory-only is used")
    return args


def _environment_details(args) -> dict:
    preload_result = preload(args.provider)
    debug = debug_info() if args.debug_info else (None, None)
    return runtime_details(args, preload_result, debug)


def main(argv=None) -> int:
    global np, ort
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.inventory_only:
        early = {"inventory_only": True, "runtime": dict(metadata_inventory(), ort_import="pending")}
        _print(early, compact=True)
        try:
            import numpy
            import onnxruntime
            np, ort = numpy, onnxruntime
        except Exception as exc:
            early["runtime"].update(ort_import="failed", ort_import_error=str(exc))
            _print(early)
            return 1
        _print({"inventory_only": True, "runtime": _environment_details(args)})
        return 0
    model = model_record(args.model)
    runtime = _environment_details(args)
    primary = execute_stage(args.model, provider_spec(args.provider), args, args.disable_cpu_fallback)
    if primary["model_input"]:
        model.update(primary["model_input"])
    runtime.update(registered_providers=primary["registered_providers"],
                   provider_options=primary["provider_options"],
                   wrapper_fallback_disabled=primary["wrapper_fallback_disabled"])
    strict = None
    if args.provider == "cuda" and args.strict_on_zero_cuda and _cuda_nodes(primary["execution"]) == 0:
        strict = execute_stage(args.model, [(CUDA, {"device_id": 0})], args, True)
    _print({"model": model, "runtime": runtime, "execution": primary["execution"], "strict_stage": strict})
    if primary["execution"]["error"] is not None:
        return 1
    if strict is not None and not strict_stage_succeeded(strict):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
