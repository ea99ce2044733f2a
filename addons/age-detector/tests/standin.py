"""Stand-in models for the age detector's tests: they read pictures drawn by the tests.

A face is the set of pure-red pixels (BGR 0, g, 255) sharing one green value g; its age is g and
its gender index g % 2.  A body is the set of pure-blue pixels (BGR 255, g, 0) sharing one green
value.  Faces and bodies are reported in the order their first pixel appears, row by row.
"""

from typing import List, Optional

import numpy as np

import app


def _regions(image, blue, red):
    mask = (image[:, :, 0] == blue) & (image[:, :, 2] == red)
    ys, xs = np.nonzero(mask)
    greens = image[ys, xs, 1]
    order = []
    for g in greens:
        if int(g) not in order:
            order.append(int(g))
    regions = []
    for g in order:
        pick = greens == g
        regions.append((g, (int(xs[pick].min()), int(ys[pick].min()), int(xs[pick].max()) + 1, int(ys[pick].max()) + 1)))
    return regions


class Faces:
    def __init__(self, kind="insightface", own_estimate=True):
        self.kind = kind
        self.own_estimate = own_estimate

    def find(self, image):
        hits = []
        for g, box in _regions(image, 0, 255):
            own = (float(g), g % 2) if self.own_estimate else (None, None)
            hits.append(app.FaceHit(box, 0.87654, *own))
        return hits


class Bodies:
    def __init__(self, fail_after: Optional[int] = None):
        self.fail_after = fail_after

    def find(self, image):
        for index, (_, box) in enumerate(_regions(image, 255, 0)):
            if self.fail_after is not None and index >= self.fail_after:
                raise RuntimeError("person detector broke")
            yield box


class Ages:
    """Reads the face's green value back from its crop; `script` overrides the ages in call order."""

    def __init__(self, script: Optional[List[float]] = None, fail: bool = False):
        self.script = list(script) if script else []
        self.fail = fail
        self.calls = []

    def estimate(self, face, body):
        self.calls.append((face.shape, None if body is None else body.shape))
        if self.fail:
            raise RuntimeError("age model broke")
        if self.script:
            return self.script.pop(0), 1
        regions = _regions(face, 0, 255)
        g = regions[0][0]
        return float(g) + 0.4, g % 2


def loader(face=None, body=None, age=None):
    def load():
        return app.Models(face=face, body=body, age=age, loaded=True)
    return load


def standard():
    return loader(Faces(), Bodies(), Ages())
