"""The always-on decision log: what each host call removed and why, in rows.

    log = DecisionLog("/data/decisions.sqlite")          # or "postgresql://..."
    ...
    out = log.call(recognizer, im, dev_id, out_result_dict, mode)   # instead of main()
    ...
    log.close()

The host's thread only reads the document, takes the module's thresholds and clock, makes
the call, and hands a tuple to a bounded queue; a small picture per region is made there
too, straight from the frame (never a copy of the whole frame). Everything else (interning,
packing, inserting, JPEG encoding, retention) runs on two background threads. When they fall
behind or the database fails, rows are dropped and counted (in the log's ``drops`` table
and in ``DecisionLog.dropped``); nothing blocks or raises into the host's call.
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

from ..decisions import KEPT, REMOVED_MOTION, Watch
from .store import LogError, Store, describe, key_text, open_store, pack_boxes, pack_hash

logger = logging.getLogger("recognition_mode_tools.decision_log")

# Drop causes, as stored in the drops table and shown by --summary.
WRITER_BEHIND = "writer behind (queue full)"
THUMBS_BEHIND = "thumbnails behind (queue full)"
CALL_RAISED = "the host's call raised"
UNREADABLE = "call not readable"
CLOSED = "log closed"
CLOSE_TIMEOUT = "not written by close()"

THUMB_SIDE = 96  # longest side of a thumbnail, pixels
JPEG_QUALITY = 80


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


def _small(crop: Any) -> Any:
    """A thumbnail-sized copy of a crop view. Nearest neighbour reads one source pixel per
    output pixel: about 10 us for a 430x236 crop of a 1080p frame, where bilinear took 26."""
    import cv2

    h, w = crop.shape[:2]
    if not h or not w:
        return None
    scale = THUMB_SIDE / float(max(h, w))
    if scale >= 1.0:
        return crop.copy()
    return cv2.resize(crop, (max(1, int(w * scale)), max(1, int(h * scale))), interpolation=cv2.INTER_NEAREST)


def _rect(roi: Any, boxes: Any) -> Optional[Tuple[int, int, int, int]]:
    """The crop of a region: its outline's bounding rectangle, else its boxes' with a margin."""
    try:
        if roi is not None and len(roi) >= 2:
            xs = [p[0] for p in roi]
            ys = [p[1] for p in roi]
            return int(min(xs)), int(min(ys)), int(max(xs)), int(max(ys))
        if boxes:
            flat = [int(v) for b in boxes for v in b]
            xs, ys = flat[0::2], flat[1::2]
            return max(0, min(xs) - 16), max(0, min(ys) - 16), max(xs) + 16, max(ys) + 16
    except (TypeError, ValueError, IndexError):
        pass
    return None


def _small_int(value: Any) -> Optional[int]:
    return value if type(value) is int and 0 <= value <= 32767 else None


class DecisionLog:
    """Logs every decision of the host's ``RecognitionMode`` calls made through ``call``.

    target: a file path or sqlite:/// URL (one SQLite file, shared by several processes) or
    a postgresql:// URL. thumbnails: a small JPEG of the region for every removed alarm
    (with the previous visit's for a motion removal) and for kept alarms at most one per
    region per ``kept_every`` seconds. hashes: also keep each motion visit's hash (50 bytes),
    so a replay can re-decide other analysed frame rates (--every). keep_days, max_bytes:
    retention, enforced by the writer (oldest calls, their rows and thumbnails first).
    queue_calls: calls the writer may fall behind by before rows are dropped.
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
        queue_thumbs: int = 256,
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
        self._drops: Dict[str, List[int]] = {}  # cause -> [calls, rows], not yet written
        self.dropped: Dict[str, List[int]] = {}  # cause -> [calls, rows], since opening
        self._runs: "weakref.WeakKeyDictionary[Any, int]" = weakref.WeakKeyDictionary()
        self._run_ids: Dict[int, int] = {}
        self._run_info: Dict[int, Tuple[str, str]] = {}
        self._frames: Dict[Tuple[int, type, Any], "itertools.count[int]"] = {}
        self._modules: Dict[type, Any] = {}
        self._typed: Dict[tuple, int] = {}  # the writer's: interned ids by typed value
        self._previous: Dict[tuple, Any] = {}  # (run, camera, behaviour, region) -> last small picture
        self._kept_shot: Dict[tuple, float] = {}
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
        if not self._closed:
            try:
                head = self._head(recognizer, dev_id, mode)
                watch = Watch(recognizer, out_result_dict, mode, hashes=self.hashes)
            except Exception as exc:
                self._lost(UNREADABLE, 0, exc)
        else:
            self._drop(CLOSED, 1, 0)
        if watch is None:
            return recognizer.main(im, dev_id, out_result_dict, mode)
        try:
            out = watch.main(im, dev_id)
        except BaseException:
            self._drop(CALL_RAISED, 1, len(watch.visits))
            raise
        try:
            decisions = watch.read(out)
            shots = self._shots(head, watch, decisions, im) if self.thumbnails else None
        except Exception as exc:
            self._lost(UNREADABLE, len(watch.visits), exc)
            return out
        try:
            self._queue.put_nowait((head, decisions, shots))
        except queue.Full:
            self._drop(WRITER_BEHIND, 1, len(decisions))
            self._warn(WRITER_BEHIND, "decision log: the writer is behind; rows dropped (counted in the log)")
        return out

    def _lost(self, cause: str, rows: int, exc: BaseException) -> None:
        self._drop(cause, 1, rows)
        self._warn(cause, "decision log: a call could not be read and is not logged: %r", exc)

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
            settings = (mod.move_thr, mod.iou_thr, mod.pix_thr, getattr(mod, "still_tol", 1))
        else:
            settings = (None, None, None, None)
        return (run, dev_id, next(counter), now, time.time(), mode, settings)

    def _shots(self, head: tuple, watch: Any, decisions: list, im: Any) -> Optional[list]:
        """Small pictures to keep: (seq, prev, picture) for removed alarms and the kept ones due."""
        shape = getattr(im, "shape", None)
        if shape is None or len(shape) != 3 or shape[2] != 3 or str(getattr(im, "dtype", "")) != "uint8":
            return None
        run, dev_id, wall = head[0], head[1], head[4]
        motion = watch.motion
        out = []
        for seq, d in enumerate(decisions):
            code = d.code
            place = (run, type(dev_id), dev_id, type(d.behavior), d.behavior, type(d.name), d.name)
            if not code:
                # No alarm, no picture (they are the costly part): a removal after it has no pair.
                if motion:
                    self._previous.pop(place, None)
                continue
            want = code >= REMOVED_MOTION or (
                code == KEPT and wall - self._kept_shot.get(place, -1e18) >= self.kept_every
            )
            pic = None
            if want or motion:
                region = watch.visits[seq][2]  # the region result as given
                rect = _rect(region.get("roi"), d.boxes)
                if rect is not None:
                    left, top, right, bottom = rect
                    pic = _small(im[top:bottom, left:right])
            if want and pic is not None:
                out.append((seq, 0, pic))
                if code == KEPT:
                    self._kept_shot[place] = wall
                elif code == REMOVED_MOTION:
                    prev = self._previous.get(place)
                    if prev is not None:
                        out.append((seq, 1, prev))
            if motion:
                self._previous[place] = pic
        return out

    def _drop(self, cause: str, calls: int, rows: int) -> None:
        with self._lock:
            for book in (self._drops, self.dropped):
                c = book.setdefault(cause, [0, 0])
                c[0] += calls
                c[1] += rows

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
                item = self._queue.get(timeout=0.5)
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
            self._write(batch)
            if stopping:
                self._finish()
                return
            if time.monotonic() >= next_retention:
                next_retention = time.monotonic() + self.retention_every
                self._retain()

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
        lost = (len(batch), sum(len(v) for _, v, _ in batch))
        if not self._usable():
            self._drop(self._cause, *lost)
            return
        store = self._store
        assert store is not None
        try:
            with store.transaction():
                shots = self._insert(store, batch, thumbs)
                self._insert_drops(store)
        except Exception as exc:
            store.forget_ids()
            self._typed.clear()
            self._failed(exc, lost)
            return
        self.written_calls += lost[0]
        self.written_rows += lost[1]
        for shot in shots:
            try:
                self._thumbs.put_nowait(shot)
            except queue.Full:
                self._drop(THUMBS_BEHIND, 0, 1)  # rows here: thumbnails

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
        ids = store.call_ids(len(batch)) if batch else []
        for n, (call_id, (head, visits, pictures)) in enumerate(zip(ids, batch)):
            if n % 8 == 7:
                # Let the host's threads have the interpreter: they never wait long for it.
                time.sleep(0)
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
                        ("move_thr", "iou_thr", "pix_thr", "still_tol"),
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
            for seq, prev, picture in pictures or ():
                shots.append((call_id, seq, prev, picture))
        store.executemany(
            "INSERT INTO calls (id, run, camera, frame, time, wall, mode, setting) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            calls,
        )
        store.executemany(
            "INSERT INTO visits (call, seq, place, entry, nboxes, boxes, code, distance, still, hash) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            rows,
        )
        store.executemany(
            "INSERT INTO thumbs (call, seq, prev, jpeg) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING", thumbs
        )
        return shots

    def _run_id(self, store: Store, run: int) -> int:
        found = self._run_ids.get(run)
        if found is None:
            recognizer, module = self._run_info.get(run, ("", ""))
            found = store.insert_id(
                "INSERT INTO runs (started, host, pid, recognizer, module, hashes) VALUES (?, ?, ?, ?, ?, ?)",
                (time.time(), socket.gethostname(), os.getpid(), recognizer, module, int(self.hashes)),
            )
            self._run_ids[run] = found
        return found

    def _insert_drops(self, store: Store) -> None:
        with self._lock:
            pending, self._drops = self._drops, {}
        try:
            store.executemany(
                "INSERT INTO drops (wall, run, cause, calls, rows) VALUES (?, ?, ?, ?, ?)",
                [(time.time(), None, cause, c, r) for cause, (c, r) in pending.items()],
            )
        except BaseException:
            with self._lock:  # written with the next batch instead
                for cause, (c, r) in pending.items():
                    book = self._drops.setdefault(cause, [0, 0])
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

    # ------------------------------------------------------------ the thumbnail thread

    def _encode_loop(self) -> None:
        import cv2

        params = [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY]
        while True:
            item = self._thumbs.get()
            if item is None:
                return
            call_id, seq, prev, picture = item
            try:
                ok, buf = cv2.imencode(".jpg", picture, params)
            except Exception as exc:
                self._warn("jpeg", "decision log: a thumbnail could not be encoded: %r", exc)
                continue
            if ok:
                self._encoded.append((call_id, seq, prev, buf.tobytes()))
