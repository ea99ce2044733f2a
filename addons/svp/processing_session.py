"""One processing session: a folder of segment files, a bounded store of what was published and
not yet acknowledged, a state, a generation and a numbered event history; and the registry of
the add-on's sessions.  The producer publishes into a session and the client reads, acknowledges
and steers it; the session's lock makes the store, the counters and the events change together."""

import collections
import os
import shutil
import stat
import threading
import uuid

from session_protocol import (
    InitSegmentDescriptor,
    SegmentDescriptor,
    SessionEvent,
    SessionMetadata,
    SessionState,
)

HISTORY_LIMIT = 512
TIME_TOLERANCE = 0.001


class GenerationConflict(Exception):
    pass


class SegmentRejected(Exception):
    pass


class EventHistoryExpired(Exception):
    pass


def _unlink_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class BoundedSegmentStore:
    """Retained descriptors in publication order, bounded by bytes and by media duration."""

    def __init__(self, folder, byte_limit, duration_limit):
        self.folder = folder
        self.byte_limit = byte_limit
        self.duration_limit = duration_limit
        self.items = collections.deque()
        self.bytes = 0
        self.duration = 0.0

    @staticmethod
    def _duration_of(item):
        return item.duration if isinstance(item, SegmentDescriptor) else 0.0

    def owns_filename(self, filename):
        return any(item.filename == filename for item in self.items)

    def can_accept(self, byte_length, duration):
        return self.bytes + byte_length <= self.byte_limit and self.duration + duration <= self.duration_limit

    def unlink(self, filename):
        _unlink_quietly(os.path.join(self.folder, filename))

    def try_add(self, item):
        if not self.can_accept(item.byte_length, self._duration_of(item)):
            self.unlink(item.filename)
            return False
        self.items.append(item)
        self.bytes += item.byte_length
        self.duration += self._duration_of(item)
        return True

    def _remove_first(self, match):
        for item in self.items:
            if match(item):
                self.items.remove(item)
                self.bytes -= item.byte_length
                self.duration = max(0.0, self.duration - self._duration_of(item))
                self.unlink(item.filename)
                return item
        return None

    def acknowledge_segment(self, generation, sequence):
        return self._remove_first(
            lambda i: isinstance(i, SegmentDescriptor) and i.generation == generation and i.sequence == sequence
        )

    def acknowledge_init(self, generation):
        return self._remove_first(lambda i: isinstance(i, InitSegmentDescriptor) and i.generation == generation)

    def clear(self):
        while self.items:
            self.unlink(self.items.popleft().filename)
        self.bytes = 0
        self.duration = 0.0

    def discard(self):
        self.items.clear()
        self.bytes = 0
        self.duration = 0.0


def _state_word(state):
    return state.value if isinstance(state, SessionState) else str(state)


class ProcessingSession:
    def __init__(self, session_id, request, metadata, output_folder, history_limit=HISTORY_LIMIT):
        if abs(metadata.initial_source_position - request.start_position) > TIME_TOLERANCE:
            raise ValueError("metadata and request start positions differ")
        if history_limit <= 0:
            raise ValueError("event history limit must be positive")
        self.session_id = session_id
        self.file_path = request.file_path
        self.graph = request.graph
        self.metadata = metadata
        self.output_folder = output_folder
        self.generation = request.generation
        self.start_position = float(request.start_position)
        self.state = SessionState.RUNNING
        self.store = BoundedSegmentStore(output_folder, request.max_buffer_bytes, request.max_buffer_duration)
        self.last_sequence = -1
        self.last_source_end = self.start_position
        self.last_acknowledged_end = self.start_position
        self.init_published = False
        self.events = collections.deque(maxlen=history_limit)
        self.event_counter = 0
        self.lock = threading.RLock()
        os.mkdir(output_folder)
        self._emit("metadata", metadata=metadata)

    # -- derived -------------------------------------------------------------------------------

    @property
    def buffered_bytes(self):
        return self.store.bytes

    @property
    def buffered_duration(self):
        return self.store.duration

    @property
    def latest_event_sequence(self):
        return self.event_counter - 1

    # -- checks --------------------------------------------------------------------------------

    def _check_generation(self, generation):
        if generation != self.generation:
            raise GenerationConflict(f"generation {generation} does not own session generation {self.generation}")

    def _check_active(self):
        if self.state not in (SessionState.RUNNING, SessionState.PAUSED):
            raise SegmentRejected(f"session is {_state_word(self.state)}")

    def _check_publishable(self):
        if self.state != SessionState.RUNNING:
            raise SegmentRejected(f"session is {_state_word(self.state)}")

    def _validate_file(self, descriptor):
        if self.store.owns_filename(descriptor.filename):
            raise SegmentRejected("segment filename is already owned")
        path = os.path.join(self.output_folder, descriptor.filename)
        try:
            info = os.lstat(path)
        except OSError:
            raise SegmentRejected("segment file is missing or invalid") from None
        if not stat.S_ISREG(info.st_mode):
            raise SegmentRejected("segment file is missing or invalid")
        if info.st_size != descriptor.byte_length:
            raise SegmentRejected("segment byte length does not match file size")

    # -- events --------------------------------------------------------------------------------

    def _emit(self, kind, **payload):
        event = SessionEvent(
            event_sequence=self.event_counter,
            session_id=self.session_id,
            generation=self.generation,
            type=kind,
            **payload,
        )
        self.event_counter += 1
        self.events.append(event)
        return event

    def _emit_buffer_state(self):
        self._emit("buffer_state", buffered_bytes=self.store.bytes, buffered_duration=self.store.duration)

    def events_after(self, cursor):
        with self.lock:
            if self.events and cursor < self.events[0].event_sequence - 1:
                raise EventHistoryExpired("event cursor is older than retained history")
            return [e for e in self.events if e.event_sequence > cursor]

    # -- publication ---------------------------------------------------------------------------

    def _refused(self, descriptor, error):
        if not self.store.owns_filename(descriptor.filename):
            self.store.unlink(descriptor.filename)
        raise error

    def publish_init(self, descriptor):
        with self.lock:
            try:
                self._check_generation(descriptor.generation)
                self._check_publishable()
                if self.init_published:
                    raise SegmentRejected("initialization segment is already published")
                self._validate_file(descriptor)
            except (GenerationConflict, SegmentRejected) as error:
                self._refused(descriptor, error)
            if not self.store.try_add(descriptor):
                self._emit_buffer_state()
                return False
            self.init_published = True
            self._emit("init_ready", init_segment=descriptor)
            self._emit_buffer_state()
            return True

    def publish_segment(self, descriptor):
        with self.lock:
            try:
                self._check_generation(descriptor.generation)
                self._check_publishable()
                if not self.init_published:
                    raise SegmentRejected("initialization segment is not published")
                if descriptor.sequence != self.last_sequence + 1:
                    raise SegmentRejected("segment sequence is not contiguous")
                if abs(descriptor.source_start - self.last_source_end) > TIME_TOLERANCE:
                    raise SegmentRejected("segment timestamp is not contiguous")
                if abs(descriptor.av_drift_ms) > self.metadata.max_av_drift_ms:
                    raise SegmentRejected("segment exceeds A/V drift tolerance")
                if descriptor.source_start + descriptor.duration > self.metadata.source_duration + TIME_TOLERANCE:
                    raise SegmentRejected("segment exceeds source duration")
                self._validate_file(descriptor)
            except (GenerationConflict, SegmentRejected) as error:
                self._refused(descriptor, error)
            if not self.store.try_add(descriptor):
                self._emit_buffer_state()
                return False
            self.last_sequence = descriptor.sequence
            self.last_source_end = descriptor.source_start + descriptor.duration
            self._emit("segment_ready", segment=descriptor)
            self._emit_buffer_state()
            return True

    def has_capacity(self, byte_length, duration):
        with self.lock:
            return self.store.can_accept(byte_length, duration)

    # -- client side ---------------------------------------------------------------------------

    def read_owned_file(self, generation, filename):
        with self.lock:
            self._check_generation(generation)
            if not self.store.owns_filename(filename):
                raise SegmentRejected("segment is not retained by this session")
            with open(os.path.join(self.output_folder, filename), "rb") as handle:
                return handle.read()

    def acknowledge(self, generation, sequence):
        with self.lock:
            self._check_generation(generation)
            item = self.store.acknowledge_segment(generation, sequence)
            if item is None:
                return False
            self.last_acknowledged_end = max(self.last_acknowledged_end, item.source_start + item.duration)
            self._emit_buffer_state()
            return True

    def acknowledge_init(self, generation):
        with self.lock:
            self._check_generation(generation)
            if self.store.acknowledge_init(generation) is None:
                return False
            self._emit_buffer_state()
            return True

    def _clear_output(self):
        self.store.clear()
        try:
            entries = list(os.scandir(self.output_folder))
        except FileNotFoundError:
            return
        for entry in entries:
            if entry.is_symlink() or entry.is_file(follow_symlinks=False):
                _unlink_quietly(entry.path)

    def seek(self, expected_generation, new_generation, position):
        with self.lock:
            self._check_generation(expected_generation)
            self._check_active()
            if not self.metadata.seekable:
                raise SegmentRejected("session is not seekable")
            if new_generation <= self.generation:
                raise GenerationConflict("seek generation must increase")
            if position < 0 or position > self.metadata.source_duration:
                raise ValueError("seek position is outside the source duration")
            self._clear_output()
            self.generation = new_generation
            self.start_position = float(position)
            self.last_sequence = -1
            self.last_source_end = self.start_position
            self.last_acknowledged_end = self.start_position
            self.init_published = False
            if self.state != SessionState.PAUSED:
                self.state = SessionState.RUNNING
            self._emit_buffer_state()

    def _change(self, generation, idle_in, allowed_from, new_state, kind, **payload):
        with self.lock:
            self._check_generation(generation)
            if self.state == idle_in:
                return False
            if self.state not in allowed_from:
                raise SegmentRejected(f"session is {_state_word(self.state)}")
            self.state = new_state
            self._emit(kind, **payload)
            return True

    def pause(self, generation):
        return self._change(generation, SessionState.PAUSED, (SessionState.RUNNING,), SessionState.PAUSED, "paused")

    def resume(self, generation):
        return self._change(generation, SessionState.RUNNING, (SessionState.PAUSED,), SessionState.RUNNING, "resumed")

    def end(self, generation):
        active = (SessionState.RUNNING, SessionState.PAUSED)
        return self._change(generation, SessionState.ENDED, active, SessionState.ENDED, "ended")

    def fail(self, generation, code, message):
        with self.lock:
            active = (SessionState.RUNNING, SessionState.PAUSED)
            changed = self._change(
                generation,
                SessionState.FAILED,
                active,
                SessionState.FAILED,
                "terminal_error",
                error_code=code,
                message=message,
                last_safe_position=self.last_acknowledged_end,
            )
            if changed:
                self._clear_output()
            return changed

    def _stop(self):
        if self.state == SessionState.STOPPED:
            return False
        self.state = SessionState.STOPPED
        self.store.discard()
        self._emit("stopped")
        shutil.rmtree(self.output_folder, ignore_errors=True)
        return True

    def stop(self, generation):
        with self.lock:
            self._check_generation(generation)
            return self._stop()

    def stop_current(self):
        with self.lock:
            return self._stop()


class ProcessingSessionRegistry:
    def __init__(self, root, history_limit=HISTORY_LIMIT):
        os.makedirs(root, exist_ok=True)
        self.root = root
        self.history_limit = history_limit
        self.sessions = {}
        self.lock = threading.RLock()

    def open(self, request, metadata):
        with self.lock:
            session_id = uuid.uuid4().hex
            session = ProcessingSession(
                session_id, request, metadata, os.path.join(self.root, session_id), self.history_limit
            )
            self.sessions[session_id] = session
            return session

    def get(self, session_id):
        with self.lock:
            return self.sessions.get(session_id)

    def stop(self, session_id, expected_generation):
        with self.lock:
            session = self.sessions.get(session_id)
        if session is None:
            return False
        session.stop(expected_generation)
        with self.lock:
            self.sessions.pop(session_id, None)
        return True

    def stop_all(self):
        with self.lock:
            sessions = list(self.sessions.values())
            self.sessions.clear()
        for session in sessions:
            session.stop_current()
