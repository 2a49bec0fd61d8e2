"""The always-on decision log: what each host call removed and why, in rows.

    log = DecisionLog("/data/decisions.sqlite")          # or "postgresql://..."
    ...
    out = log.call(recognizer, im, dev_id, out_result_dict, mode)   # instead of main()
    ...
    log.close()

The host's thread only reads the document, takes the module's thresholds and clock, makes
the call, and hands a tuple to a bounded queue; for the regions whose picture may be kept it
also copies every few rows of the crop (never the whole frame). Everything else (interning,
packing, inserting, shrinking and comparing pictures, JPEG encoding, retention) runs on two
background threads, one at work at a time, which hand the interpreter back after every short
stretch of work. When they fall behind or the database fails, rows are dropped and counted
(in the log's ``drops`` table and in ``DecisionLog.dropped``); nothing blocks or raises into
the host's call.
"""

from __future__ import annotations

import atexit
import collections
import itertools
import logging
import os
import queue
import socket
import sys
import threading
import time
import weakref
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ..decisions import KEPT, REMOVED_MOTION, Watch, outline_rectangle
from ..stage_module import THRESHOLDS, module_thresholds
from .store import LogError, Store, describe, key_text, open_store, pack_boxes, pack_hash

logger = logging.getLogger("recognition_mode_tools.decision_log")

# Drop causes, as stored in the drops table and shown by --summary.
WRITER_BEHIND = "writer behind (queue full)"
THUMBS_BEHIND = "thumbnails behind (queue full)"
CALL_RAISED = "the host's call raised"
UNREADABLE = "call not readable"
CLOSED = "log closed"
CLOSE_TIMEOUT = "not written by close()"

THUMB_SIDE = 96  # longest side of a thumbnail at most, pixels (every step-th pixel of the crop)
JPEG_QUALITY = 80
# A region picture is "not changed" since the one last stored for its region when no square
# of SAME_BLOCK x SAME_BLOCK thumbnail pixels (about 20 x 20 of a 430-pixel crop), wherever it
# lies, differs by more than SAME_LEVEL on average in any channel: camera noise stays well
# below it, a walker standing out by 40 and covering a third of one square is above it.
SAME_BLOCK = 4
SAME_LEVEL = 12
PICTURES_IN_FLIGHT = 64 << 20  # bytes of region pictures queued for the background threads
WORK_STRETCH = 200e-6  # a background thread's longest run with the interpreter, seconds
PAUSE = 50e-6


class _Throttle:
    """logging at most once per kind and minute."""

    def __init__(self, period: float = 60.0):
        self.period = period
        self.last: Dict[str, float] = {}
        self.lock = threading.Lock()

    def __call__(self, kind: str, message: str, *args: Any) -> None:
        now = time.monotonic()
        with self.lock:
            if now - self.last.get(kind, -1e18) < self.period:
                return
            self.last[kind] = now
        logger.warning(message, *args)


def _stage_module(cls: type) -> Any:
    """The stage module of a RecognitionMode (or a subclass from anywhere)."""
    for klass in cls.__mro__:
        mod = sys.modules.get(klass.__module__)
        if mod is not None and hasattr(mod, "move_thr") and hasattr(mod, "get_current_time"):
            return mod
    return None


class _Pacer:
    """Hands the interpreter to other threads after every WORK_STRETCH of work. The short
    releases inside sqlite3 (one per row) and OpenCV calls end before a waiting thread wakes,
    so without a real sleep the same thread takes the interpreter back and the host's thread
    waits up to the switch interval (5 ms) for it. A stretch starts anew after the thread
    waited for work or for the other background thread."""

    def __init__(self) -> None:
        self.since = time.perf_counter()

    def get(self, q: "queue.Queue[Any]", timeout: Optional[float] = None) -> Any:
        """q.get(); a stretch of work starts anew after a wait for it."""
        try:
            return q.get_nowait()
        except queue.Empty:
            item = q.get(timeout=timeout)
            self.since = time.perf_counter()
            return item

    def acquire(self, lock: Any) -> None:
        if not lock.acquire(False):
            lock.acquire()
            self.since = time.perf_counter()

    def __call__(self) -> None:
        if time.perf_counter() - self.since >= WORK_STRETCH:
            time.sleep(PAUSE)
            self.since = time.perf_counter()


def _crop_rows(im: Any, rect: Any) -> Optional[Tuple[bytes, int, int]]:
    """(rows, width, thumbnail width): the thumbnail's rows of the crop, copied whole (BGR
    bytes), and how many of their pixels the thumbnail takes. Copying whole rows of a 1080p
    frame costs a third of picking the thumbnail's pixels out of them (8 against 30 us for a
    430 x 236 crop the call never read); the pixels are picked off the host's thread.

    The copy is made through a memoryview, which keeps the interpreter: numpy's copy and
    OpenCV let it go, and a background thread that takes it keeps the host's thread waiting."""
    left, top, right, bottom = rect
    crop = im[top:bottom, left:right]  # the module's crop: slice rules on both axes
    h, w = crop.shape[:2]
    if not h or not w:
        return None
    step = -(-max(h, w) // THUMB_SIDE)
    rows = crop[::step]
    if rows.strides[1:] == (3, 1):  # packed pixels: one memcpy a row
        rows = rows.reshape(rows.shape[0], w * 3)
    return memoryview(rows).tobytes(), w, -(-w // step)


def _thumbnail(cv2: Any, rows: bytes, width: int, thumb_width: int) -> Any:
    """The thumbnail (BGR) from _crop_rows' copy."""
    picture = np.frombuffer(rows, np.uint8).reshape(-1, width, 3)
    if thumb_width == width:
        return picture
    return cv2.resize(picture, (thumb_width, picture.shape[0]), interpolation=cv2.INTER_NEAREST)


def _picture(recognizer: Any, region: Any, boxes: Any, im: Any) -> Optional[Tuple[bytes, int, int]]:
    """_crop_rows of a region: the module's own crop of its outline, else its boxes with a
    margin; None when there is neither."""
    try:
        outline = region.get("roi")
        rect: Any = outline_rectangle(recognizer, outline) if outline is not None else None
        if not rect:
            rect = _around(boxes) if boxes else None
        return _crop_rows(im, rect) if rect else None
    except Exception:  # an outline or boxes the module could not crop either
        return None


def _around(boxes: Any) -> Optional[Tuple[int, int, int, int]]:
    """For a region without an outline: its boxes' rectangle with a margin."""
    flat = [int(v) for b in boxes for v in b]
    xs, ys = flat[0::2], flat[1::2]
    return max(0, min(xs) - 16), max(0, min(ys) - 16), max(xs) + 16, max(ys) + 16


def _same(cv2: Any, a: Any, b: Any) -> bool:
    """Whether two thumbnails of a region show the same (see SAME_LEVEL)."""
    if a.shape != b.shape:
        return False
    squares = cv2.blur(cv2.absdiff(a, b), (SAME_BLOCK, SAME_BLOCK))
    return cv2.minMaxLoc(squares.reshape(squares.shape[0], -1))[1] <= SAME_LEVEL


def _small_int(value: Any) -> Optional[int]:
    return value if type(value) is int and 0 <= value <= 32767 else None


class DecisionLog:
    """Logs every decision of the host's ``RecognitionMode`` calls made through ``call``.

    target: a file path or sqlite:/// URL (one SQLite file, shared by several processes) or
    a postgresql:// URL. thumbnails: a small JPEG of the region for every removed alarm
    (with the previous visit's for a motion removal) and for kept alarms at most one per
    region per ``kept_every`` seconds; a picture that has not changed since the last one
    stored for its region is not stored again, its thumbnails show that one. hashes: also
    keep each motion visit's hash (50 bytes), so a replay can re-decide other analysed frame
    rates (--every). keep_days, max_bytes: retention, enforced by the writer (oldest calls,
    their rows and thumbnails first). queue_calls: calls the writer may fall behind by
    before rows are dropped; queue_thumbs: thumbnails the encoder may fall behind by (the
    pictures waiting are held to pictures_in_flight bytes first, 64 MB).
    """

    def __init__(
        self,
        target: Any,
        *,
        thumbnails: bool = True,
        hashes: bool = False,
        keep_days: Optional[float] = 30.0,
        max_bytes: Optional[int] = None,
        kept_every: float = 60.0,
        queue_calls: int = 2048,
        queue_thumbs: int = 16384,
        batch_calls: int = 512,
        close_timeout: float = 10.0,
        retention_every: float = 60.0,
    ):
        self.target = os.fspath(target)
        self.thumbnails = bool(thumbnails)
        self.hashes = bool(hashes)
        self.keep_days = keep_days
        self.max_bytes = max_bytes
        self.kept_every = float(kept_every)
        self.batch_calls = max(1, int(batch_calls))
        self.close_timeout = float(close_timeout)
        self.retention_every = float(retention_every)
        self._queue: "queue.Queue[Any]" = queue.Queue(maxsize=max(1, int(queue_calls)))
        self._thumbs: "queue.Queue[Any]" = queue.Queue(maxsize=max(1, int(queue_thumbs)))
        self._encoded: "collections.deque[tuple]" = collections.deque()
        self._warn = _Throttle()
        self._lock = threading.Lock()
        self._drops: Dict[Tuple[str, Optional[int]], List[int]] = {}  # (cause, run) -> [calls, rows], not yet written
        self.dropped: Dict[str, List[int]] = {}  # cause -> [calls, rows], since opening
        self._runs: "weakref.WeakKeyDictionary[Any, int]" = weakref.WeakKeyDictionary()
        self._run_ids: Dict[int, int] = {}
        self._picture_ids: Dict[int, int] = {}  # the writer's: stored picture by the encoder's token
        self._fresh: List[Tuple[Dict[int, int], int]] = []  # ids added in the writer's open transaction
        self._run_info: Dict[int, Tuple[str, str]] = {}
        self._frames: Dict[Tuple[int, type, Any], "itertools.count[int]"] = {}
        self._modules: Dict[type, Any] = {}
        self._typed: Dict[tuple, int] = {}  # the writer's: interned ids by typed value
        self._previous: Dict[tuple, Any] = {}  # (run, camera, behaviour, region) -> its last visit's rows
        self._kept_shot: Dict[tuple, float] = {}
        self._in_flight = 0  # bytes of pictures handed to the background threads
        self.pictures_in_flight = PICTURES_IN_FLIGHT
        self._closed = False
        self.written_calls = 0
        self.written_rows = 0
        # Opened here so a target that is no log (or needs what is not installed) fails at
        # once, before any call; a server that is down only delays the writing.
        self._store: Optional[Store] = None
        try:
            self._store = open_store(self.target, create=True)
        except LogError:
            raise
        except Exception as exc:
            self._warn("database unreachable", "decision log %s: not reachable yet: %s", describe(self.target), exc)
        self._retry_at = 0.0
        self._pace_writer = _Pacer()
        self._statements: Dict[tuple, str] = {}
        # One background thread at work at a time: with the host's thread that makes two, and
        # on two cores neither takes the core from the host's thread.
        self._busy = threading.Lock()
        self._cause = "database unreachable"  # of the last failure: what batches dropped meanwhile count as
        self._writer = threading.Thread(target=self._write_loop, name="decision-log-writer", daemon=True)
        self._writer.start()
        self._encoder = None
        if self.thumbnails:
            self._encoder = threading.Thread(target=self._encode_loop, name="decision-log-thumbnails", daemon=True)
            self._encoder.start()
        atexit.register(self.close)

    # ------------------------------------------------------------ the host's thread

    def call(self, recognizer: Any, im: Any, dev_id: Any, out_result_dict: Any, mode: Any) -> Any:
        """``recognizer.main(im, dev_id, out_result_dict, mode)``, logged. The call is always
        made, and returns, edits and raises what it would without the log."""
        watch = None
        run = None
        if not self._closed:
            try:
                head = self._head(recognizer, dev_id, mode)
                run = head[0]
                watch = Watch(recognizer, out_result_dict, mode, hashes=self.hashes)
            except Exception as exc:
                self._lost(UNREADABLE, 0, exc, run)
        else:
            self._drop(CLOSED, 1, 0)
        if watch is None:
            return recognizer.main(im, dev_id, out_result_dict, mode)
        try:
            out = watch.main(im, dev_id)
        except BaseException:
            self._drop(CALL_RAISED, 1, len(watch.visits), run)
            raise
        try:
            decisions = watch.read(out)
        except Exception as exc:
            self._lost(UNREADABLE, len(watch.visits), exc, run)
            return out
        shots = None
        if self.thumbnails:
            try:
                shots = self._shots(recognizer, head, watch, decisions, im)
            except Exception as exc:  # the rows are logged all the same
                self._warn("pictures", "decision log: no thumbnails for a call: %r", exc)
        # The decisions, not the watch: what waits in the queue should not keep the host's
        # document alive (long-lived objects make the collector run far more often).
        try:
            self._queue.put_nowait((head, decisions, shots))
        except queue.Full:
            self._drop(WRITER_BEHIND, 1, len(decisions), run)
            self._warn(WRITER_BEHIND, "decision log: the writer is behind; rows dropped (counted in the log)")
        else:
            if shots:
                self._add_in_flight(sum(len(shot[2][0]) for shot in shots))
        return out

    def _lost(self, cause: str, rows: int, exc: BaseException, run: Optional[int]) -> None:
        self._drop(cause, 1, rows, run)
        self._warn(cause, "decision log: a call could not be read and is not logged: %r", exc)

    def _add_in_flight(self, nbytes: int) -> None:
        with self._lock:
            self._in_flight += nbytes

    def _head(self, recognizer: Any, dev_id: Any, mode: Any) -> tuple:
        cls = type(recognizer)
        mod = self._modules.get(cls)
        if mod is None:
            mod = self._modules[cls] = _stage_module(cls)
        try:
            run = self._runs[recognizer]
        except KeyError:
            with self._lock:
                run = self._runs.setdefault(recognizer, len(self._run_info))
                if run not in self._run_info:
                    self._run_info[run] = (cls.__module__ + "." + cls.__qualname__, getattr(mod, "__file__", "") or "")
        except TypeError:  # an instance without weak references
            run = 0
            self._run_info.setdefault(0, (cls.__module__ + "." + cls.__qualname__, ""))
        key = (run, type(dev_id), dev_id)
        counter = self._frames.get(key)
        if counter is None:
            counter = self._frames.setdefault(key, itertools.count())
        now = None
        if mod is not None:
            try:
                now = mod.get_current_time()
            except Exception as exc:
                self._warn("clock", "decision log: get_current_time() failed: %r", exc)
            settings = module_thresholds(mod)
        else:
            settings = (None, None, None, None)
        return (run, dev_id, next(counter), now, time.time(), mode, settings)

    def _shots(self, recognizer: Any, head: tuple, watch: Any, decisions: list, im: Any) -> Optional[list]:
        """Region pictures to keep, as (seq, prev, picture, place) (picture: see _crop_rows),
        for removed alarms (a motion removal's previous visit first) and the kept ones due."""
        shape = getattr(im, "shape", None)
        if shape is None or len(shape) != 3 or shape[2] != 3 or str(getattr(im, "dtype", "")) != "uint8":
            return None
        run, dev_id, wall = head[0], head[1], head[4]
        camera = (run, type(dev_id), dev_id)
        motion = watch.motion
        room = self._in_flight < self.pictures_in_flight
        previous, kept_shot = self._previous, self._kept_shot
        out = []
        for seq, d in enumerate(decisions):
            code = d.code
            if not code and not motion:
                continue
            behavior, name = d.behavior, d.name
            place = (camera, type(behavior), behavior, type(name), name)
            if not code:
                # No alarm, no picture (they are the costly part): a removal after it has no pair.
                previous.pop(place, None)
                continue
            want = code >= REMOVED_MOTION or (code == KEPT and wall - kept_shot.get(place, -1e18) >= self.kept_every)
            if not (want or motion):
                continue
            # Motion detection: any alarm's picture may be the previous one of a removal next.
            pic = _picture(recognizer, watch.visits[seq][2], d.boxes, im)
            if want and pic is not None:
                before = previous.get(place) if code == REMOVED_MOTION else None
                if not room:
                    self._drop(THUMBS_BEHIND, 0, 1 + (before is not None), run)  # rows here: thumbnails
                else:
                    if before is not None:
                        out.append((seq, 1, before, place))
                    out.append((seq, 0, pic, place))
                    if code == KEPT:
                        kept_shot[place] = wall
            if motion:
                previous[place] = pic
        return out

    def _drop(self, cause: str, calls: int, rows: int, run: Optional[int] = None) -> None:
        with self._lock:
            for c in (self._drops.setdefault((cause, run), [0, 0]), self.dropped.setdefault(cause, [0, 0])):
                c[0] += calls
                c[1] += rows

    def _lose(self, cause: str, batch: list) -> None:
        """A batch not written: its calls counted by run, its pictures no longer held."""
        per_run: Dict[int, List[int]] = {}
        held = 0
        for head, visits, shots in batch:
            c = per_run.setdefault(head[0], [0, 0])
            c[0] += 1
            c[1] += len(visits)
            held += sum(len(shot[2][0]) for shot in shots or ())
        for run, (calls, rows) in per_run.items():
            self._drop(cause, calls, rows, run)
        self._add_in_flight(-held)

    # ------------------------------------------------------------ closing

    def close(self) -> None:
        """Write what is queued (waiting at most close_timeout seconds), then stop. Calls
        made afterwards still reach the host's instance and are counted as not logged."""
        if self._closed:
            return
        self._closed = True
        atexit.unregister(self.close)
        deadline = time.monotonic() + self.close_timeout
        self._put_stop(self._queue, deadline)
        self._writer.join(max(0.0, deadline - time.monotonic()))
        if self._writer.is_alive():
            self._drop(CLOSE_TIMEOUT, self._queue.qsize(), 0)
            self._warn(CLOSE_TIMEOUT, "decision log: close() gave up waiting for the writer")

    def _put_stop(self, q: "queue.Queue[Any]", deadline: float) -> None:
        while True:
            try:
                q.put(None, timeout=max(0.01, deadline - time.monotonic()))
                return
            except queue.Full:
                if time.monotonic() >= deadline:
                    return

    def __enter__(self) -> "DecisionLog":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # ------------------------------------------------------------ the writer thread

    def _write_loop(self) -> None:
        next_retention = time.monotonic() + min(5.0, self.retention_every)
        stopping = False
        while True:
            batch: list = []
            try:
                item = self._pace_writer.get(self._queue, 0.5)
            except queue.Empty:
                item = False
            if item is None:
                stopping = True
            elif item is not False:
                batch.append(item)
            while len(batch) < self.batch_calls and not stopping:
                try:
                    item = self._queue.get_nowait()
                except queue.Empty:
                    break
                if item is None:
                    stopping = True
                else:
                    batch.append(item)
            if stopping:
                # What is still queued behind the stop mark (a racing call) goes in too.
                while True:
                    try:
                        item = self._queue.get_nowait()
                    except queue.Empty:
                        break
                    if item is not None:
                        batch.append(item)
            self._pace_writer.acquire(self._busy)
            try:
                self._write(batch)
            finally:
                self._busy.release()
            if stopping:
                self._finish()
                return
            if time.monotonic() >= next_retention:
                next_retention = time.monotonic() + self.retention_every
                self._pace_writer.acquire(self._busy)
                try:
                    self._retain()
                finally:
                    self._busy.release()

    def _finish(self) -> None:
        # The thumbnails of the last calls: encoded, then written with the drops left.
        if self._encoder is not None:
            self._put_stop(self._thumbs, time.monotonic() + 1.0)
            self._encoder.join(self.close_timeout / 2)
        self._write([])
        if self._store is not None:
            self._store.close()

    def _usable(self) -> bool:
        """The store, reconnected when it failed and its back-off has passed."""
        if self._store is not None and self._store.conn is not None:
            return True
        if time.monotonic() < self._retry_at:
            return False
        try:
            if self._store is None:
                self._store = open_store(self.target, create=True)
            else:
                self._store.connect()
            return True
        except Exception as exc:
            self._failed(exc, None)
            return False

    def _failed(self, exc: BaseException, lost: Optional[Tuple[int, int]]) -> str:
        cause = self._store.classify(exc) if self._store is not None else "database unreachable"
        self._cause = cause
        if lost is not None:
            self._drop(cause, *lost)
        self._warn(cause, "decision log %s: %s: %s", describe(self.target), cause, exc)
        # Reconnect on the next attempt; wait a little first so a dead server costs nothing.
        if self._store is not None and cause != "database locked":
            self._store.close()
        self._retry_at = time.monotonic() + (0.2 if cause == "database locked" else 1.0)
        return cause

    def _write(self, batch: list) -> None:
        thumbs = []
        while self._encoded:
            thumbs.append(self._encoded.popleft())
        if not batch and not thumbs and not self._drops:
            return
        if not self._usable():
            self._lose(self._cause, batch)
            return
        store = self._store
        assert store is not None
        self._fresh = []
        try:
            with store.transaction():
                shots = self._insert(store, batch, thumbs)
                self._insert_drops(store)
        except Exception as exc:
            store.forget_ids()
            self._typed.clear()
            for ids, key in self._fresh:  # rolled back with the rest
                ids.pop(key, None)
            self._lose(self._failed(exc, None), batch)
            return
        self.written_calls += len(batch)
        self.written_rows += sum(len(v) for _, v, _ in batch)
        for shot in shots:
            try:
                self._thumbs.put_nowait(shot)
            except queue.Full:
                self._drop(THUMBS_BEHIND, 0, 1, shot[-1][0][0])  # rows here: thumbnails
                self._add_in_flight(-len(shot[3][0]))

    def _interned(self, store: Store, key: tuple, table: str, columns: tuple, values: Any) -> int:
        """store.intern, remembered by the values as the host gave them (no JSON per row)."""
        try:
            found = self._typed.get(key)
        except TypeError:  # an unhashable value: only its JSON text names it
            return store.intern(table, columns, tuple(key_text(v) for v in values))
        if found is None:
            found = self._typed[key] = store.intern(table, columns, tuple(key_text(v) for v in values))
        return found

    def _insert(self, store: Store, batch: list, thumbs: list) -> list:
        calls, rows, shots = [], [], []
        pace = self._pace_writer
        ids = store.call_ids(len(batch)) if batch else []
        for call_id, (head, visits, pictures) in zip(ids, batch):
            pace()
            run, dev_id, frame, now, wall, mode, settings = head
            calls.append(
                (
                    call_id,
                    self._run_id(store, run),
                    self._interned(store, ("c", type(dev_id), dev_id), "cameras", ("value",), (dev_id,)),
                    frame,
                    float(now) if type(now) in (int, float) else None,
                    wall,
                    self._interned(store, ("m", type(mode), mode), "modes", ("value",), (mode,)),
                    self._interned(
                        store,
                        ("s",) + tuple((type(v), v) for v in settings),
                        "settings",
                        THRESHOLDS,
                        settings,
                    ),
                )
            )
            for seq, d in enumerate(visits):
                beh, name = d.behavior, d.name
                rows.append(
                    (
                        call_id,
                        seq,
                        self._interned(
                            store,
                            ("p", type(beh), beh, type(name), name),
                            "places",
                            ("behavior", "region"),
                            (beh, name),
                        ),
                        d.k,
                        d.box_count,
                        pack_boxes(d.boxes),
                        d.code,
                        _small_int(d.distance),
                        _small_int(d.still),
                        pack_hash(d.new_hash) if self.hashes else None,
                    )
                )
            for shot in pictures or ():
                shots.append((call_id,) + shot)
        self._insert_rows(store, "calls (id, run, camera, frame, time, wall, mode, setting)", calls)
        self._insert_rows(store, "visits (call, seq, place, entry, nboxes, boxes, code, distance, still, hash)", rows)
        self._insert_thumbs(store, thumbs)
        return shots

    def _insert_rows(self, store: Store, into: str, rows: list, suffix: str = "") -> None:
        """INSERT INTO ``into`` the rows, up to 32 a statement. sqlite3's executemany lets the
        interpreter go for each row, too briefly for a thread waiting for it to get it, and
        each time it costs a hand-over; a statement of many rows lets it go once, for longer."""
        for i in range(0, len(rows), 32):
            chunk = rows[i : i + 32]
            sql = self._statements.get((into, len(chunk), suffix))
            if sql is None:  # at most 32 texts a table, each compiled once
                one = "(%s)" % ", ".join("?" * len(chunk[0]))
                sql = "INSERT INTO %s VALUES %s%s" % (into, ", ".join([one] * len(chunk)), suffix)
                self._statements[into, len(chunk), suffix] = sql
            store.execute(sql, [v for row in chunk for v in row])
            self._pace_writer()

    def _insert_thumbs(self, store: Store, thumbs: list) -> None:
        """Thumbnails as the encoder made them: (call, seq, prev, token, jpeg, retired), where
        token names a picture, the same for every thumbnail showing it, and retired the token
        its region had before (never named again)."""
        if not thumbs:
            return
        ids = self._picture_ids
        newest: Dict[int, int] = {}
        for call_id, _, _, token, _, _ in thumbs:
            newest[token] = call_id  # in call order
        for token, call_id in newest.items():
            found = ids.get(token)
            # Retention may have deleted it meanwhile (with the last call that showed it):
            # then it is stored again.
            if found is not None:
                cur = store.execute("UPDATE pictures SET last_call = ? WHERE id = ?", (call_id, found))
                if cur.rowcount != 1:
                    del ids[token]
            self._pace_writer()
        rows = []
        for call_id, seq, prev, token, jpeg, retired in thumbs:
            found = ids.get(token)
            if found is None:
                found = ids[token] = store.insert_id(
                    "INSERT INTO pictures (last_call, jpeg) VALUES (?, ?)", (newest[token], jpeg)
                )
                self._fresh.append((ids, token))
            rows.append((call_id, seq, prev, b"", found))
            if retired is not None:
                ids.pop(retired, None)
        self._insert_rows(store, "thumbs (call, seq, prev, jpeg, picture)", rows, " ON CONFLICT DO NOTHING")

    def _run_id(self, store: Store, run: int) -> int:
        found = self._run_ids.get(run)
        if found is None:
            recognizer, module = self._run_info.get(run, ("", ""))
            found = store.insert_id(
                "INSERT INTO runs (started, host, pid, recognizer, module, hashes) VALUES (?, ?, ?, ?, ?, ?)",
                (time.time(), socket.gethostname(), os.getpid(), recognizer, module, int(self.hashes)),
            )
            self._run_ids[run] = found
            self._fresh.append((self._run_ids, run))
        return found

    def _insert_drops(self, store: Store) -> None:
        with self._lock:
            pending, self._drops = self._drops, {}
        try:
            store.executemany(
                "INSERT INTO drops (wall, run, cause, calls, rows) VALUES (?, ?, ?, ?, ?)",
                [
                    (time.time(), None if run is None else self._run_id(store, run), cause, c, r)
                    for (cause, run), (c, r) in pending.items()
                ],
            )
        except BaseException:
            with self._lock:  # written with the next batch instead
                for key, (c, r) in pending.items():
                    book = self._drops.setdefault(key, [0, 0])
                    book[0] += c
                    book[1] += r
            raise

    def _retain(self) -> None:
        """Delete the oldest calls (rows and thumbnails with them) past keep_days or max_bytes."""
        if (self.keep_days is None and self.max_bytes is None) or not self._usable():
            return
        store = self._store
        assert store is not None
        try:
            if self.keep_days is not None:
                limit = time.time() - float(self.keep_days) * 86400.0
                rows = store.query("SELECT min(id) FROM calls WHERE wall >= ?", (limit,))
                cutoff = rows[0][0]
                if cutoff is None:
                    cutoff = (store.query("SELECT max(id) FROM calls")[0][0] or 0) + 1
                self._delete_before(store, cutoff)
            if self.max_bytes is not None:
                for _ in range(20):
                    if store.used_bytes() <= self.max_bytes:
                        break
                    lo, hi = store.query("SELECT min(id), max(id) FROM calls")[0]
                    if lo is None:
                        with store.transaction():
                            store.execute("DELETE FROM thumbs")
                            store.execute("DELETE FROM pictures")
                        break
                    # A tenth of what is held at a time, at least one call.
                    self._delete_before(store, lo + max(1, (hi - lo + 1) // 10))
                store.reclaim()
        except Exception as exc:
            self._failed(exc, None)

    @staticmethod
    def _delete_before(store: Store, cutoff: int) -> None:
        with store.transaction():
            for table in ("thumbs", "visits"):
                store.execute("DELETE FROM %s WHERE call < ?" % table, (cutoff,))
            store.execute("DELETE FROM calls WHERE id < ?", (cutoff,))
            # A picture goes with the last call that shows it.
            store.execute("DELETE FROM pictures WHERE last_call < ?", (cutoff,))

    # ------------------------------------------------------------ the thumbnail thread

    def _encode_loop(self) -> None:
        import cv2

        encoder = _Encoder(cv2)
        pace = _Pacer()
        while True:
            item = pace.get(self._thumbs)
            if item is None:
                return
            pace.acquire(self._busy)
            try:
                encoded = encoder.encode(*item)
                if encoded is not None:
                    self._encoded.append(encoded)
            except Exception as exc:
                self._warn("jpeg", "decision log: a thumbnail could not be encoded: %r", exc)
            finally:
                self._busy.release()
                self._add_in_flight(-len(item[3][0]))
            pace()


class _Encoder:
    """The thumbnail thread's pictures: each region's last stored one, and whether a new one
    shows the same (then its thumbnail points at that one)."""

    def __init__(self, cv2: Any) -> None:
        self.cv2 = cv2
        self.params = [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY]
        self.tokens = itertools.count()
        self.stored: Dict[tuple, Tuple[Any, int, bytes]] = {}  # place -> (thumbnail, token, jpeg)
        # place -> the rows last encoded: a motion removal's previous picture is the rows of
        # the visit before, often those of that visit's own removal.
        self.seen: Dict[tuple, bytes] = {}

    def encode(self, call_id: int, seq: int, prev: int, picture: tuple, place: tuple) -> Optional[tuple]:
        """(call, seq, prev, token, jpeg, retired) for the writer (see _insert_thumbs)."""
        last = self.stored.get(place)
        if last is not None and self.seen.get(place) is picture[0]:
            return (call_id, seq, prev, last[1], last[2], None)
        small = _thumbnail(self.cv2, *picture)
        out: tuple
        if last is not None and _same(self.cv2, small, last[0]):
            out = (call_id, seq, prev, last[1], last[2], None)
        else:
            ok, buf = self.cv2.imencode(".jpg", small, self.params)
            if not ok:
                return None
            token = next(self.tokens)
            self.stored[place] = (small, token, buf.tobytes())
            out = (call_id, seq, prev, token, self.stored[place][2], None if last is None else last[1])
        self.seen[place] = picture[0]
        return out
