"""The session protocol's models and the processing session's store, state and event history."""

import os

import pytest
from pydantic import ValidationError

from processing_session import (
    EventHistoryExpired,
    GenerationConflict,
    ProcessingSession,
    ProcessingSessionRegistry,
    SegmentRejected,
)
from session_protocol import (
    InitSegmentDescriptor,
    OpenSessionRequest,
    SeekSessionRequest,
    SegmentDescriptor,
    SessionEvent,
    SessionMetadata,
)

SHA = "a" * 64
GRAPH = {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/x/rev.vpy", "snapshot_sha256": SHA}
OPEN = {"protocol_version": 1, "generation": 1, "file_path": "/v.mp4", "graph": GRAPH}
META = dict(source_duration=10.0, width=64, height=48, source_fps=30.0, output_fps=60.0, mime_type="video/mp4",
            initial_source_position=0.0)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"protocol_version": 2}, "unsupported protocol version"),
        ({"protocol_version": True}, "unsupported protocol version"),
        ({"extra": 1}, "extra fields not permitted"),
        ({"max_buffer_bytes": 0}, "greater than 0"),
        ({"graph": {**GRAPH, "snapshot_sha256": "A" * 64}}, "string does not match regex"),
        ({"graph": {**GRAPH, "kind": "script"}}, "string does not match regex"),
        ({"max_buffer_duration": float("inf")}, "finite number"),
        ({"generation": 0}, "greater than or equal to 1"),
    ],
)
def test_open_request_refusals(change, message):
    with pytest.raises(ValidationError, match=message):
        OpenSessionRequest.parse_obj({**OPEN, **change})


def test_open_request_defaults():
    request = OpenSessionRequest.parse_obj(OPEN)
    assert (request.start_position, request.max_buffer_bytes, request.max_buffer_duration) == (0.0, 134_217_728, 30.0)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: SeekSessionRequest(protocol_version=1, expected_generation=2, generation=2, position=0),
         "seek generation must increase"),
        (lambda: SessionMetadata(**{**META, "initial_source_position": 12.0}), "initial position exceeds source"),
        (lambda: SegmentDescriptor(generation=1, sequence=0, source_start=0, duration=1, byte_length=1,
                                   filename="a/b", independent=True), "segment filename must be a basename"),
        (lambda: InitSegmentDescriptor(generation=1, byte_length=1, filename=".."),
         "segment filename must be a basename"),
        (lambda: SessionEvent(event_sequence=0, session_id="s", generation=1, type="terminal_error", error_code="x"),
         "terminal_error event is missing its required payload"),
        (lambda: SessionEvent(event_sequence=0, session_id="s", generation=1, type="paused", buffered_bytes=1),
         "paused event has an unexpected payload"),
    ],
)
def test_cross_field_rules(build, message):
    with pytest.raises(ValidationError, match=message):
        build()


def make_session(tmp_path, byte_limit=100, duration_limit=30.0, history=512, start=0.0):
    request = OpenSessionRequest.parse_obj(
        {**OPEN, "max_buffer_bytes": byte_limit, "max_buffer_duration": duration_limit, "start_position": start})
    return ProcessingSession("s1", request, SessionMetadata(**{**META, "initial_source_position": start}),
                             str(tmp_path / "out"), history)


def put(session, name, size):
    with open(os.path.join(session.output_folder, name), "wb") as handle:
        handle.write(b"x" * size)
    return name


def init(session, size=10, generation=1):
    name = put(session, f"{generation}-init.mp4", size)
    return session.publish_init(InitSegmentDescriptor(generation=generation, byte_length=size, filename=name))


def segment(session, sequence, start, duration=1.0, size=10, generation=1):
    name = put(session, f"{generation}-{sequence}.m4s", size)
    return session.publish_segment(SegmentDescriptor(generation=generation, sequence=sequence, source_start=start,
                                                     duration=duration, byte_length=size, filename=name,
                                                     independent=True))


def types(session):
    return [e.type for e in session.events]


def test_byte_limit_refuses_then_accepts_after_acknowledgement(tmp_path):
    session = make_session(tmp_path, byte_limit=100)
    assert init(session, size=40)
    assert segment(session, 0, 0.0, size=20)
    refused_events = len(session.events)
    assert not segment(session, 1, 1.0, size=50)
    assert not os.path.exists(os.path.join(session.output_folder, "1-1.m4s"))
    assert types(session)[refused_events:] == ["buffer_state"]
    assert session.acknowledge(1, 0)
    assert segment(session, 1, 1.0, size=50)
    assert (session.buffered_bytes, session.buffered_duration) == (90, 1.0)
    assert session.last_acknowledged_end == 1.0


@pytest.mark.parametrize(
    "steps, message",
    [
        (lambda s: segment(s, 0, 0.0), "initialization segment is not published"),
        (lambda s: (init(s), segment(s, 0, 0.0), segment(s, 0, 1.0)), "segment sequence is not contiguous"),
        (lambda s: (init(s), segment(s, 0, 0.0), segment(s, 1, 1.002)), "segment timestamp is not contiguous"),
        (lambda s: (init(s), segment(s, 0, 0.0, duration=10.5)), "segment exceeds source duration"),
        (lambda s: (init(s), init(s)), "initialization segment is already published"),
        (lambda s: (init(s), segment(s, 0, 0.0, generation=2)), "generation 2 does not own session generation 1"),
        (lambda s: (init(s), s.pause(1), segment(s, 0, 0.0)), "session is paused"),
    ],
)
def test_publication_refusals_delete_the_file(tmp_path, steps, message):
    session = make_session(tmp_path)
    with pytest.raises((SegmentRejected, GenerationConflict), match=message):
        steps(session)
    retained = {item.filename for item in session.store.items}
    assert set(os.listdir(session.output_folder)) == retained


def test_tolerance_and_file_validation(tmp_path):
    session = make_session(tmp_path)
    assert init(session)
    assert segment(session, 0, 0.0)
    assert segment(session, 1, 1.0005)
    os.symlink("/etc/passwd", os.path.join(session.output_folder, "link.m4s"))
    descriptor = SegmentDescriptor(generation=1, sequence=2, source_start=2.0005, duration=1, byte_length=5,
                                   filename="link.m4s", independent=True)
    with pytest.raises(SegmentRejected, match="segment file is missing or invalid"):
        session.publish_segment(descriptor)
    put(session, "short.m4s", 3)
    with pytest.raises(SegmentRejected, match="segment byte length does not match file size"):
        session.publish_segment(descriptor.copy(update={"filename": "short.m4s"}))


def test_state_changes_emit_once(tmp_path):
    session = make_session(tmp_path)
    session.pause(1)
    session.pause(1)
    session.resume(1)
    session.resume(1)
    session.end(1)
    with pytest.raises(SegmentRejected, match="session is ended"):
        session.fail(1, "x", "y")
    session.stop(1)
    session.stop_current()
    assert types(session) == ["metadata", "paused", "resumed", "ended", "stopped"]
    assert not os.path.exists(session.output_folder)


def test_fail_reports_last_safe_position_and_clears(tmp_path):
    session = make_session(tmp_path)
    init(session)
    segment(session, 0, 0.0)
    session.acknowledge(1, 0)
    segment(session, 1, 1.0)
    session.fail(1, "fmp4_pipeline_failed", "boom")
    event = session.events[-1]
    assert (event.type, event.error_code, event.last_safe_position) == ("terminal_error", "fmp4_pipeline_failed", 1.0)
    assert os.listdir(session.output_folder) == [] and session.buffered_bytes == 0


def test_seek_keeps_pause_and_empties_folder(tmp_path):
    session = make_session(tmp_path)
    init(session)
    put(session, "stray.tmp", 3)
    session.pause(1)
    with pytest.raises(GenerationConflict, match="seek generation must increase"):
        session.seek(1, 1, 2.0)
    with pytest.raises(ValueError, match="outside the source duration"):
        session.seek(1, 2, 11.0)
    session.seek(1, 2, 4.0)
    assert (session.state, session.generation, session.init_published) == ("paused", 2, False)
    assert os.path.isdir(session.output_folder) and os.listdir(session.output_folder) == []
    assert session.events[-1].type == "buffer_state" and session.events[-1].generation == 2
    session.resume(2)
    assert init(session, generation=2) and segment(session, 0, 4.0, generation=2)


def test_event_history_cursor(tmp_path):
    session = make_session(tmp_path)
    for _ in range(300):
        session.pause(1)
        session.resume(1)
    # 601 events: sequences 89..600 are retained.
    assert session.events[0].event_sequence == 89
    assert session.events_after(88)[0].event_sequence == 89
    with pytest.raises(EventHistoryExpired):
        session.events_after(87)
    assert session.events_after(600) == []


def test_creation_refusals(tmp_path):
    request = OpenSessionRequest.parse_obj({**OPEN, "start_position": 1.0})
    with pytest.raises(ValueError, match="metadata and request start positions differ"):
        ProcessingSession("s", request, SessionMetadata(**META), str(tmp_path / "a"))
    with pytest.raises(ValueError, match="event history limit must be positive"):
        ProcessingSession("s", OpenSessionRequest.parse_obj(OPEN), SessionMetadata(**META), str(tmp_path / "b"), 0)


def test_registry_stop_checks_generation(tmp_path):
    registry = ProcessingSessionRegistry(str(tmp_path / "root"))
    session = registry.open(OpenSessionRequest.parse_obj(OPEN), SessionMetadata(**META))
    assert len(session.session_id) == 32
    with pytest.raises(GenerationConflict):
        registry.stop(session.session_id, 5)
    assert registry.get(session.session_id) is session
    assert registry.stop(session.session_id, 1)
    assert registry.get(session.session_id) is None and not registry.stop(session.session_id, 1)
