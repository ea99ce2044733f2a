"""Stand-in for faster-whisper, which Debian does not package: the speech model behind a seam.

`SCRIPT` says what each call of `transcribe` hears, as a list of (start, end, text) per chunk in
the order the chunks come (the last entry repeats); `GATE`, when set, holds model loading until
it is opened; a process that cannot be reached from the test (a served add-on) is held instead
until the file named by STANDIN_WHISPER_GATE exists.  Every call is recorded in `CALLS`.
"""

import os
import threading
import time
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
        gate_file = os.environ.get("STANDIN_WHISPER_GATE")
        deadline = time.time() + 30
        while gate_file and not os.path.exists(gate_file) and time.time() < deadline:
            time.sleep(0.02)
        LOADS.append((size, device, compute_type))

    def transcribe(self, audio, **options):
        data = audio.read()
        assert data[:4] == b"RIFF", "the chunk is a WAV file"
        CALLS.append(options)
        heard = SCRIPT[min(len(CALLS) - 1, len(SCRIPT) - 1)]
        return iter([Segment(*s) for s in heard]), None
