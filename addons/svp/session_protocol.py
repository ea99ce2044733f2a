"""Models of the processing-session protocol, version 1: requests, answers, numbered events and
the descriptors of published media segments.  Every model refuses undeclared keys and
infinite or not-a-number values."""

from enum import Enum
from typing import List, Optional

from pydantic import BaseModel, Extra, StrictBool, conint, confloat, constr, root_validator, validator

PROTOCOL_VERSION = 1

PositiveInt = conint(strict=True, ge=1)
NonNegativeInt = conint(strict=True, ge=0)
NonNegativeFloat = confloat(ge=0)
PositiveFloat = confloat(gt=0)
NonEmpty = constr(min_length=1)


class SessionState(str, Enum):
    OPENING = "opening"
    RUNNING = "running"
    PAUSED = "paused"
    ENDED = "ended"
    FAILED = "failed"
    STOPPED = "stopped"


class ProtocolModel(BaseModel):
    class Config:
        extra = Extra.forbid
        allow_inf_nan = False
        use_enum_values = True

    def as_json(self):
        return self.dict()


def _exact_version(value):
    # Booleans and 1.0 compare equal to 1 in Python; the protocol wants the integer itself.
    if type(value) is not int or value != PROTOCOL_VERSION:
        raise ValueError("unsupported protocol version")
    return value


class VersionedRequest(ProtocolModel):
    protocol_version: int

    _version = validator("protocol_version", pre=True, allow_reuse=True)(_exact_version)


class VersionedAnswer(ProtocolModel):
    protocol_version: int = PROTOCOL_VERSION

    _version = validator("protocol_version", pre=True, allow_reuse=True)(_exact_version)


class SessionGraph(ProtocolModel):
    kind: constr(regex=r"^manager_snapshot$")
    revision: PositiveInt
    snapshot_path: NonEmpty
    snapshot_sha256: constr(regex=r"^[0-9a-f]{64}$")


class OpenSessionRequest(VersionedRequest):
    generation: PositiveInt
    file_path: NonEmpty
    start_position: NonNegativeFloat = 0.0
    graph: SessionGraph
    max_buffer_bytes: conint(strict=True, gt=0) = 134_217_728
    max_buffer_duration: PositiveFloat = 30.0


class OpenSessionResponse(VersionedAnswer):
    session_id: NonEmpty
    generation: PositiveInt
    state: SessionState


class GenerationCommand(VersionedRequest):
    generation: PositiveInt


class SegmentAcknowledgement(VersionedRequest):
    generation: PositiveInt
    sequence: NonNegativeInt


class SessionStatusResponse(VersionedAnswer):
    session_id: NonEmpty
    generation: PositiveInt
    state: SessionState
    buffered_bytes: NonNegativeInt
    buffered_duration: NonNegativeFloat
    latest_event_sequence: NonNegativeInt


class SeekSessionRequest(VersionedRequest):
    expected_generation: PositiveInt
    generation: PositiveInt
    position: NonNegativeFloat

    @root_validator(skip_on_failure=True)
    def _generation_grows(cls, values):
        if values["generation"] <= values["expected_generation"]:
            raise ValueError("seek generation must increase")
        return values


class SessionMetadata(ProtocolModel):
    source_duration: PositiveFloat
    width: conint(strict=True, gt=0)
    height: conint(strict=True, gt=0)
    source_fps: PositiveFloat
    output_fps: PositiveFloat
    mime_type: NonEmpty
    initial_source_position: NonNegativeFloat
    max_av_drift_ms: NonNegativeFloat = 50.0
    seekable: StrictBool = True

    @root_validator(skip_on_failure=True)
    def _position_within(cls, values):
        if values["initial_source_position"] > values["source_duration"]:
            raise ValueError("initial position exceeds source duration")
        return values


def _basename(value):
    if value in (".", "..") or "/" in value or "\\" in value or value == "":
        raise ValueError("segment filename must be a basename")
    return value


class InitSegmentDescriptor(ProtocolModel):
    generation: PositiveInt
    byte_length: conint(strict=True, gt=0)
    filename: str

    _name = validator("filename", allow_reuse=True)(_basename)


class SegmentDescriptor(ProtocolModel):
    generation: PositiveInt
    sequence: NonNegativeInt
    source_start: NonNegativeFloat
    duration: PositiveFloat
    byte_length: conint(strict=True, gt=0)
    filename: str
    independent: StrictBool
    av_drift_ms: float = 0.0

    _name = validator("filename", allow_reuse=True)(_basename)


_PAYLOAD_FIELDS = (
    "metadata",
    "init_segment",
    "segment",
    "buffered_bytes",
    "buffered_duration",
    "error_code",
    "message",
    "last_safe_position",
)

# Event type -> (required payload, also allowed).
EVENT_PAYLOADS = {
    "metadata": ({"metadata"}, set()),
    "init_ready": ({"init_segment"}, set()),
    "segment_ready": ({"segment"}, set()),
    "buffer_state": ({"buffered_bytes", "buffered_duration"}, set()),
    "paused": (set(), set()),
    "resumed": (set(), set()),
    "ended": (set(), set()),
    "stopped": (set(), set()),
    "terminal_error": ({"error_code", "message"}, {"last_safe_position"}),
}


class SessionEvent(VersionedAnswer):
    event_sequence: NonNegativeInt
    session_id: NonEmpty
    generation: PositiveInt
    type: constr(regex="^(" + "|".join(EVENT_PAYLOADS) + ")$")
    metadata: Optional[SessionMetadata] = None
    init_segment: Optional[InitSegmentDescriptor] = None
    segment: Optional[SegmentDescriptor] = None
    buffered_bytes: Optional[NonNegativeInt] = None
    buffered_duration: Optional[NonNegativeFloat] = None
    error_code: Optional[str] = None
    message: Optional[str] = None
    last_safe_position: Optional[NonNegativeFloat] = None

    @root_validator(skip_on_failure=True)
    def _payload_fits_type(cls, values):
        kind = values["type"]
        required, allowed = EVENT_PAYLOADS[kind]
        present = {name for name in _PAYLOAD_FIELDS if values.get(name) is not None}
        if not required <= present:
            raise ValueError(f"{kind} event is missing its required payload")
        if present - required - allowed:
            raise ValueError(f"{kind} event has an unexpected payload")
        return values


class EventBatchResponse(VersionedAnswer):
    events: List[SessionEvent]
    next_cursor: conint(strict=True, ge=-1)
