"""Stand-in for ONNX Runtime, which Debian does not package: enough of its surface for the tagger.

It runs the tiny graphs the tests build with onnx: Identity nodes over initializers and inputs.
What a machine with a GPU would do is scripted through the environment, read at each call:
  STANDIN_ORT_PROVIDERS        comma-separated providers it claims to have (default the CPU one)
  STANDIN_ORT_NODE_PROVIDERS   comma-separated provider of each node in the written profile
                               (default: every node on the session's first provider)
  STANDIN_ORT_CUDA_FAIL        "create": a CUDA session cannot be made; "run": its first run fails;
                               "options": it reports no CUDA provider options
  STANDIN_ORT_PRELOAD_ERROR    preload_dlls raises this text
  STANDIN_ORT_NO_PRELOAD       when set, the module has no preload_dlls
"""

import json
import os
import sys
import time

import numpy as np
import onnx
from onnx import numpy_helper

__version__ = "1.23.2"

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"
_TYPES = {1: "tensor(float)", 10: "tensor(float16)", 11: "tensor(double)", 7: "tensor(int64)", 6: "tensor(int32)",
          2: "tensor(uint8)", 3: "tensor(int8)", 8: "tensor(string)"}


def get_available_providers():
    return os.environ.get("STANDIN_ORT_PROVIDERS", CPU).split(",")


def print_debug_info():
    print(f"onnxruntime stand-in {__version__}")
    print("CUDA runtime: not present", file=sys.stderr)


def _preload_dlls(directory=None):
    error = os.environ.get("STANDIN_ORT_PRELOAD_ERROR")
    if error:
        raise OSError(error)


def __getattr__(name):
    if name == "preload_dlls" and not os.environ.get("STANDIN_ORT_NO_PRELOAD"):
        return _preload_dlls
    raise AttributeError(name)


class GraphOptimizationLevel:
    ORT_DISABLE_ALL = 0
    ORT_ENABLE_BASIC = 1
    ORT_ENABLE_EXTENDED = 2
    ORT_ENABLE_ALL = 99


class SessionOptions:
    def __init__(self):
        self.enable_profiling = False
        self.profile_file_prefix = "onnxruntime_profile_"
        self.graph_optimization_level = GraphOptimizationLevel.ORT_ENABLE_ALL
        self.intra_op_num_threads = 0
        self.log_severity_level = 2
        self.log_verbosity_level = 0
        self.logid = ""
        self.config = {}

    def add_session_config_entry(self, key, value):
        self.config[key] = value


class _Arg:
    def __init__(self, value_info):
        self.name = value_info.name
        tensor = value_info.type.tensor_type
        self.type = _TYPES.get(tensor.elem_type, f"tensor({tensor.elem_type})")
        self.shape = [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in tensor.shape.dim]


class InferenceSession:
    def __init__(self, path, sess_options=None, providers=None, provider_options=None, **kwargs):
        self._model = onnx.load(path)
        self._options = sess_options or SessionOptions()
        self._fallback = bool(kwargs.get("enable_fallback", 1))
        wanted = providers or [CPU]
        names = [p[0] if isinstance(p, (tuple, list)) else p for p in wanted]
        if CUDA in names and CUDA in get_available_providers() and os.environ.get("STANDIN_ORT_CUDA_FAIL") == "create":
            raise RuntimeError("CUDA failure 100: no CUDA-capable device is detected")
        self._providers = [n for n in names if n in get_available_providers()] or [CPU]
        self._provider_options = {}
        for p in wanted:
            name, options = (p[0], p[1]) if isinstance(p, (tuple, list)) else (p, {})
            if name in self._providers:
                self._provider_options[name] = {k: str(v) for k, v in options.items()}
        if os.environ.get("STANDIN_ORT_CUDA_FAIL") == "options":
            self._provider_options.pop(CUDA, None)
        self._runs = 0
        self._profile = None

    def get_providers(self):
        return list(self._providers)

    def get_provider_options(self):
        return {name: dict(options) for name, options in self._provider_options.items()}

    def disable_fallback(self):
        self._fallback = False

    def get_inputs(self):
        return [_Arg(i) for i in self._model.graph.input]

    def get_outputs(self):
        return [_Arg(o) for o in self._model.graph.output]

    def run(self, output_names, feeds):
        self._runs += 1
        if self._runs == 1 and self._providers[0] == CUDA and os.environ.get("STANDIN_ORT_CUDA_FAIL") == "run":
            raise RuntimeError("CUDNN_STATUS_EXECUTION_FAILED")
        values = {init.name: numpy_helper.to_array(init) for init in self._model.graph.initializer}
        values.update({k: np.asarray(v) for k, v in feeds.items()})
        for node in self._model.graph.node:
            if node.op_type != "Identity":
                raise RuntimeError(f"stand-in cannot run {node.op_type}")
            values[node.output[0]] = values[node.input[0]]
        names = output_names or [o.name for o in self._model.graph.output]
        return [values[name] for name in names]

    def end_profiling(self):
        if not self._options.enable_profiling or self._profile is not None:
            return ""
        scripted = os.environ.get("STANDIN_ORT_NODE_PROVIDERS")
        nodes = self._model.graph.node
        providers = scripted.split(",") if scripted is not None else [self._providers[0]] * len(nodes)
        events = [{"cat": "Session", "name": "model_run", "dur": 50}]
        for index, provider in enumerate(p for p in providers if p):
            events.append({"cat": "Node", "name": f"node_{index}", "dur": 1500, "args": {"provider": provider}})
        self._profile = f"{self._options.profile_file_prefix}_{time.strftime('%Y-%m-%d_%H-%M-%S')}.json"
        with open(self._profile, "w", encoding="utf-8") as handle:
            json.dump({"traceEvents": events}, handle)
        return self._profile
