#!/usr/bin/env python3
"""Stand-in for vspipe. It compiles the script it is given (so a broken or injected script
fails here as it would in VapourSynth), reads the script's frame constants, and for a run passes
the raw yuv420p frames on standard input through ffmpeg, which writes a real YUV4MPEG2 stream at
the output rate: the interpolation script's target rate, or twice the source rate for a Manager
graph."""

import os
import re
import sys


def constants(text):
    values = {}
    for name in ("WIDTH", "HEIGHT", "FPS_NUM", "FPS_DEN"):
        match = re.search(rf"^{name} = (\d+)$", text, re.M)
        values[name] = int(match.group(1))
    rate = re.search(r"rate:\{num:(\d+),den:(\d+)", text)
    values["OUT"] = f"{rate.group(1)}/{rate.group(2)}" if rate else f"{2 * values['FPS_NUM']}/{values['FPS_DEN']}"
    return values


def main(argv):
    if "--version" in argv:
        print("VapourSynth Video Processing Library (stand-in)")
        return 0
    script = next(a for a in argv if a.endswith(".vpy"))
    with open(script, encoding="utf-8") as handle:
        text = handle.read()
    compile(text, script, "exec")
    c = constants(text)
    if "--info" in argv:
        num, den = c["OUT"].split("/")
        print(f"Width: {c['WIDTH']}\nHeight: {c['HEIGHT']}\nFrames: 1\nFPS: {num}/{den} (x fps)\n"
              f"Format Name: YUV420P8\nColor Family: YUV")
        return 0
    ffmpeg = os.environ.get("MIRROWDALE_FFMPEG") or "ffmpeg"
    os.execvp(ffmpeg, [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                       "-s", f"{c['WIDTH']}x{c['HEIGHT']}", "-r", f"{c['FPS_NUM']}/{c['FPS_DEN']}", "-i", "-",
                       "-vf", f"fps={c['OUT']}", "-f", "yuv4mpegpipe", "-"])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
