"""Stand-in for faster-whisper, which Debian does not package: the speech model behind a seam.

`SCRIPT` says what each call of `transcribe` hears, as a list of (start, end, text) per chunk in
the order the chunks come (the last entry repeats); `GATE`, when set, holds model loading until
it is opened.  Every call is recorded in `CALLS`.
"""

import threading
from collections import namedtuple

Segment = namedtuple("Segment", "start end text")
SCRIPT = [[(0.25, 1.0, " hello ")]]
GATE = None
CALLS = []
LOADS = []


class WhisperModel:
    def __init__(self, size, device="auto", compute_type="default"):
        if GATE is not None:
            GATE.wait(10)
        LOADS.append((size, device, compute_type))

    def transcribe(self, audio, **options):
        data = audio.read()
        assert data[:4] == b"RIFF", "the chunk is a WAV file"
        CALLS.append(options)
        heard = SCRIPT[min(len(CALLS) - 1, len(SCRIPT) - 1)]
        return iter([Segment(*s) for s in heard]), None
