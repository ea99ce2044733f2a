#!/usr/bin/python3
"""The library under many clients and the watcher at once (run by scripts/test.d/34-concurrency).

Starts the real test server with its watchers on a generated library, lets many clients work on
it together for a bounded time, then compares what the server holds with what the clients did.

The clients keep their own account: every write is made by the one client that owns the image
(favourite toggles on a shared set are counted, so their parity gives the final mark), every
removal and addition is counted per directory before it is sent and again once it is answered.
A list answer taken meanwhile must count between what had surely happened when it was sent and
what may have happened when it came back; a directory left out of it falls far below that.
"""

import argparse
import ctypes
import io
import os
import random
import select
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
from PIL import Image

LOAD_SECONDS = float(os.environ.get("MIRROWDALE_CONCURRENCY_SECONDS", "40"))
READERS = int(os.environ.get("MIRROWDALE_CONCURRENCY_READERS", "10"))
# Every request must be answered within this; an answer that takes longer counts as none. It is
# longer than the server's own wait for a pooled connection (30 s), so that an answer given after
# such a wait ran out is seen, and judged, rather than abandoned.
REQUEST_BOUND = 60.0
# The parent watcher's polling pass, shortened so that a removed child would come back in time.
PARENT_POLL_MS = 1000

# Files copied into watched folders while the clients work, as a camera or a slow share writes them:
# their first bytes, a pause, then the rest in pieces, each file open until it is whole.
ARRIVAL_HEAD = 40
ARRIVAL_PAUSE = 2.5
ARRIVAL_PIECES = 10
ARRIVAL_GAP = 0.4

SORTS = ["newest", "oldest", "filename_asc", "filename_desc", "folder_asc", "folder_desc", "resolution_low",
         "resolution_high", "filesize_smallest", "filesize_largest", "duration_shortest", "duration_longest",
         "random"]
RATINGS = ["pg", "pg13", "r", "x", "xxx"]
SIZES = [(64, 48), (48, 64), (56, 56), (80, 60)]
STANDARD_LIST_KEYS = {"images", "page", "per_page", "total", "total_pages"}


# ---------------------------------------------------------------------------------------------
# Output


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.lock = threading.Lock()
        self.full = []  # every line with every detail, for the artifacts folder

    def check(self, name, ok, details=()):
        with self.lock:
            if ok:
                self.passed += 1
                print(f"ok - {name}", flush=True)
                self.full.append(f"ok - {name}")
                return True
            self.failed += 1
            print(f"not ok - {name}", flush=True)
            details = list(details)
            self.full.append(f"not ok - {name}")
            self.full.extend(f"    {line}" for line in details)
            for line in details[:8]:
                print(f"    {line}", flush=True)
            if len(details) > 8:
                print(f"    ... and {len(details) - 8} more", flush=True)
            return False

    def note(self, text):
        print(f"  {text}", flush=True)
        self.full.append(f"  {text}")


# ---------------------------------------------------------------------------------------------
# The server


class Server:
    def __init__(self, binary, work):
        self.log_path = work / "server.log"
        self.data = work / "data"
        self.data.mkdir()
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", MIRROWDALE_TEST_WATCH_POLL_MS=str(PARENT_POLL_MS))
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "--data", str(self.data), "--port", "0"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env, start_new_session=True)
        (work / "server.pid").write_text(str(self.proc.pid))
        self.port = self._read_port(deadline=time.monotonic() + 60)
        # The rest of its output goes to the log, so a full pipe never stops it.
        threading.Thread(target=self._drain, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.port}"

    def _read_port(self, deadline):
        out = b""
        fd = self.proc.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if not ready:
                if self.proc.poll() is not None:
                    break
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
            for line in out.split(b"\n"):
                if line.startswith(b"PORT "):
                    self.log.write(out)
                    return int(line.split()[1])
        raise RuntimeError("the test server did not start listening")

    def _drain(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            self.log.write(chunk)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, 9)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        self.log.flush()

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")


# ---------------------------------------------------------------------------------------------
# Requests and what became of them


class Traffic:
    """Every request of the run: answered or not, and every server error."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = 0
        self.unanswered = []
        self.server_errors = []
        self.list_answers = 0
        self.list_busy = []

    def call(self, client, kind, method, path, **kw):
        with self.lock:
            self.sent += 1
        started = time.monotonic()
        try:
            r = client.request(method, path, **kw)
        except httpx.TimeoutException:
            with self.lock:
                self.unanswered.append(f"{method} {path} ({kind}): no answer in {REQUEST_BOUND:.0f} s")
            return None
        except httpx.HTTPError as e:
            with self.lock:
                self.unanswered.append(f"{method} {path} ({kind}): {type(e).__name__} {e} after "
                                       f"{time.monotonic() - started:.1f} s")
            return None
        if kind == "list":
            with self.lock:
                self.list_answers += 1
        if r.status_code >= 500:
            detail = body_of(r).get("detail") if isinstance(body_of(r), dict) else None
            with self.lock:
                # The list may refuse with a clear 503 rather than answer part of the library.
                if kind == "list" and r.status_code == 503 and isinstance(detail, str) and detail.strip():
                    self.list_busy.append(detail)
                elif kind == "offline" and r.status_code == 503 and detail == "Drive is offline":
                    pass  # the refusal asked for while a drive is away
                else:
                    self.server_errors.append(f"{method} {path} ({kind}): {r.status_code} {r.text[:160]}")
        return r


def told(r):
    """What a request was answered, for a finding."""
    return "no answer" if r is None else f"{r.status_code} {r.text[:160]}"


def body_of(r):
    try:
        return r.json()
    except ValueError:
        return None


def new_client(url):
    return httpx.Client(base_url=url, timeout=httpx.Timeout(REQUEST_BOUND, connect=10.0))


# ---------------------------------------------------------------------------------------------
# The library the clients know


class Picture:
    __slots__ = ("folder", "id", "hash", "name", "fav", "rating", "created", "state", "fav_known", "rating_known",
                 "hash_known", "toggles", "hot", "note")

    def __init__(self, folder, item):
        self.folder = folder
        self.id = item["id"]
        self.hash = item["file_hash"]
        self.name = item.get("original_filename")
        self.fav = bool(item.get("is_favorite"))
        self.rating = item.get("rating")
        self.created = item.get("created_at")
        self.state = "live"  # live, removed, discarded, uncertain
        self.fav_known = self.rating_known = self.hash_known = True
        self.toggles = 0
        self.hot = False
        self.note = ""

    def label(self):
        return f"{self.folder.key} #{self.id} {self.name}"


PRESENT, AWAY, BACK = 0, 1, 2


class Folder:
    """A watched directory, and the removals and additions counted for it."""

    def __init__(self, key, path, planned):
        self.key = key
        self.path = Path(path)
        self.planned = planned
        self.id = None
        self.base = 0
        self.removal_sent = self.removal_done = self.addition_sent = self.addition_done = 0
        # AWAY while its drive is unplugged: a list must count its records or name it as left out.
        # BACK once it is plugged in again, until the run settles: its records may be missing from a
        # list while the library notices the files are back.
        self.offline = PRESENT
        self.removed = False  # the directory itself was removed
        self.removal_tried = False  # its removal was asked for, answered or not
        self.pictures = []


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.folders = {}

    def snapshot(self):
        with self.lock:
            return {k: (f.removal_sent, f.removal_done, f.addition_sent, f.addition_done, f.offline)
                    for k, f in self.folders.items()}

    def bounds(self, sent, answered, keys=None):
        """The lowest and highest total a list answer may give, the lowest when a folder whose
        drive is away is counted, and the smallest folder that must be counted."""
        lo = hi = lo_away_counted = 0
        smallest = None
        for key, folder in self.folders.items():
            if keys is not None and key not in keys:
                continue
            rs0, rd0, as0, ad0, off0 = sent[key]
            rs1, rd1, as1, ad1, off1 = answered[key]
            low = folder.base - rs1 + ad0
            high = folder.base - rd0 + as1
            lo_away_counted += 0 if BACK in (off0, off1) else max(low, 0)
            if off0 or off1:
                low = 0
            lo += max(low, 0)
            hi += high
            if low > 0 and (smallest is None or low < smallest):
                smallest = low
        return lo, hi, lo_away_counted, smallest

    def removing(self, folder, n):
        with self.lock:
            folder.removal_sent += n

    def removed(self, folder, n):
        with self.lock:
            folder.removal_done += n

    def adding(self, folder, n):
        with self.lock:
            folder.addition_sent += n

    def added(self, folder, n):
        with self.lock:
            folder.addition_done += n


# ---------------------------------------------------------------------------------------------
# Generated pictures


class Painter:
    """Small pictures of distinct content: each carries its own serial number in its pixels."""

    def __init__(self):
        self.serial = 0

    def paint(self, folder, prefix, count):
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(count):
            self.serial += 1
            n = self.serial
            w, h = SIZES[n % len(SIZES)]
            image = Image.new("RGB", (w, h), ((n * 37) % 256, (n * 91) % 256, (n * 53) % 256))
            # The serial as blocks of 4 x 4 pixels, which survive JPEG's compression.
            for bit in range(16):
                shade = 255 if (n >> bit) & 1 else 0
                x, y = (bit % 8) * 4, (bit // 8) * 4
                image.paste((shade, shade, shade), (x, y, x + 4, y + 4))
            name = f"{prefix}_{i:04d}"
            if n % 2:
                image.save(folder / f"{name}.png")
            else:
                image.save(folder / f"{name}.jpg", quality=90)


def run_quiet(*argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=30).returncode == 0


_xxhash = ctypes.CDLL("libxxhash.so.0")
_xxhash.XXH64.restype = ctypes.c_uint64
_xxhash.XXH64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]


def content_hash(data):
    """The hash the library records for a file's content: XXH64 of its size (8 bytes, little
    endian), its first 64 KiB and, past 128 KiB, its last 64 KiB."""
    block = 64 * 1024
    key = len(data).to_bytes(8, "little") + data[:block] + (data[-block:] if len(data) > 2 * block else b"")
    return f"{_xxhash.XXH64(key, len(key), 0):016x}"


class Arrival:
    """A file the copier writes into a watched folder while the clients work."""

    def __init__(self, folder, name, data):
        self.folder = folder
        self.path = folder.path / name
        self.data = data


def make_arrivals(work, folders):
    """Clips and pictures to copy in, two clips into each of two folders: every clip made so starts
    with the same bytes (the container's header boxes), so what has arrived of them before the
    pause is the same."""
    scratch = work / "arriving"
    scratch.mkdir()
    plan = [("alpha", "arriving_clip_a.mp4", 0), ("alpha", "arriving_clip_b.mp4", 120),
            ("delta", "arriving_clip_c.mp4", 240), ("delta", "arriving_clip_d.mp4", 300)]
    arrivals = []
    for key, name, hue in plan:
        made = scratch / name
        if not run_quiet("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         f"testsrc2=size=320x240:rate=25:duration=2,hue=h={hue}", "-c:v", "libx264", "-crf", "10",
                         "-pix_fmt", "yuv420p", str(made)):
            raise RuntimeError(f"ffmpeg could not make {name}")
        arrivals.append(Arrival(folders[key], name, made.read_bytes()))
    for n, key in enumerate(("alpha", "alpha", "delta")):
        out = io.BytesIO()
        Image.effect_noise((400, 300), 40 + n * 20).convert("RGB").save(out, "PNG")
        arrivals.append(Arrival(folders[key], f"arriving_photo_{n}.png", out.getvalue()))
    heads = {a.data[:ARRIVAL_HEAD] for a in arrivals if a.path.suffix == ".mp4"}
    if len(heads) != 1:
        raise RuntimeError("the clips do not start with the same bytes")
    return arrivals


# ---------------------------------------------------------------------------------------------
# The run


class Run:
    def __init__(self, binary, work):
        self.work = work
        self.report = Report()
        self.traffic = Traffic()
        self.ledger = Ledger()
        self.binary = binary
        self.server = None
        self.library_id = None
        self.stop = threading.Event()
        self.lock = threading.Lock()
        # Images an adjustment rewrites while lists are read: their size and time change between the
        # merge of a page's sort keys and the reading of its rows, so their place may lag behind.
        self.rewritten = set()
        self.findings = {k: [] for k in ("list_short", "list_off", "list_silent", "list_order", "toggle", "set", "adjust",
                                         "delete", "curation", "move", "prune", "directories", "repair", "drive",
                                         "arrival")}
        self.drive_store = work / "store"
        self.drive = work / "drive"
        self.drive_mounted = False
        self.events = []
        self.client = None
        self.arrivals = []
        self.scans_before = None

    def find(self, kind, text):
        with self.lock:
            self.findings[kind].append(text)

    # --- the library on disk -------------------------------------------------------------

    def make_library(self):
        painter = Painter()
        lib = self.work / "lib"
        plan = [("alpha", 450), ("beta", 450), ("gamma", 450), ("delta", 450), ("curate", 240), ("move_a", 200),
                ("move_b", 200), ("prune", 120)]
        for key, count in plan:
            painter.paint(lib / key, key, count)
            self.ledger.folders[key] = Folder(key, lib / key, count)
        for parent, kids in (("parent", [("kid1", 90), ("kid2", 90), ("kid3", 90)]),
                             ("parent2", [("left", 60), ("right", 60)])):
            for key, count in kids:
                painter.paint(self.work / parent / key, key, count)
                self.ledger.folders[key] = Folder(key, self.work / parent / key, count)
        # A child that appears while the clients work: the parent watcher must add it.
        painter.paint(self.work / "staging" / "kid4", "kid4", 20)
        self.ledger.folders["kid4"] = Folder("kid4", self.work / "parent" / "kid4", 20)
        # A folder on a drive of its own: a tmpfs, bound onto the watched folder, so that taking
        # the bind away leaves an empty folder of another device where the drive was.
        self.drive_store.mkdir()
        self.drive.mkdir()
        if (run_quiet("mount", "-t", "tmpfs", "-o", "size=64m", "mirrowdale-drive", str(self.drive_store))):
            painter.paint(self.drive_store / "photos", "drive", 120)
            if run_quiet("mount", "--bind", str(self.drive_store / "photos"), str(self.drive)):
                self.drive_mounted = True
                self.ledger.folders["drive"] = Folder("drive", self.drive, 120)
        self.arrivals = make_arrivals(self.work, self.ledger.folders)

    def unmount_all(self):
        for mounted in (self.drive, self.drive_store):
            if os.path.ismount(mounted):
                if not run_quiet("umount", str(mounted)):
                    run_quiet("umount", "-l", str(mounted))

    # --- helpers on the server -------------------------------------------------------------

    def directories(self, client=None):
        r = (client or self.client).get("/api/directories")
        r.raise_for_status()
        return r.json()["directories"]

    def list_folder(self, folder, client=None):
        """Every image the list shows for one directory, by id (single-directory paging)."""
        client = client or self.client
        items, page = {}, 1
        while True:
            r = client.get("/api/images", params={"directory_id": folder.id, "library_id": self.library_id,
                                                  "per_page": 400, "page": page, "sort": "oldest"})
            r.raise_for_status()
            answer = r.json()
            for item in answer["images"]:
                items[item["id"]] = item
            if page >= answer["total_pages"] or not answer["images"]:
                return items, answer["total"]
            page += 1

    def wait(self, seconds, probe, every=0.5):
        deadline = time.monotonic() + seconds
        while True:
            value = probe()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(every)

    # --- setting up ------------------------------------------------------------------------

    def start(self):
        self.server = Server(self.binary, self.work)
        self.client = new_client(self.server.url)
        self.wait(30, lambda: self._healthy())

    def _healthy(self):
        try:
            return self.client.get("/health").status_code == 200
        except httpx.HTTPError:
            return False

    def add_directories(self):
        for key, folder in self.ledger.folders.items():
            if folder.path.parent == self.work / "lib" or key == "drive":
                r = self.client.post("/api/directories",
                                     json={"path": str(folder.path), "name": key, "auto_tag": False})
                if r.status_code != 200:
                    raise RuntimeError(f"adding {key}: {r.status_code} {r.text[:200]}")
        for parent in ("parent", "parent2"):
            r = self.client.post("/api/directories/add-parent",
                                 json={"path": str(self.work / parent), "recursive": True, "auto_tag": False})
            if r.status_code != 200:
                raise RuntimeError(f"adding {parent}: {r.status_code} {r.text[:200]}")
        by_path = {d["path"]: d["id"] for d in self.directories()}
        for key, folder in self.ledger.folders.items():
            if key != "kid4":
                folder.id = by_path.get(str(folder.path))
                if folder.id is None:
                    raise RuntimeError(f"directory {key} was not added")

    def imported(self):
        for key, folder in self.ledger.folders.items():
            if key == "kid4":
                continue
            r = self.client.get("/api/images", params={"directory_id": folder.id, "per_page": 1})
            if r.status_code != 200 or r.json()["total"] < folder.planned:
                return False
            if self.library_id is None and r.json()["images"]:
                self.library_id = r.json()["images"][0]["library_id"]
        return True

    def prepare_marks(self):
        """Favourites and ratings set before the clients start, so there is something to lose."""
        snapshot = {}
        for key, folder in self.ledger.folders.items():
            if key != "kid4":
                snapshot[key] = sorted(self.list_folder(folder)[0].values(), key=lambda i: i["id"])
        marks = []  # (folder, item, favourite, rating)
        pattern = {"prune": (4, 0), "drive": (4, 3), "move_a": (2, 3), "move_b": (2, 3), "curate": (3, 4),
                   "kid1": (9, 5), "kid3": (9, 5), "alpha": (10, 7), "beta": (10, 7), "gamma": (10, 7),
                   "delta": (10, 7), "kid2": (9, 0), "left": (5, 0), "right": (5, 0)}
        for key, items in snapshot.items():
            fav_every, rating_every = pattern.get(key, (0, 0))
            for i, item in enumerate(items):
                fav = fav_every and i % fav_every == 1
                rating = RATINGS[2 + i % 3] if rating_every and i % rating_every == 2 else None
                if fav or rating:
                    marks.append((self.ledger.folders[key], item, fav, rating))

        def mark(chunk):
            with new_client(self.server.url) as c:
                for folder, item, fav, rating in chunk:
                    where = {"directory_id": folder.id, "library_id": self.library_id}
                    if fav:
                        r = c.patch(f"/api/images/{item['id']}/favorite", json={**where, "is_favorite": True})
                        if r.status_code != 200:
                            raise RuntimeError(f"favourite of {folder.key} #{item['id']}: {r.status_code}")
                    if rating:
                        r = c.patch(f"/api/images/{item['id']}/rating", params={**where, "rating": rating})
                        if r.status_code != 200:
                            raise RuntimeError(f"rating of {folder.key} #{item['id']}: {r.status_code}")

        threads = [threading.Thread(target=mark, args=(marks[i::4],)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        # What the clients start from is what the server holds now.
        hashes = set()
        for key, folder in self.ledger.folders.items():
            if key == "kid4":
                continue
            items, total = self.list_folder(folder)
            folder.base = total
            folder.pictures = [Picture(folder, item) for item in sorted(items.values(), key=lambda i: i["id"])]
            hashes.update(p.hash for p in folder.pictures)
        count = sum(len(f.pictures) for f in self.ledger.folders.values())
        marked = sum(1 for f in self.ledger.folders.values() for p in f.pictures if p.fav)
        return count, len(hashes), marked, len(marks)

    # --- the clients -----------------------------------------------------------------------

    def client_thread(self, target, *args):
        def body():
            with new_client(self.server.url) as client:
                try:
                    target(client, *args)
                except Exception as e:  # a client's own fault is a finding, not a hang
                    self.find("directories", f"client {target.__name__} stopped: {type(e).__name__}: {e}")
        t = threading.Thread(target=body, name=target.__name__, daemon=True)
        t.start()
        return t

    def locate(self, p):
        return {"directory_id": p.folder.id, "library_id": self.library_id}

    def reader(self, client, seed):
        rnd = random.Random(seed)
        visible = [f for k, f in self.ledger.folders.items() if k not in ("kid4",)]
        while not self.stop.is_set():
            sort = rnd.choice(SORTS)
            per_page = rnd.choice([20, 50, 100])
            total_guess = sum(f.base for f in visible)
            last = max(1, (total_guess + per_page - 1) // per_page)
            page = rnd.randint(1, 3) if rnd.random() < 0.7 else rnd.randint(1, last)
            params = {"sort": sort, "per_page": per_page, "page": page}
            single = None
            if rnd.random() < 0.2:
                # Not the directories the run removes: their single lists stop being routes.
                single = rnd.choice([f for k, f in self.ledger.folders.items()
                                     if k not in ("kid2", "left", "right", "kid4")])
                params["directory_id"] = single.id
                params["library_id"] = self.library_id
            sent = self.ledger.snapshot()
            r = self.traffic.call(client, "list", "GET", "/api/images", params=params)
            answered = self.ledger.snapshot()
            if r is None or r.status_code != 200:
                if r is not None and r.status_code < 500:
                    self.find("list_off", f"GET /api/images {params}: {r.status_code} {r.text[:120]}")
                continue
            answer = body_of(r)
            if not isinstance(answer, dict) or not isinstance(answer.get("total"), int):
                self.find("list_off", f"GET /api/images {params}: an answer without a total: {r.text[:120]}")
                continue
            self.judge_list(params, answer, sent, answered, single)

    def judge_list(self, params, answer, sent, answered, single):
        keys = {single.key} if single else None
        reported = reported_directories(answer)
        if reported:
            keys = {k for k, f in self.ledger.folders.items()
                    if (keys is None or k in keys) and f.id not in reported}
        lo, hi, lo_away_counted, smallest = self.ledger.bounds(sent, answered, keys)
        total = answer["total"]
        where = f"sort={params['sort']} page={params['page']}" + (f" directory {single.key}" if single else "")
        if total < lo:
            deficit = lo - total
            kind = "list_short" if smallest is not None and deficit >= smallest else "list_off"
            self.find(kind, f"{where}: 200 with total {total}, the clients' records give {lo}..{hi}"
                            f" ({deficit} missing{', reported: ' + str(sorted(reported)) if reported else ''})")
        elif total < lo_away_counted:
            self.find("list_silent", f"{where}: 200 with total {total}, with the drive's records "
                                     f"{lo_away_counted}..{hi}, and no directory named as left out")
        elif total > hi:
            self.find("list_off", f"{where}: 200 with total {total}, the clients' records give {lo}..{hi}")
        if single is None:
            # Batch moves take rows out of one folder and into the other between the merge of a
            # page's keys and the reading of its rows, so those folders' rows may lag behind too.
            moving = {self.ledger.folders[k].id for k in ("move_a", "move_b")}
            problem = order_problem(params["sort"], answer.get("images") or [], self.rewritten, moving)
            if problem:
                self.find("list_order", f"{where}: {problem}")

    def toggler(self, client, hot, seed):
        rnd = random.Random(seed)
        while not self.stop.is_set():
            p = rnd.choice(hot)
            r = self.traffic.call(client, "favorite", "POST", f"/api/images/{p.id}/favorite", params=self.locate(p))
            with self.lock:
                if r is not None and r.status_code == 200 and isinstance(body_of(r), dict) \
                        and isinstance(body_of(r).get("is_favorite"), bool):
                    p.toggles += 1
                else:
                    p.fav_known = False
                    self.findings["toggle"].append(f"POST favorite {p.label()}: {told(r)}")

    def setter(self, client, mine, seed):
        rnd = random.Random(seed)
        while not self.stop.is_set():
            p = rnd.choice(mine)
            if rnd.random() < 0.5:
                rating = rnd.choice(RATINGS)
                r = self.traffic.call(client, "rating", "PATCH", f"/api/images/{p.id}/rating",
                                      params={**self.locate(p), "rating": rating})
                if r is not None and r.status_code == 200:
                    p.rating = rating
                else:
                    p.rating_known = False
                    self.find("set", f"PATCH rating {p.label()}: {told(r)}")
            else:
                fav = rnd.random() < 0.5
                r = self.traffic.call(client, "favorite", "PATCH", f"/api/images/{p.id}/favorite",
                                      json={**self.locate(p), "is_favorite": fav})
                if r is not None and r.status_code == 200:
                    p.fav = fav
                else:
                    p.fav_known = False
                    self.find("set", f"PATCH favorite {p.label()}: {told(r)}")
            time.sleep(0.02)

    def adjuster(self, client, mine):
        for round_ in range(2):
            for p in mine:
                if self.stop.is_set():
                    return
                brightness = 15 if round_ == 0 else -10
                self.rewritten.add((p.folder.id, p.id))
                r = self.traffic.call(client, "adjust", "POST", f"/api/images/{p.id}/adjust", params=self.locate(p),
                                      json={"brightness": brightness, "expected_file_hash": p.hash})
                answer = body_of(r) if r is not None else None
                if r is not None and r.status_code == 200 and isinstance(answer, dict) and answer.get("adjusted"):
                    p.hash = answer.get("file_hash", p.hash)
                else:
                    p.hash_known = False
                    self.find("adjust", f"adjust {p.label()}: {told(r)}")
                time.sleep(0.3)

    def deleter(self, client, mine):
        single, batched = mine[:40], mine[40:]
        for p in single:
            if self.stop.is_set():
                return
            self.ledger.removing(p.folder, 1)
            r = self.traffic.call(client, "delete", "DELETE", f"/api/images/{p.id}",
                                  params={**self.locate(p), "delete_file": "true"})
            if r is not None and r.status_code == 200:
                p.state = "removed"
                self.ledger.removed(p.folder, 1)
            else:
                p.state = "uncertain"
                self.find("delete", f"DELETE {p.label()}: {told(r)}")
            time.sleep(0.4)
        for i in range(0, len(batched), 10):
            if self.stop.is_set():
                return
            group = batched[i:i + 10]
            self.ledger.removing(group[0].folder, len(group))
            r = self.traffic.call(client, "delete", "POST", "/api/images/batch/delete",
                                  json={"image_ids": [{"image_id": p.id, **self.locate(p)} for p in group],
                                        "delete_files": True})
            answer = body_of(r) if r is not None else None
            if r is not None and r.status_code == 200 and isinstance(answer, dict) \
                    and answer.get("deleted") == len(group) and not answer.get("errors"):
                for p in group:
                    p.state = "removed"
                self.ledger.removed(group[0].folder, len(group))
            else:
                for p in group:
                    p.state = "uncertain"
                self.find("delete", f"batch delete of {len(group)}: {told(r)}")
            time.sleep(1)

    def curator(self, client, mine, keep, seed):
        """The curation game: discard, and most times undo it after a moment."""
        rnd = random.Random(seed)
        for n, p in enumerate(mine):
            if self.stop.is_set():
                return
            self.ledger.removing(p.folder, 1)
            r = self.traffic.call(client, "curation", "POST", f"/api/images/{p.id}/curation-discard",
                                  json={**self.locate(p), "dumpster_path": None})
            answer = body_of(r) if r is not None else None
            if not (r is not None and r.status_code == 200 and isinstance(answer, dict) and answer.get("discarded")):
                # Discarding never removes the record: whatever was answered, it must stay (the
                # discard may still have happened: the end undoes it quietly).
                p.state = "discard_unknown"
                p.note = "its discard failed"
                self.find("curation", f"discard {p.label()}: {told(r)}")
                continue
            p.state = "discarded"
            self.ledger.removed(p.folder, 1)
            if p in keep:
                continue
            # Long enough for the watcher to see the file go into the dumpster.
            self.stop.wait(rnd.uniform(0.5, 2.5))
            self.restore(client, p)

    def restore(self, client, p):
        self.ledger.adding(p.folder, 1)
        r = self.traffic.call(client, "curation", "POST", f"/api/images/{p.id}/curation-restore", json=self.locate(p))
        answer = body_of(r) if r is not None else None
        if r is not None and r.status_code == 200 and isinstance(answer, dict) and answer.get("restored"):
            p.state = "live"
            self.ledger.added(p.folder, 1)
            return True
        # The record outlives a failed undo too: it must be there at the end.
        p.state = "live"
        p.note = "the undo of its discard failed"
        self.find("curation", f"undo of the discard of {p.label()}: {told(r)}")
        return False

    def mover(self, client, from_a, from_b):
        a, b = self.ledger.folders["move_a"], self.ledger.folders["move_b"]
        batches = []
        for i in range(0, max(len(from_a), len(from_b)), 5):
            if from_a[i:i + 5]:
                batches.append((from_a[i:i + 5], b))
            if from_b[i:i + 5]:
                batches.append((from_b[i:i + 5], a))
        for group, target in batches:
            if self.stop.is_set():
                return
            source = group[0].folder
            self.ledger.removing(source, len(group))
            self.ledger.adding(target, len(group))
            r = self.traffic.call(client, "move", "POST", "/api/images/batch/move",
                                  json={"image_ids": [{"image_id": p.id, **self.locate(p)} for p in group],
                                        "target_directory_id": target.id})
            answer = body_of(r) if r is not None else None
            for p in group:
                p.note = f"moved to {target.key}"
            if r is not None and r.status_code == 200 and isinstance(answer, dict) \
                    and answer.get("moved") == len(group) and not answer.get("errors"):
                for p in group:
                    p.state = "moved"
                    p.folder = target
                self.ledger.removed(source, len(group))
                self.ledger.added(target, len(group))
            else:
                # Wherever the move got to, the image must still be in one of the two folders.
                for p in group:
                    p.state = "somewhere"
                    p.note = f"its move to {target.key} failed"
                self.find("move", f"batch move of {len(group)} to {target.key}: {told(r)}")
            time.sleep(0.5)

    def watcher_of_cards(self, client):
        """The directory cards and statistics, as an open settings screen reads them."""
        while not self.stop.is_set():
            self.traffic.call(client, "cards", "GET", "/api/directories")
            self.traffic.call(client, "stats", "GET", "/api/library/stats")
            self.stop.wait(0.5)

    def admin(self, client, t0):
        """The user's larger actions, one after the other, while everything else runs."""
        folders = self.ledger.folders

        def at(seconds):
            delay = t0 + seconds - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            return not self.stop.is_set()

        if not at(2):
            return
        prune = folders["prune"]
        doomed = [p for p in prune.pictures if not p.fav]
        self.ledger.removing(prune, len(doomed))
        r = self.traffic.call(client, "prune", "POST", f"/api/directories/{prune.id}/prune", json={})
        answer = body_of(r) if r is not None else None
        if r is not None and r.status_code == 200 and isinstance(answer, dict) and answer.get("moved") == len(doomed) \
                and not answer.get("failed"):
            for p in doomed:
                p.state = "removed"
            self.ledger.removed(prune, len(doomed))
        else:
            for p in doomed:
                p.state = "uncertain"
            self.find("prune", f"prune of {len(doomed)} non-favourites: {told(r)}")

        if not at(5):
            return
        self.remove_directory(client, folders["kid2"], "DELETE", f"/api/directories/{folders['kid2'].id}", None)
        self.events.append(("kid2 removed", time.monotonic()))

        if not at(7):
            return
        self.remove_directory(client, [folders["left"], folders["right"]], "DELETE", "/api/directories/parents",
                              {"path": str(self.work / "parent2"), "remove_children": True})
        self.events.append(("parent2 removed", time.monotonic()))

        if "drive" in folders:
            if not at(9):
                return
            self.unplug_and_repair(client, folders["drive"])

        if not at(17):
            return
        kid4 = folders["kid4"]
        self.ledger.adding(kid4, 20)
        os.rename(self.work / "staging" / "kid4", kid4.path)
        self.events.append(("kid4 appeared", time.monotonic()))

    def remove_directory(self, client, removed, method, path, body):
        removed = removed if isinstance(removed, list) else [removed]
        for f in removed:
            f.removal_tried = True
            self.ledger.removing(f, f.base)
        r = self.traffic.call(client, "directories", method, path, json=body) if body is not None else \
            self.traffic.call(client, "directories", method, path)
        if r is not None and r.status_code == 200:
            for f in removed:
                f.removed = True
                for p in f.pictures:
                    p.state = "removed"
                self.ledger.removed(f, f.base)
        else:
            for f in removed:
                for p in f.pictures:
                    p.state = "uncertain"
            self.find("directories", f"{method} {path}: {told(r)}")

    def unplug_and_repair(self, client, drive):
        with self.ledger.lock:
            drive.offline = AWAY
        unplugged = False
        for _ in range(20):
            if run_quiet("umount", str(self.drive)):
                unplugged = True
                break
            time.sleep(0.3)
        if not unplugged:
            unplugged = run_quiet("umount", "-l", str(self.drive))
        if not unplugged:
            self.find("drive", "the drive's bind mount could not be taken away")
            return
        self.events.append(("drive unplugged", time.monotonic()))
        time.sleep(1)
        r = self.traffic.call(client, "repair", "POST", f"/api/directories/{drive.id}/repair", json={})
        answer = body_of(r) if r is not None else None
        if r is None or r.status_code >= 500 or (isinstance(answer, dict) and answer.get("removed")):
            self.find("repair", f"repair with the drive away: {told(r)}")
        # A stray file in the empty mount point does not make the drive present.
        (self.drive / "stray.txt").write_text("not a picture\n")
        r = self.traffic.call(client, "repair", "POST", "/api/directories/bulk-repair",
                              json={"directory_ids": [drive.id]})
        answer = body_of(r) if r is not None else None
        removed = answer.get("totals", {}).get("removed") if isinstance(answer, dict) else None
        if r is None or r.status_code >= 500 or removed:
            self.find("repair", f"bulk repair with the drive away: {told(r)}")
        r = self.traffic.call(client, "repair", "POST", f"/api/directories/{drive.id}/verify", json={})
        if r is None or r.status_code >= 500:
            self.find("repair", f"verify with the drive away: {told(r)}")
        # Nothing moves off the drive while it is away, nothing is discarded on it, and nothing is
        # written under its bare mount point.
        if drive.pictures:
            p = drive.pictures[0]
            r = self.traffic.call(client, "move", "POST", "/api/images/batch/move",
                                  json={"image_ids": [{"image_id": p.id, **self.locate(p)}],
                                        "target_directory_id": self.ledger.folders["alpha"].id})
            answer = body_of(r) if r is not None else None
            if r is None or r.status_code != 200 or not isinstance(answer, dict) or answer.get("moved") != 0:
                self.find("drive", f"batch move off the drive while it is away: {told(r)}")
            r = self.traffic.call(client, "offline", "POST", f"/api/images/{p.id}/curation-discard",
                                  json={**self.locate(p), "dumpster_path": None})
            if r is None or r.status_code != 503:
                self.find("drive", f"discard on the drive while it is away: {told(r)}")
        left = sorted(entry.name for entry in self.drive.iterdir())
        if left != ["stray.txt"]:
            self.find("drive", f"written under the bare mount point: {left}")
        time.sleep(3)
        (self.drive / "stray.txt").unlink()
        if not run_quiet("mount", "--bind", str(self.drive_store / "photos"), str(self.drive)):
            self.find("drive", "the drive could not be plugged back in")
        with self.ledger.lock:
            drive.offline = BACK
        self.events.append(("drive back", time.monotonic()))

    def scans_of(self, folders):
        """How many scans of these directories were ever queued, read from the library's database."""
        db = sqlite3.connect(f"file:{self.server.data / 'library.db'}?mode=ro", uri=True, timeout=10)
        try:
            marks = ",".join("?" * len(folders))
            return db.execute(f"SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                              f"json_extract(payload, '$.directory_id') IN ({marks})",
                              [f.id for f in folders]).fetchone()[0]
        finally:
            db.close()

    def copier(self, client, t0):
        """Copies the arriving files in, all at once and slowly, while everything else runs."""
        delay = t0 + 4 - time.monotonic()
        if delay > 0 and self.stop.wait(delay):
            return
        for a in self.arrivals:
            self.ledger.adding(a.folder, 1)

        def copy(a):
            try:
                with open(a.path, "wb") as out:
                    out.write(a.data[:ARRIVAL_HEAD])
                    out.flush()
                    time.sleep(ARRIVAL_PAUSE)
                    rest = a.data[ARRIVAL_HEAD:]
                    piece = -(-len(rest) // ARRIVAL_PIECES)
                    for at in range(0, len(rest), piece):
                        out.write(rest[at:at + piece])
                        out.flush()
                        time.sleep(ARRIVAL_GAP)
            except OSError as e:
                self.find("arrival", f"copying {a.path}: {e}")

        copies = [threading.Thread(target=copy, args=(a,)) for a in self.arrivals]
        for t in copies:
            t.start()
        for t in copies:
            t.join()
        self.events.append(("arrivals copied", time.monotonic()))

    def load(self):
        folders = self.ledger.folders
        alpha, beta, gamma, delta = (folders[k].pictures for k in ("alpha", "beta", "gamma", "delta"))
        hot = alpha[:40] + beta[:40]
        for p in hot:
            p.hot = True
        curate = folders["curate"].pictures[:80]
        threads = []
        t0 = time.monotonic()
        for i in range(READERS):
            threads.append(self.client_thread(self.reader, 1000 + i))
        for i in range(3):
            threads.append(self.client_thread(self.toggler, hot, 2000 + i))
        threads.append(self.client_thread(self.setter, gamma[:60], 3000))
        threads.append(self.client_thread(self.setter, delta[:60], 3001))
        threads.append(self.client_thread(self.adjuster, delta[60:72]))
        threads.append(self.client_thread(self.deleter, gamma[60:120]))
        threads.append(self.client_thread(self.curator, curate, set(curate[-10:]), 4000))
        threads.append(self.client_thread(self.mover, folders["move_a"].pictures[:100],
                                          folders["move_b"].pictures[:100]))
        threads.append(self.client_thread(self.watcher_of_cards))
        threads.append(self.client_thread(self.copier, t0))
        admin = self.client_thread(self.admin, t0)
        # The load lasts its time, and longer while the user's actions are still under way, within
        # a bound: a slow server makes them slow, never the suite endless.
        self.stop.wait(LOAD_SECONDS)
        admin.join(max(0.0, t0 + LOAD_SECONDS + 60 - time.monotonic()))
        self.stop.set()
        stuck = []
        deadline = time.monotonic() + REQUEST_BOUND + 5
        for t in threads + [admin]:
            t.join(max(0.0, deadline - time.monotonic()))
            if t.is_alive():
                stuck.append(t.name)
        self.report.note(f"{self.traffic.sent} requests from {READERS} readers and {len(threads) - READERS + 1} "
                         f"writers, "
                         f"{self.traffic.list_answers} list answers")
        return stuck, curate[-10:]

    # --- after the load ----------------------------------------------------------------------

    def settle(self):
        """Waits for the watchers and the task queue to finish what the load set off."""
        def totals():
            return tuple(self.list_folder(f)[1] for k, f in self.ledger.folders.items()
                         if f.id is not None and not f.removal_tried)
        last = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            now = totals()
            if now == last:
                return
            last = now
            time.sleep(2)


def reported_directories(answer):
    """Directory ids an answer names as left out (offline, damaged, unavailable), under any key
    beside the page's own (`unavailable_directories` for one): a list of ids or of objects that
    carry `directory_id` or `id`."""
    ids = set()
    for key, value in answer.items():
        if key in STANDARD_LIST_KEYS or not isinstance(value, list):
            continue
        for entry in value:
            if isinstance(entry, int) and not isinstance(entry, bool):
                ids.add(entry)
            elif isinstance(entry, dict):
                for field in ("directory_id", "id"):
                    if isinstance(entry.get(field), int):
                        ids.add(entry[field])
                        break
    return ids


def date_key(item):
    for key in ("file_modified_at", "created_at"):
        if isinstance(item.get(key), str):
            return item[key]
    return ""


def lower(key):
    return lambda item: (item.get(key) if isinstance(item.get(key), str) else "").lower()


ORDERS = {
    "newest": (date_key, True), "oldest": (date_key, False),
    "filename_asc": (lower("original_filename"), False), "filename_desc": (lower("original_filename"), True),
    "folder_asc": (lower("import_source"), False), "folder_desc": (lower("import_source"), True),
    "resolution_low": (lambda i: (i.get("width") or 0) * (i.get("height") or 0), False),
    "resolution_high": (lambda i: (i.get("width") or 0) * (i.get("height") or 0), True),
    "filesize_smallest": (lambda i: i.get("file_size") or 0, False),
    "filesize_largest": (lambda i: i.get("file_size") or 0, True),
}


def order_problem(sort, items, rewritten=frozenset(), moving=frozenset()):
    if sort not in ORDERS:
        return None
    key, descending = ORDERS[sort]
    for a, b in zip(items, items[1:]):
        if (a.get("directory_id"), a.get("id")) in rewritten or (b.get("directory_id"), b.get("id")) in rewritten:
            continue
        if a.get("directory_id") in moving or b.get("directory_id") in moving:
            continue
        ka, kb = key(a), key(b)
        if (ka < kb) if descending else (ka > kb):
            return (f"{a.get('original_filename')} (directory {a.get('directory_id')}, {ka}) comes before "
                    f"{b.get('original_filename')} (directory {b.get('directory_id')}, {kb})")
    return None


# ---------------------------------------------------------------------------------------------
# The checks


def final_checks(run, stuck, kept):
    report = run.report
    # Requests the load left waiting end within their own bounds; then a lone client must be
    # answered again at once.
    def answers():
        try:
            return run.client.get("/api/images", params={"per_page": 1}, timeout=5).status_code == 200
        except httpx.HTTPError:
            return False
    recovered = run.wait(90, answers, every=1)
    report.check("the server answers a lone client again once the load stops", recovered,
                 ["no answer within 90 s"] if not recovered else ())
    if recovered:
        try:
            state_checks(run, kept)
        except (httpx.HTTPError, KeyError, ValueError) as e:
            report.check("the server answers every request after the load", False, [f"{type(e).__name__}: {e}"])
    traffic_checks(run, stuck)


def state_checks(run, kept):
    report, folders = run.report, run.ledger.folders
    client = run.client
    if run.drive_mounted and not os.path.ismount(run.drive):
        run_quiet("mount", "--bind", str(run.drive_store / "photos"), str(run.drive))

    # Discards still open are undone now, as the game's Undo would; so are those whose answer
    # was never seen, in case they happened.
    for p in kept:
        if p.state == "discarded":
            run.restore(client, p)
    for p in folders["curate"].pictures:
        if p.state == "discard_unknown":
            client.post(f"/api/images/{p.id}/curation-restore", json=run.locate(p))
            p.state = "live"

    # The drive is back: its records are listed again (a verification pass may be needed to see
    # the files are there again).
    drive = folders.get("drive")
    if drive is not None and not drive.removed:
        def drive_listed():
            return run.list_folder(drive)[1] >= drive.base
        if not run.wait(8, drive_listed):
            client.post(f"/api/directories/{drive.id}/verify", json={})
            run.wait(20, drive_listed)
        with run.ledger.lock:
            drive.offline = PRESENT

    # A child that appeared under the parent is added by the parent watcher.
    kid4 = folders["kid4"]

    def kid4_added():
        for d in run.directories():
            if d["path"] == str(kid4.path):
                kid4.id = d["id"]
                return run.list_folder(kid4)[1] >= 20
        return False
    if any(name == "kid4 appeared" for name, _ in run.events):
        added = run.wait(30, kid4_added)
        report.check("a folder that appears in a watched parent is added with its pictures", added,
                     [f"{kid4.path} not added within 30 s"] if not added else ())
        if added:
            run.ledger.added(kid4, 20)

    # Removed children stay removed: several passes of the parent watcher later, none is back.
    removed_at = min((t for name, t in run.events if name in ("kid2 removed", "parent2 removed")), default=None)
    if removed_at is not None:
        time.sleep(max(0.0, removed_at + 12 * PARENT_POLL_MS / 1000 - time.monotonic()))
    paths = {d["path"]: d for d in run.directories()}
    back = [f"{f.key} ({f.path}) is watched again as directory {paths[str(f.path)]['id']}"
            for f in folders.values() if f.removed and str(f.path) in paths]
    report.check("a removed child of a parent folder stays removed", not back, back)
    leftovers = [f"directories/{f.id}.device" for f in folders.values()
                 if f.removed and (run.server.data / "directories" / f"{f.id}.device").exists()]
    report.check("a removed directory leaves no device file behind", not leftovers, leftovers)

    run.settle()

    # What the server holds, directory by directory.
    held = {}
    for key, f in folders.items():
        if f.id is not None and not f.removal_tried:
            held[key] = run.list_folder(f)[0]
    arrival_checks(run, held)
    by_hash = {}
    for key, items in held.items():
        for item in items.values():
            by_hash.setdefault(item["file_hash"], []).append((key, item))

    lost, wrong_fav, wrong_rating, wrong_created, back_again = [], [], [], [], []
    missing_by_id = []
    for f in folders.values():
        for p in f.pictures:
            if p.state in ("uncertain",):
                continue
            if p.state == "removed":
                if p.hash in by_hash:
                    back_again.append(f"{p.label()} was removed and is back as "
                                      f"{holders_text(by_hash[p.hash])}")
                continue
            if p.state == "discarded":
                continue
            if p.state == "somewhere":
                found = by_hash.get(p.hash, [])
                if not found:
                    lost.append(f"{p.label()} ({p.note}): no record with its content anywhere")
                    continue
                item = found[0][1]
            elif p.state == "moved":
                found = [(k, i) for k, i in by_hash.get(p.hash, []) if k == p.folder.key] if p.hash_known else []
                if not found:
                    lost.append(f"{p.label()} ({p.note}): no record with its content in {p.folder.key}")
                    continue
                item = found[0][1]
                if p.created and item.get("created_at") != p.created:
                    wrong_created.append(f"{p.label()} ({p.note}): created_at {item.get('created_at')}, "
                                         f"was {p.created}")
            else:
                item = held.get(p.folder.key, {}).get(p.id)
                if item is None:
                    line = f"{p.label()}{' (' + p.note + ')' if p.note else ''}: no record with this id in the list"
                    lost.append(line)
                    missing_by_id.append((line, p))
                    continue
                if p.hash_known and item.get("file_hash") != p.hash:
                    lost.append(f"{p.label()}: the record holds {item.get('file_hash')}, the file is {p.hash}")
            expected_fav = p.fav ^ (p.toggles % 2 == 1)
            if p.fav_known and bool(item.get("is_favorite")) != expected_fav:
                wrong_fav.append(f"{p.label()}{' (' + p.note + ')' if p.note else ''}: is_favorite "
                                 f"{item.get('is_favorite')}, the clients left {expected_fav}")
            if p.rating_known and item.get("rating") != p.rating:
                wrong_rating.append(f"{p.label()}{' (' + p.note + ')' if p.note else ''}: rating "
                                    f"{item.get('rating')}, the clients left {p.rating}")
    # A record the list leaves out may still be there, hidden: say which.
    for n, (line, p) in enumerate(list(missing_by_id)):
        if n >= 10:
            break
        r = client.get(f"/api/images/{p.id}", params={"directory_id": p.folder.id, "library_id": run.library_id})
        detail = body_of(r) if r.status_code == 200 else None
        if isinstance(detail, dict) and detail.get("file_hash") == p.hash:
            lost[lost.index(line)] = (f"{line}: the record is there, the list leaves it out "
                                      f"(file_status {detail.get('file_status')})")
    kept_count = sum(1 for f in folders.values() for p in f.pictures if p.state in ("live", "moved", "somewhere"))
    report.check(f"every record the clients did not remove is there with its id ({kept_count} records)", not lost,
                 lost)
    report.check("every favourite mark is as the clients left it", not wrong_fav, wrong_fav)
    report.check("every rating is as the clients left it", not wrong_rating, wrong_rating)
    report.check("a moved image keeps its record (created_at)", not wrong_created, wrong_created)
    report.check("nothing the clients removed came back", not back_again, back_again)

    twice = [f"{h}: {holders_text(holders)}"
             for h, holders in by_hash.items() if len(holders) > 1]
    report.check("no file is recorded twice", not twice, twice)

    # Records of content no client accounts for in that directory: a second import, a file
    # picked up from a dumpster.
    strays = []
    unsure = {p.hash for g in folders.values() for p in g.pictures if p.state in ("uncertain", "somewhere")}
    # An adjustment that was not answered may or may not have changed the file: its record may
    # hold either content.
    rewritten = {(p.folder.key, p.id) for g in folders.values() for p in g.pictures if not p.hash_known}
    for key, items in held.items():
        if key == "kid4":
            continue
        expected = {p.hash for g in folders.values() for p in g.pictures
                    if p.folder is folders[key] and p.state in ("live", "moved")}
        for i in items.values():
            if i["file_hash"] not in expected and i["file_hash"] not in unsure and (key, i["id"]) not in rewritten:
                strays.append(f"{key} #{i['id']} {i.get('original_filename')} ({i.get('file_path')}): "
                              f"no client put it there")
    report.check("every directory holds only the records the clients account for", not strays, strays)

    cards = []
    for d in run.directories():
        key = next((k for k, f in folders.items() if f.id == d["id"]), None)
        # Deleting images leaves the cached counts of their directory as they stand until it is
        # counted again, so the folder the deleter works in is not held to them.
        if key is None or key not in held or key == "gamma":
            continue
        favourites = sum(1 for i in held[key].values() if i.get("is_favorite"))
        if d.get("image_count") != len(held[key]):
            cards.append(f"{key}: image_count {d.get('image_count')}, the list holds {len(held[key])}")
        if d.get("favorited_count") != favourites:
            cards.append(f"{key}: favorited_count {d.get('favorited_count')}, the list holds {favourites}")
    report.check("each directory card counts the images and favourites its directory holds", not cards, cards)


def arrival_checks(run, held):
    """The files copied in while the clients worked: each one image of its own, recorded as the
    file is now (its size and content hash), with a thumbnail, and no scan of its folder was
    needed. Found, they join what the clients account for."""
    report = run.report
    wrong, seen = [], {}
    for a in run.arrivals:
        key = a.folder.key
        records = [i for i in held.get(key, {}).values() if i.get("file_path") == str(a.path)]
        if len(records) != 1:
            wrong.append(f"{a.path}: {len(records)} records in {key}")
            continue
        item = records[0]
        expected = content_hash(a.data)
        if item.get("file_hash") != expected or item.get("file_size") != len(a.data):
            wrong.append(f"{a.path}: recorded with {item.get('file_size')} bytes and hash {item.get('file_hash')}, "
                         f"the file has {len(a.data)} bytes and hash {expected}")
        others = [f"{k} #{i['id']} {i.get('file_path')}" for k, items in held.items() for i in items.values()
                  if i.get("file_hash") == item.get("file_hash") and i is not item]
        if others or (key, item["id"]) in seen:
            wrong.append(f"{a.path}: its image #{item['id']} is also {', '.join(others) or seen[(key, item['id'])]}")
        seen[(key, item["id"])] = str(a.path)

        def thumbnail():
            r = run.client.get(f"/api/images/{item['id']}/thumbnail",
                               params={"directory_id": a.folder.id, "library_id": run.library_id})
            if r.status_code != 200:
                return None
            try:
                return Image.open(io.BytesIO(r.content)).size
            except OSError:
                return None
        size = run.wait(30, thumbnail)
        if not size:
            wrong.append(f"{a.path}: no thumbnail of image #{item['id']} within 30 s")
        a.folder.pictures.append(Picture(a.folder, item))
    report.check(f"files copied in slowly and at once are each one image of their own, whole, with a thumbnail "
                 f"({len(run.arrivals)} files)", not wrong and not run.findings["arrival"],
                 run.findings["arrival"] + wrong)
    folders = list({a.folder.key: a.folder for a in run.arrivals}.values())
    scans = run.scans_of(folders)
    report.check("the files copied in needed no scan of their folders", scans == run.scans_before,
                 [f"{scans - run.scans_before} scans of {', '.join(f.key for f in folders)} were queued"])


def traffic_checks(run, stuck):
    """What each kind of client was told."""
    report, traffic, f = run.report, run.traffic, run.findings
    report.check("every list answer of 200 covers every visible directory", not f["list_short"],
                 f["list_short"] + log_hints(run))
    report.check("every list total matches the records the clients left", not f["list_off"], f["list_off"])
    report.check("every list page is in its sort's order", not f["list_order"], f["list_order"])
    report.check("favourite toggles are answered with the new mark", not f["toggle"], f["toggle"])
    report.check("ratings and favourite marks set by their owners are answered", not f["set"], f["set"])
    report.check("adjustments are applied", not f["adjust"], f["adjust"])
    report.check("deletes are answered", not f["delete"], f["delete"])
    report.check("curation discards and their undo are answered", not f["curation"], f["curation"])
    report.check("batch moves between watched folders move every image", not f["move"], f["move"])
    report.check("prune moves every non-favourite", not f["prune"], f["prune"])
    report.check("directory removals and the clients run to their end", not f["directories"] and not stuck,
                 f["directories"] + [f"client {name} never finished" for name in stuck])
    if "drive" in run.ledger.folders:
        report.check("a list answer while a drive is unplugged counts its records or names it", not f["list_silent"],
                     f["list_silent"])
        report.check("repair with the drive unplugged removes nothing", not f["repair"] and not f["drive"],
                     f["repair"] + f["drive"])
    with traffic.lock:
        unanswered, errors, busy = list(traffic.unanswered), list(traffic.server_errors), list(traffic.list_busy)
        answers = traffic.list_answers
    kinds = {}
    for line in unanswered:
        kind = line[line.index("(") + 1:line.index(")")]
        kinds[kind] = kinds.get(kind, 0) + 1
    summary = ", ".join(f"{kind} {n}" for kind, n in sorted(kinds.items(), key=lambda kv: -kv[1]))
    report.check(f"every request is answered within {REQUEST_BOUND:.0f} s ({traffic.sent} requests)",
                 not unanswered, [f"{len(unanswered)} without an answer: {summary}"] + unanswered)
    report.check("no answer is a server error", not errors, errors)
    report.check("the list answers 200 (a clear 503 at most now and then)", answers > 0 and len(busy) * 10 <= answers,
                 [f"{len(busy)} of {answers} list answers were 503: {busy[0] if busy else ''}"])
    log = run.server.log_text()
    sanitizer = [line for line in log.splitlines() if "AddressSanitizer" in line or "runtime error:" in line]
    report.check("the server is still running, with no sanitizer report", run.server.running() and not sanitizer,
                 sanitizer or [f"exited with {run.server.proc.poll()}"])


def holders_text(holders):
    return ", ".join(f"{key} #{item['id']} {item.get('original_filename')}" for key, item in holders)


def log_hints(run):
    log = run.server.log_text()
    hints = []
    seen = set()
    for needle in ("[Images] Error querying directory", "Connection pool error"):
        lines = [line for line in log.splitlines() if needle in line and line not in seen]
        seen.update(lines)
        if lines:
            hints.append(f"server log: {len(lines)} lines like: {lines[0].strip()[:200]}")
    return hints


# ---------------------------------------------------------------------------------------------
# Cases of their own: a server each, beside the main run


class Paging:
    """Clients paging the whole library until told to stop: every answer is kept for the checks."""

    def __init__(self, client, traffic, clients=3, per_page=50):
        self.client, self.traffic, self.per_page = client, traffic, per_page
        self.stop = threading.Event()
        self.totals = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._page, args=(seed,), daemon=True) for seed in range(clients)]
        for t in self.threads:
            t.start()

    def _page(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            page = 1
            while not self.stop.is_set():
                r = self.traffic.call(self.client, "list", "GET", "/api/images",
                                      params={"page": page, "per_page": self.per_page,
                                              "sort": rng.choice(["newest", "oldest", "filename_asc"])})
                answer = body_of(r) if r is not None else None
                if r is None or r.status_code != 200 or not isinstance(answer, dict):
                    break
                with self.lock:
                    self.totals.append(answer.get("total"))
                if page >= answer.get("total_pages", 0):
                    break
                page += 1

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=REQUEST_BOUND + 10)
        return [t.name for t in self.threads if t.is_alive()]


class ServerOnDisk(Server):
    """The test server with its data folder on a disk the caller mounted, and its log beside it on
    the work folder's own disk, so that a full data folder never stops the log being drained."""

    def __init__(self, binary, work, data):
        self.log_path = work / "server.log"
        self.data = data
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", MIRROWDALE_TEST_WATCH_POLL_MS=str(PARENT_POLL_MS))
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "--data", str(self.data), "--port", "0"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env, start_new_session=True)
        self.port = self._read_port(deadline=time.monotonic() + 60)
        threading.Thread(target=self._drain, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.port}"


def fill_disk(path):
    """Writes `path` until the file system it lies on has no byte left."""
    block = b"x" * 65536
    with open(path, "wb", buffering=0) as out:
        size = len(block)
        while size > 0:
            try:
                out.write(block[:size])
            except OSError:
                size //= 2


def server_errors_of(traffic):
    with traffic.lock:
        return list(traffic.unanswered) + list(traffic.server_errors)


def waiting_card(client, directory_id):
    r = client.get("/api/directories")
    if r.status_code != 200:
        return None
    return next((d for d in r.json()["directories"] if d["id"] == directory_id), None)


def case_data_folder_full(binary, work, report):
    """The data folder on a small disk of its own that is full while pictures arrive in a watched
    folder and clients page the library: nothing is imported meanwhile, each picture is listed on
    its directory's card as waiting, and once space is freed all come in without a rescan."""
    home, inbox, staging = work / "full-server", work / "full-inbox", work / "full-staging"
    base = home / "data"
    base.mkdir(parents=True)
    if not run_quiet("mount", "-t", "tmpfs", "-o", "size=48m", "mirrowdale-full", str(base)):
        print("skip - the full data folder's case: mounting a tmpfs was refused")
        return
    server = None
    try:
        painter = Painter()
        painter.paint(inbox, "first", 10)
        painter.paint(staging, "late", 100)
        server = ServerOnDisk(binary, home, base)
        client = new_client(server.url)
        run_wait(30, lambda: healthy(client))
        r = client.post("/api/directories", json={"path": str(inbox), "name": "inbox", "auto_tag": False})
        r.raise_for_status()
        directory_id = r.json()["id"]

        def listed():
            r = client.get("/api/images", params={"directory_id": directory_id, "per_page": 1})
            return r.json()["total"] if r.status_code == 200 else None
        ok = run_wait(120, lambda: listed() == 10)
        report.check("full data folder: the first pictures are imported", ok, [f"{listed()} listed"])
        if not ok:
            return
        traffic = Traffic()
        paging = Paging(new_client(server.url), traffic)
        fill_disk(base / "filler")
        late = sorted(staging.iterdir())
        for f in late:
            os.rename(f, inbox / f.name)
        card = run_wait(120, lambda: (lambda c: c if c and c.get("waiting_count") == len(late) else None)(
            waiting_card(client, directory_id)))
        last = waiting_card(client, directory_id) or {}
        # Those the directory's database took before its own disk space ran out are recorded, and
        # wait for their completion: either way, each one is on the card.
        report.check(f"full data folder: the {len(late)} pictures that arrive are listed on the card as waiting",
                     bool(card),
                     [f"waiting_count {last.get('waiting_count')}, {listed()} listed",
                      str((last.get("waiting_files") or [{}])[0])])
        (base / "filler").unlink()
        done = run_wait(180, lambda: listed() == 10 + len(late) and
                        (waiting_card(client, directory_id) or {}).get("waiting_count") == 0)
        last = waiting_card(client, directory_id) or {}
        report.check("full data folder: once space is freed every picture comes in, without a rescan", done,
                     [f"{listed()} listed of {10 + len(late)}, waiting_count {last.get('waiting_count')}"])
        stuck = paging.finish()
        errors = server_errors_of(traffic)
        report.check("full data folder: every list answer is given, none a server error, the server runs",
                     not errors and not stuck and server.running(),
                     errors + [f"a pager never finished: {name}" for name in stuck])
    finally:
        if server is not None:
            server.stop()
        if not run_quiet("umount", str(base)):
            run_quiet("umount", "-l", str(base))


def case_drive_returned(binary, work, report):
    """A watched folder below a drive's mount point, the drive pulled while a file on it is held
    open and mounted again with its files (so under another device number), while clients page the
    library: no record is lost, every image keeps its id, and the folder is watched again."""
    stick, copies, home = work / "stick", work / "stick-copies", work / "stick-server"
    stick.mkdir()
    home.mkdir()
    if not run_quiet("mount", "-t", "tmpfs", "-o", "size=32m", "mirrowdale-stick", str(stick)):
        print("skip - the returned drive's case: mounting a tmpfs was refused")
        return
    server, held, mounted = None, None, True
    try:
        painter = Painter()
        painter.paint(copies, "stick", 60)
        folder = stick / "m"
        folder.mkdir()
        for f in copies.iterdir():
            (folder / f.name).write_bytes(f.read_bytes())
        server = Server(binary, home)
        client = new_client(server.url)
        run_wait(30, lambda: healthy(client))
        r = client.post("/api/directories", json={"path": str(folder), "name": "stick", "auto_tag": False})
        r.raise_for_status()
        directory_id = r.json()["id"]

        def images():
            r = client.get("/api/images", params={"directory_id": directory_id, "per_page": 400, "sort": "oldest"})
            return {i["id"]: i for i in r.json()["images"]} if r.status_code == 200 else None
        ok = run_wait(120, lambda: len(images() or {}) == 60)
        report.check("returned drive: the drive's pictures are imported", ok, [f"{len(images() or {})} listed"])
        if not ok:
            return
        before = set(images())
        traffic = Traffic()
        paging = Paging(new_client(server.url), traffic)
        held = open(next(folder.iterdir()), "rb")
        mounted = not run_quiet("umount", "-l", str(stick))
        # While it is away, a look at the folder finds nothing: the records stay.
        r = client.post(f"/api/directories/{directory_id}/scan", json={})
        kept = run_wait(60, lambda: len(images() or {}) == 60 and r.status_code == 200)
        run_quiet("mount", "-t", "tmpfs", "-o", "size=32m", "mirrowdale-stick", str(stick))
        mounted = True
        (stick / "m.part").mkdir()
        for f in copies.iterdir():
            (stick / "m.part" / f.name).write_bytes(f.read_bytes())
        os.rename(stick / "m.part", folder)
        held.close()
        held = None
        back = run_wait(120, lambda: (lambda now: now is not None and set(now) == before and
                                      all(i.get("file_status") == "available" for i in now.values()))(images()))
        now = images() or {}
        report.check("returned drive: back under another device number, every record is there with its id",
                     bool(back), [f"ids lost: {sorted(before - set(now))[:10]}",
                                  f"not available: {sum(1 for i in now.values() if i.get('file_status') != 'available')}",
                                  f"the records were kept while it was away: {bool(kept)}"])
        painter.paint(stick / "new-part", "stick_new", 1)
        new = next((stick / "new-part").iterdir())
        os.rename(new, folder / new.name)
        came = run_wait(120, lambda: len(images() or {}) == 61)
        report.check("returned drive: a picture copied onto it afterwards is imported (watched again)", bool(came),
                     [f"{len(images() or {})} listed"])
        stuck = paging.finish()
        errors = server_errors_of(traffic)
        short = [t for t in paging.totals if isinstance(t, int) and t < 60]
        report.check("returned drive: the library is paged throughout with no server error and no record dropped",
                     not errors and not stuck and not short and server.running(),
                     errors + ([f"a list total of {short[0]} while 60 were recorded"] if short else []) +
                     [f"a pager never finished: {name}" for name in stuck])
    finally:
        if held is not None:
            held.close()
        if server is not None:
            server.stop()
        if mounted and not run_quiet("umount", str(stick)):
            run_quiet("umount", "-l", str(stick))


def run_wait(seconds, probe, every=0.5):
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = probe()
        except httpx.HTTPError:
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(every)


def healthy(client):
    return client.get("/health").status_code == 200


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--artifacts")
    args = parser.parse_args()
    work = Path(args.work)
    run = Run(args.server, work)
    report = run.report
    try:
        run.make_library()
        if not run.drive_mounted:
            print("skip - the drive's part: mounting a tmpfs was refused (the suite needs root for it)")
        run.start()
        run.add_directories()
        imported = run.wait(240, run.imported, every=1)
        report.check("the library is imported", imported,
                     [f"{k}: planned {f.planned}" for k, f in run.ledger.folders.items()] if not imported else ())
        if not imported:
            return 1
        count, distinct, marked, marks = run.prepare_marks()
        report.check(f"{count} pictures of distinct content in {len(run.ledger.folders) - 1} directories, "
                     f"{marked} favourites", distinct == count and count > 0, [f"{distinct} distinct of {count}"])
        run.scans_before = run.scans_of(list({a.folder.key: a.folder for a in run.arrivals}.values()))
        stuck, kept = run.load()
        final_checks(run, stuck, kept)
    except Exception as e:
        report.check("the run completes", False, [f"{type(e).__name__}: {e}"])
    finally:
        if run.server is not None:
            failed = report.failed > 0
            run.server.stop()
            if failed:
                print("--- server log (its last warnings and errors)")
                lines = [line for line in run.server.log_text().splitlines() if "[WARN]" in line or "[ERROR]" in line]
                for line in lines[-12:]:
                    print(f"    {line[:240]}")
        run.unmount_all()
    for case in (case_data_folder_full, case_drive_returned):
        try:
            case(args.server, work, report)
        except Exception as e:
            report.check(f"{case.__name__} completes", False, [f"{type(e).__name__}: {e}"])
    summary = f"34-concurrency: {report.passed} passed, {report.failed} failed"
    if args.artifacts:
        try:
            os.makedirs(args.artifacts, exist_ok=True)
            full = Path(args.artifacts) / "concurrency-report.txt"
            full.write_text("\n".join(report.full + [summary]) + "\n")
            if report.failed:
                print(f"  every detail: {full}")
        except OSError:
            pass
    print(summary)
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
