"""Reading MP4 boxes and splitting a fragmented MP4 stream into its initialization segment and
one media part per fragment."""

import io
import struct
from dataclasses import dataclass
from typing import Optional

MAX_BOX_SIZE = 268_435_456


class Mp4Error(ValueError):
    pass


@dataclass
class Mp4Part:
    kind: str
    data: bytes
    decode_time: Optional[int] = None


@dataclass
class Mp4VideoTrack:
    track_id: int
    timescale: int
    codec: str


def _read_exact(stream, count):
    chunks = []
    while count > 0:
        chunk = stream.read(count)
        if not chunk:
            break
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_box(stream):
    """The next box as (type, whole bytes including its header), or None at the end."""
    header = _read_exact(stream, 8)
    if not header:
        return None
    if len(header) < 8:
        raise Mp4Error("truncated MP4 box header")
    size, kind = struct.unpack(">I4s", header)
    kind = kind.decode("latin-1")
    header_size = 8
    if size == 1:
        extended = _read_exact(stream, 8)
        if len(extended) < 8:
            raise Mp4Error("truncated extended MP4 box header")
        header += extended
        size = struct.unpack(">Q", extended)[0]
        header_size = 16
    elif size == 0:
        return kind, header + stream.read()
    if size < header_size or size > MAX_BOX_SIZE:
        raise Mp4Error(f"invalid MP4 box size: {size}")
    body = _read_exact(stream, size - header_size)
    if len(body) < size - header_size:
        raise Mp4Error(f"truncated MP4 {kind} box")
    return kind, header + body


def _payload(box):
    size = struct.unpack(">I", box[:4])[0]
    return box[16:] if size == 1 else box[8:]


def _children(box):
    stream = io.BytesIO(_payload(box))
    while True:
        child = read_box(stream)
        if child is None:
            return
        yield child


def _child(box, kind):
    for child_kind, child in _children(box):
        if child_kind == kind:
            return child
    return None


def _versioned_u32(payload, v1_offset, v0_offset):
    offset = v1_offset if payload and payload[0] == 1 else v0_offset
    if len(payload) < offset + 4:
        raise Mp4Error("truncated MP4 box")
    return struct.unpack(">I", payload[offset : offset + 4])[0]


def parse_video_track(init):
    moov = None
    for kind, box in _children(_wrap(init)):
        if kind == "moov":
            moov = box
            break
    if moov is None:
        raise Mp4Error("initialization segment has no moov box")
    for kind, trak in _children(moov):
        if kind != "trak":
            continue
        tkhd = _child(trak, "tkhd")
        if tkhd is None:
            raise Mp4Error("track has no tkhd box")
        track_id = _versioned_u32(_payload(tkhd), 20, 12)
        mdia = _child(trak, "mdia")
        if mdia is None:
            continue
        hdlr = _child(mdia, "hdlr")
        if hdlr is None or len(_payload(hdlr)) < 12:
            raise Mp4Error("media track has no handler")
        if _payload(hdlr)[8:12] != b"vide":
            continue
        mdhd = _child(mdia, "mdhd")
        if mdhd is None:
            raise Mp4Error("media track has no mdhd box")
        timescale = _versioned_u32(_payload(mdhd), 20, 12)
        if timescale == 0:
            raise Mp4Error("video track has an invalid timescale")
        at = init.find(b"avcC")
        if at < 0 or len(init) < at + 8:
            raise Mp4Error("initialization segment has no AVC configuration")
        codec = "avc1." + init[at + 5 : at + 8].hex()
        return Mp4VideoTrack(track_id=track_id, timescale=timescale, codec=codec)
    raise Mp4Error("initialization segment has no video track")


def _wrap(data):
    """A container box around top-level bytes, so they are read like any box's children."""
    return struct.pack(">I4s", 1, b"wrap") + struct.pack(">Q", len(data) + 16) + data


def find_fragment_decode_time(moof, track_id):
    for kind, traf in _children(moof):
        if kind != "traf":
            continue
        found_id = None
        decode_time = None
        for child_kind, child in _children(traf):
            payload = _payload(child)
            if child_kind == "tfhd" and len(payload) >= 8:
                found_id = struct.unpack(">I", payload[4:8])[0]
            elif child_kind == "tfdt" and len(payload) >= 8:
                if payload[0] == 1:
                    if len(payload) >= 12:
                        decode_time = struct.unpack(">Q", payload[4:12])[0]
                else:
                    decode_time = struct.unpack(">I", payload[4:8])[0]
        if found_id == track_id and decode_time is not None:
            return decode_time
    raise Mp4Error("fragment has no decode time for the video track")


def iter_fragmented_mp4(stream, video_track_id=None):
    init = []
    fragment = None
    decode_time = None
    seen_moof = False
    while True:
        box = read_box(stream)
        if box is None:
            break
        kind, data = box
        if kind == "moof":
            if not seen_moof:
                if not init:
                    raise Mp4Error("fragmented MP4 has no initialization segment")
                yield Mp4Part("init", b"".join(init))
                seen_moof = True
            elif fragment is not None:
                yield Mp4Part("media", b"".join(fragment), decode_time)
            fragment = [data]
            decode_time = find_fragment_decode_time(data, video_track_id) if video_track_id is not None else None
        elif not seen_moof:
            init.append(data)
        elif kind == "mfra":
            break
        else:
            fragment.append(data)
    if fragment is not None:
        yield Mp4Part("media", b"".join(fragment), decode_time)
