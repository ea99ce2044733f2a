"""The processing-session service, which ties sessions to their producers, and its routes under
/svp/sessions."""

import threading

from fastapi import APIRouter, HTTPException, Query, Response

from processing_session import EventHistoryExpired, GenerationConflict, ProcessingSessionRegistry, SegmentRejected
from session_protocol import (
    PROTOCOL_VERSION,
    EventBatchResponse,
    GenerationCommand,
    OpenSessionRequest,
    OpenSessionResponse,
    SeekSessionRequest,
    SegmentAcknowledgement,
    SessionState,
    SessionStatusResponse,
)


class ProcessorUnavailable(Exception):
    pass


class SessionNotFound(Exception):
    pass


class ProcessingSessionService:
    def __init__(self, root, metadata_provider=None, session_starter=None):
        self.registry = ProcessingSessionRegistry(root)
        self.metadata_provider = metadata_provider
        self.session_starter = session_starter
        self.producers = {}
        self.lock = threading.RLock()
        self.stop_generation = 0

    def open(self, request):
        if self.metadata_provider is None:
            raise ProcessorUnavailable("bounded fMP4 processing is not available")
        with self.lock:
            noted = self.stop_generation
        metadata = self.metadata_provider(request)
        with self.lock:
            if self.stop_generation != noted:
                raise ProcessorUnavailable("processing session open was superseded")
            session = self.registry.open(request, metadata)
            try:
                producer = self.session_starter(session) if self.session_starter else None
            except BaseException:
                self.registry.stop(session.session_id, session.generation)
                raise
            if producer is not None:
                self.producers[session.session_id] = producer
            return session

    def get(self, session_id):
        session = self.registry.get(session_id)
        if session is None:
            raise SessionNotFound()
        return session

    @staticmethod
    def status(session):
        with session.lock:
            return SessionStatusResponse(
                session_id=session.session_id,
                generation=session.generation,
                state=session.state,
                buffered_bytes=session.buffered_bytes,
                buffered_duration=session.buffered_duration,
                latest_event_sequence=max(0, session.latest_event_sequence),
            )

    def pause(self, session, generation):
        session.pause(generation)

    def resume(self, session, generation):
        session.resume(generation)

    def seek(self, session, request):
        with self.lock:
            session.seek(request.expected_generation, request.generation, request.position)
            old = self.producers.pop(session.session_id, None)
            if old is not None:
                old.stop()
            try:
                producer = self.session_starter(session) if self.session_starter else None
            except Exception as error:
                session.fail(request.generation, "processor_start_failed", str(error))
                raise
            if producer is not None:
                self.producers[session.session_id] = producer

    def stop(self, session, expected_generation):
        self.registry.stop(session.session_id, expected_generation)
        with self.lock:
            producer = self.producers.pop(session.session_id, None)
        if producer is not None:
            producer.stop()

    def stop_all(self):
        with self.lock:
            self.stop_generation += 1
            producers = list(self.producers.values())
            self.producers.clear()
            self.registry.stop_all()
        for producer in producers:
            producer.stop()


def _error(status, code, message):
    return HTTPException(status_code=status, detail={"code": code, "message": message})


class _Refusals:
    """Maps the session's refusals to the protocol's error answers."""

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if error is None:
            return False
        if isinstance(error, SessionNotFound):
            raise _error(404, "session_not_found", "processing session not found") from None
        if isinstance(error, GenerationConflict):
            raise _error(409, "generation_conflict", str(error)) from None
        if isinstance(error, SegmentRejected):
            raise _error(409, "invalid_state", str(error)) from None
        if isinstance(error, EventHistoryExpired):
            raise _error(410, "cursor_expired", "event cursor is older than retained history") from None
        if isinstance(error, ProcessorUnavailable):
            raise _error(503, "processor_unavailable", str(error)) from None
        return False


def _json(model):
    return model.dict()


def build_session_router(service_of):
    """The routes; `service_of()` answers the add-on's one service."""
    router = APIRouter(prefix="/svp/sessions")

    @router.post("")
    def open_session(request: OpenSessionRequest):
        with _Refusals():
            session = service_of().open(request)
            return _json(
                OpenSessionResponse(
                    session_id=session.session_id, generation=session.generation, state=SessionState.RUNNING
                )
            )

    @router.get("/{session_id}")
    def session_status(session_id: str):
        with _Refusals():
            service = service_of()
            return _json(service.status(service.get(session_id)))

    @router.get("/{session_id}/events")
    def session_events(session_id: str, after: int = Query(-1, ge=-1), limit: int = Query(128, ge=1, le=256)):
        with _Refusals():
            session = service_of().get(session_id)
            events = session.events_after(after)[:limit]
            cursor = events[-1].event_sequence if events else after
            return _json(EventBatchResponse(events=events, next_cursor=cursor))

    def _command(session_id, action):
        with _Refusals():
            service = service_of()
            session = service.get(session_id)
            action(service, session)
            return _json(service.status(session))

    @router.post("/{session_id}/pause")
    def pause_session(session_id: str, command: GenerationCommand):
        return _command(session_id, lambda s, session: s.pause(session, command.generation))

    @router.post("/{session_id}/resume")
    def resume_session(session_id: str, command: GenerationCommand):
        return _command(session_id, lambda s, session: s.resume(session, command.generation))

    @router.post("/{session_id}/seek")
    def seek_session(session_id: str, request: SeekSessionRequest):
        return _command(session_id, lambda s, session: s.seek(session, request))

    @router.get("/{session_id}/segments/{generation}/{filename}")
    def segment_file(session_id: str, generation: int, filename: str):
        with _Refusals():
            session = service_of().get(session_id)
            return Response(content=session.read_owned_file(generation, filename), media_type="video/mp4")

    @router.delete("/{session_id}/segments/init")
    def acknowledge_init(session_id: str, command: GenerationCommand):
        return _command(session_id, lambda s, session: session.acknowledge_init(command.generation))

    @router.delete("/{session_id}/segments")
    def acknowledge_segment(session_id: str, ack: SegmentAcknowledgement):
        return _command(session_id, lambda s, session: session.acknowledge(ack.generation, ack.sequence))

    @router.delete("/{session_id}")
    def stop_session(session_id: str, expected_generation: int = Query(..., ge=1), protocol_version: int = 1):
        if protocol_version != PROTOCOL_VERSION:
            raise _error(422, "invalid_protocol_version", "unsupported protocol version")
        return _command(session_id, lambda s, session: s.stop(session, expected_generation))

    return router
