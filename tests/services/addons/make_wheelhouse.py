"""Builds a wheelhouse of small stand-in wheels and the hash locks pip installs them from.

    make_wheelhouse.py OUT_DIR [--live]

Each wheel carries just enough of its package's import surface for the installer and the ONNX
Runtime probe.  The stand-in ONNX Runtime GPU build offers CUDA only while STANDIN_CUDA is "1" in
the environment of the process that imports it, so one wheelhouse drives both deployment branches.

With --live the add-ons can really run: the wheels of the packages Debian has (FastAPI, uvicorn,
numpy, Pillow) carry only a path file that lets the environment see Debian's own copies (the
environment must then be made by Debian's /usr/bin/python3), and ONNX Runtime is the tagger
suite's stand-in, which runs the tiny graphs the tests build.
"""

import base64
import hashlib
import sys
import zipfile
from pathlib import Path

ORT = '''
import os
__version__ = "1.23.2"
def get_available_providers():
    if {gpu} and os.environ.get("STANDIN_CUDA") == "1":
        return ["CUDAExecutionProvider", "CPUExecutionProvider"]
    return ["CPUExecutionProvider"]
'''
PRELOAD = '''
def preload_dlls(directory=""):
    if os.environ.get("STANDIN_CUDA") != "1":
        raise OSError("libcudart.so.12: cannot open shared object file")
'''

PACKAGES = {
    "uvicorn": ("0.1", {"uvicorn/__init__.py": ""}),
    "fastapi": ("0.1", {"fastapi/__init__.py": ""}),
    "numpy": ("0.1", {"numpy/__init__.py": ""}),
    "Pillow": ("0.1", {"PIL/__init__.py": ""}),
    "huggingface-hub": ("1.18.0", {"huggingface_hub/__init__.py": ""}),
    "faster-whisper": ("1.2.1", {"faster_whisper/__init__.py": ""}),
    "onnxruntime": ("1.23.2", {"onnxruntime/__init__.py": ORT.format(gpu=False)}),
    "onnxruntime-gpu": ("1.23.2", {"onnxruntime/__init__.py": ORT.format(gpu=True) + PRELOAD}),
    "nvidia-cudnn-cu12": ("9.24.0.43", {"nvidia_cudnn_stub/__init__.py": ""}),
    "nvidia-cublas-cu12": ("12.0", {"nvidia_cublas_stub/__init__.py": ""}),
    "nvidia-cuda-runtime-cu12": ("12.0", {"nvidia_cuda_runtime_stub/__init__.py": ""}),
}
LOCKS = {
    "whisper-subtitles": ["uvicorn", "fastapi", "faster-whisper", "numpy"],
    "auto-tagger": ["uvicorn", "fastapi", "numpy", "Pillow", "huggingface-hub", "onnxruntime-gpu",
                    "nvidia-cudnn-cu12", "nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12"],
    "auto-tagger-cpu": ["uvicorn", "fastapi", "numpy", "Pillow", "huggingface-hub", "onnxruntime"],
}


def record_hash(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def make_wheel(out: Path, name: str, version: str, files: dict) -> Path:
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    entries = {path: text.encode() for path, text in files.items()}
    entries[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    entries[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: stand-in\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    lines = [f"{path},sha256={record_hash(data)},{len(data)}" for path, data in entries.items()]
    entries[f"{info}/RECORD"] = ("\n".join(lines + [f"{info}/RECORD,,"]) + "\n").encode()
    wheel = out / f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in entries.items():
            archive.writestr(path, data)
    return wheel


DEBIAN_SITE = "/usr/lib/python3/dist-packages\n"
BRIDGED = ("uvicorn", "fastapi", "numpy", "Pillow", "huggingface-hub", "faster-whisper")
ORT_STANDIN = Path(__file__).resolve().parents[3] / "addons" / "auto-tagger" / "tests" / "stubs" / "onnxruntime" / "__init__.py"


def live_packages() -> dict:
    packages = dict(PACKAGES)
    for name in BRIDGED:
        version, _ = packages[name]
        packages[name] = (version, {f"{name.replace('-', '_')}_debian_site.pth": DEBIAN_SITE})
    ort = ORT_STANDIN.read_text()
    packages["onnxruntime"] = ("1.23.2", {"onnxruntime/__init__.py": ort})
    packages["onnxruntime-gpu"] = ("1.23.2", {"onnxruntime/__init__.py": ort + PRELOAD})
    return packages


def main() -> None:
    out = Path(sys.argv[1])
    packages = live_packages() if "--live" in sys.argv[2:] else PACKAGES
    (out / "wheels").mkdir(parents=True, exist_ok=True)
    (out / "locks").mkdir(parents=True, exist_ok=True)
    pins = {}
    for name, (version, files) in packages.items():
        wheel = make_wheel(out / "wheels", name, version, files)
        pins[name] = f"{name}=={version} --hash=sha256:{hashlib.sha256(wheel.read_bytes()).hexdigest()}"
    for lock, names in LOCKS.items():
        (out / "locks" / f"{lock}.lock").write_text("".join(pins[n] + "\n" for n in names))


if __name__ == "__main__":
    main()
