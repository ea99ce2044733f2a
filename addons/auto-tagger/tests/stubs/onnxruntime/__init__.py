"""Stand-in for ONNX Runtime, which Debian does not package: enough of its surface for the tagger.

It runs the tiny graphs the tests build with onnx: Identity nodes over initializers and inputs.
`STANDIN_ORT_PROVIDERS` (comma-separated) chooses the providers it claims to have.
"""

import os

import numpy as np
import onnx
from onnx import numpy_helper

__version__ = "1.23.2"


def get_available_providers():
    return os.environ.get("STANDIN_ORT_PROVIDERS", "CPUExecutionProvider").split(",")


class _Arg:
    def __init__(self, name):
        self.name = name


class InferenceSession:
    def __init__(self, path, providers=None):
        self._model = onnx.load(path)
        wanted = providers or ["CPUExecutionProvider"]
        self._providers = [p for p in wanted if p in get_available_providers()] or ["CPUExecutionProvider"]

    def get_providers(self):
        return list(self._providers)

    def get_inputs(self):
        return [_Arg(i.name) for i in self._model.graph.input]

    def get_outputs(self):
        return [_Arg(o.name) for o in self._model.graph.output]

    def run(self, output_names, feeds):
        values = {init.name: numpy_helper.to_array(init) for init in self._model.graph.initializer}
        values.update({k: np.asarray(v) for k, v in feeds.items()})
        for node in self._model.graph.node:
            if node.op_type != "Identity":
                raise RuntimeError(f"stand-in cannot run {node.op_type}")
            values[node.output[0]] = values[node.input[0]]
        return [values[name] for name in output_names]
