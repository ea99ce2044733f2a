"""Reports which ONNX Runtime this environment imports and which execution providers it offers.

Run by the Auto-Tagger's diagnostics as: python runtime_probe.py [MODEL_PATH]
Prints one JSON object on standard output.
"""

import importlib.metadata
import json
import sys


def main() -> int:
    report = {"python_version": sys.version.split()[0], "python_executable": sys.executable}
    try:
        import onnxruntime as ort
    except Exception as exc:
        report["error"] = f"onnxruntime import failed: {exc}"
        print(json.dumps(report))
        return 1
    report["onnxruntime_version"] = getattr(ort, "__version__", None)
    report["available_providers"] = list(ort.get_available_providers())
    packages = {}
    for name in ("numpy", "onnxruntime", "onnxruntime-gpu"):
        try:
            packages[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    report["packages"] = dict(sorted(packages.items()))
    if len(sys.argv) > 1:
        try:
            session = ort.InferenceSession(sys.argv[1], providers=report["available_providers"])
            report["session_providers"] = list(session.get_providers())
        except Exception as exc:
            report["session_error"] = str(exc)
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
