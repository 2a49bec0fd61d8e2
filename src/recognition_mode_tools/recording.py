"""Recordings of a host's calls: what ``main`` was given, call by call, with the frames.

A recording is a folder:

    recording.json    what made it: the module (file, sha256, version), its thresholds,
                      OpenCV's version, whether it was closed
    calls.jsonl       one JSON object per call, in call order: dev_id, frame (index within
                      that camera), time (what get_current_time gave), mode, result (the
                      recognition result as it came in), image (the frame's file or null)
    frames/CAM/NNNNNN.png
                      the frames, one PNG each: lossless, so every region's hash is the
                      one the live call computed; one file per frame keeps a recording cut
                      short by a crash readable up to its last whole call
"""

from __future__ import annotations

import atexit
import concurrent.futures
import contextlib
import hashlib
import json
import logging
import math
import os
import queue
import re
import sys
import threading
import time
import warnings
from types import ModuleType
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple, Union

from .decisions import is_motion

if TYPE_CHECKING:
    import numpy as np

MAIN = "object_detection.post_processing.recognition_mode.main"
FORMAT = "recognition-mode-recording"
FORMAT_VERSION = 1
META = "recording.json"
CALLS = "calls.jsonl"
FRAMES = "frames"
DIST = "object-detection-recognition-mode"

log = logging.getLogger(__name__)

DevId = Union[str, int]  # a camera id as a recording keeps it
CameraKey = Tuple[str, DevId]  # the id's type name with it: 1 and "1" are two cameras


class RecordingError(ValueError):
    """A document or picture that cannot be recorded, or a recording that cannot be read.
    ``kind`` names what it was (a type, "nan", "key", ...): counts and warnings group by it."""

    def __init__(self, message: str, kind: str = "error") -> None:
        ValueError.__init__(self, message)
        self.kind = kind


class RecordingWarning(UserWarning):
    pass


# ---------------------------------------------------------------- documents as JSON


def _path_text(path: Tuple[Union[str, int], ...]) -> str:
    return "".join("[%s]" % json.dumps(p, ensure_ascii=False) for p in path)


def _type_name(obj: Any) -> str:
    kind = type(obj)
    return kind.__name__ if kind.__module__ == "builtins" else kind.__module__ + "." + kind.__name__


def as_json(value: Any, motion: bool = True, where: str = "result") -> Any:
    """The document as JSON holds it: a copy with numpy integer and float scalars as Python
    numbers and tuples as lists, wherever that changes nothing the module sees. Anything
    else raises RecordingError naming its key path: replayed, it would come back from JSON
    as something else than the live call was given.

    A float's text form is read where the module takes it as a key or a name (float32 0.1
    prints otherwise than the float it converts to), so numpy floats convert only inside a
    region's "boxes" or where their text is unchanged; and in motion detection (``motion``)
    a behaviour's "result" must stay a list, since a removed region is written into it.
    """
    np = sys.modules.get("numpy")

    def refuse(path: Tuple[Union[str, int], ...], obj: Any, why: str, kind: str) -> RecordingError:
        return RecordingError("%s%s is %s, which JSON cannot hold as it is" % (where, _path_text(path), why), kind)

    def walk(obj: Any, path: Tuple[Union[str, int], ...], in_boxes: bool) -> Any:
        kind = type(obj)
        if obj is None or kind is bool or kind is str or kind is int:
            return obj
        if kind is float or (np is not None and isinstance(obj, np.floating)):
            value = float(obj)
            if not math.isfinite(value):
                raise refuse(path, obj, repr(obj), "nan")
            if kind is not float and (value != obj or not (in_boxes or str(value) == str(obj))):
                raise refuse(path, obj, "a %s (%r)" % (_type_name(obj), obj), _type_name(obj))
            return value
        if np is not None and isinstance(obj, np.integer):
            return int(obj)
        if kind is list or kind is tuple:
            if kind is tuple and motion and len(path) == 3 and path[0] == "alarmBehavior" and path[2] == "result":
                raise refuse(path, obj, "a tuple where a removed region is written", "tuple")
            boxes = in_boxes or (path[-1:] == ("boxes",))
            return [walk(item, path + (i,), boxes) for i, item in enumerate(obj)]
        if kind is dict:
            out = {}
            for key, item in obj.items():
                if type(key) is not str:
                    raise RecordingError(
                        "%s%s has the key %r (%s); JSON keys are texts"
                        % (where, _path_text(path), key, _type_name(key)),
                        "key",
                    )
                out[key] = walk(item, path + (key,), in_boxes)
            return out
        raise refuse(path, obj, "a %s (%r)" % (_type_name(obj), obj), _type_name(obj))

    try:
        return walk(value, (), False)
    except RecursionError:
        raise RecordingError("%s is nested too deeply to record" % where, "nesting")


# ---------------------------------------------------------------- the module's identity

_identity_cache: Dict[str, Dict[str, Any]] = {}


def module_identity(mod: ModuleType) -> Dict[str, Any]:
    """{'file', 'sha256', 'version'} of a loaded stage module (version None if unknown)."""
    path = os.path.realpath(getattr(mod, "__file__", "") or "")
    if path in _identity_cache:
        return dict(_identity_cache[path])
    digest = None
    if os.path.isfile(path):
        h = hashlib.sha256()
        with open(path, "rb") as fh:
            for block in iter(lambda: fh.read(1 << 20), b""):
                h.update(block)
        digest = h.hexdigest()
    version = None
    try:
        from importlib import metadata

        dist = metadata.distribution(DIST)
        for f in dist.files or ():
            if os.path.realpath(str(dist.locate_file(f))) == path:
                version = dist.version
                break
    except Exception:  # no metadata: a host tree or a copied build
        pass
    ident = {"file": path, "sha256": digest, "version": version}
    _identity_cache[path] = ident
    return dict(ident)


def thresholds_of(mod: ModuleType) -> Dict[str, Any]:
    names = ("move_thr", "iou_thr", "pix_thr", "still_tol")
    return {name: getattr(mod, name) for name in names if hasattr(mod, name)}


def _opencv_version() -> Optional[str]:
    cv2 = sys.modules.get("cv2")
    return getattr(cv2, "__version__", None)


def write_json_atomic(path: str, obj: Any) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        json.dump(obj, fh, indent=1, ensure_ascii=False, sort_keys=True)
        fh.write("\n")
    os.replace(tmp, path)


# ---------------------------------------------------------------- recorder


def _png_params(cv2: ModuleType) -> List[int]:
    # Level 1 with the Sub filter: about as small as the default, several times faster.
    params = [cv2.IMWRITE_PNG_COMPRESSION, 1]
    if hasattr(cv2, "IMWRITE_PNG_FILTER"):
        params += [cv2.IMWRITE_PNG_FILTER, cv2.IMWRITE_PNG_FILTER_SUB]
    return params


def _camera_folder(index: int, dev_id: DevId) -> str:
    safe = re.sub(r"[^A-Za-z0-9_.-]+", "_", str(dev_id))[:40].strip("._") or "cam"
    return "c%03d_%s" % (index, safe)


def _write_file(path: str, data: bytes) -> None:
    """data as the file at path, whole or not at all: a failed write leaves no file."""
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb") as fh:
            fh.write(data)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise


def _same_picture(a: np.ndarray, b: np.ndarray) -> bool:
    import numpy

    # The first row settles most different pictures without reading the rest.
    return a.shape == b.shape and a.dtype == b.dtype and numpy.array_equal(a[:1], b[:1]) and numpy.array_equal(a, b)


# Why an accepted call did not reach calls.jsonl.
LOST_FRAME = "frame not written"
LOST_LINE = "line not written"


class _Camera:
    """Where a camera's calls go: its frame folder, its next call index, its last picture."""

    __slots__ = ("folder", "calls", "picture", "image", "job")

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.calls = 0
        self.picture: Optional[np.ndarray] = None  # the last picture stored, and its file and write
        self.image: Optional[str] = None
        self.job: Optional[concurrent.futures.Future[None]] = None


class _Read(NamedTuple):
    """A call as read just before ``main``: what its line will say."""

    dev_id: DevId
    mode: str
    time: Union[int, float]
    result: Dict[str, Any]  # converted: JSON holds it as it is
    picture: Optional[np.ndarray]  # a copy
    note: Optional[str]  # why the picture is not stored


class Recorder:
    """Records a host's calls of ``RecognitionMode.main``.

        rec = Recorder("/data/rec-gate")                  # a new or empty folder
        ...
        out = rec.call(recognizer, im, dev_id, out_result_dict, mode)   # instead of main
        ...
        counts = rec.close()

    ``call`` makes the host's call with the host's own objects, whatever happens to the
    recording, and returns or raises what ``main`` does; a call it cannot record is
    counted and logged (once per kind), and an exception of ``main`` is recorded with the
    call. ``record(im, dev_id, out_result_dict, mode)`` just before the host's own call of
    ``main`` records the call alone, and raises RecordingError for one it cannot record.
    Either only reads: the document is turned into its JSON line before ``main`` edits it,
    numpy numbers and tuples converted where that changes nothing the module sees.

    Frames are written by background threads (``background``), so the host waits only
    when the writers fall ``queue_frames`` frames behind; a picture equal to the camera's
    previous one is stored once. A call whose frame or line cannot be written (a full
    disk) is counted as lost and logged, and the recorder goes on with the next. Every
    accepted call is either in calls.jsonl or counted as lost: ``close()`` returns the
    counts and writes them into recording.json.
    """

    def __init__(
        self,
        folder: str,
        background: bool = True,
        queue_frames: int = 8,
        writers: int = 2,
        clock: Optional[Callable[[], float]] = None,
        made_by: Optional[str] = None,
    ) -> None:
        # clock: read instead of the module's get_current_time by a caller that makes up its
        # calls (detect); such a recording names no module, since none decided anything.
        self._clock = clock
        self._made_by = made_by
        self.folder = os.path.abspath(folder)
        if os.path.exists(os.path.join(self.folder, CALLS)) or os.path.exists(os.path.join(self.folder, META)):
            raise RecordingError("%s already holds a recording; record into a new folder" % self.folder)
        os.makedirs(os.path.join(self.folder, FRAMES), exist_ok=True)
        self._fd = os.open(os.path.join(self.folder, CALLS), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_EXCL, 0o644)
        self._size = 0  # of calls.jsonl: a line cut by a failed write is cut off again
        self._cut = False  # ... and when that failed too, no line goes after it
        self._cameras: Dict[CameraKey, _Camera] = {}
        self._meta: Optional[Dict[str, Any]] = None
        self._accepted = 0
        self._landed = 0
        self._lost: Dict[str, int] = {}
        self._not_recorded: Dict[str, int] = {}
        self._logged: Set[str] = set()
        self._closed = False
        self._lock = threading.Lock()
        self._queue: Optional[queue.Queue[Any]] = None
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        if background:
            # PNG encoding releases the GIL: two writers keep up with a 1080p camera at 10 fps
            # on two cores; the lines still go out in call order, each after its frame.
            self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, int(writers)))
            self._queue = queue.Queue(maxsize=max(1, int(queue_frames)))
            self._thread = threading.Thread(target=self._drain, name="recognition-mode-recorder", daemon=True)
            self._thread.start()
        # A host that exits without close() still gets the frames it queued.
        atexit.register(self.close)

    # -- what the host calls

    def record(self, im: Any, dev_id: DevId, out_result_dict: Dict[str, Any], mode: str) -> Dict[str, Any]:
        """Record one call (before ``main`` edits the document); returns the call's line."""
        try:
            return self._accept(self._read(im, dev_id, out_result_dict, mode), None)
        except Exception as exc:
            self._not_recorded_as(exc)
            raise

    def call(self, recognizer: Any, im: Any, dev_id: DevId, out_result_dict: Dict[str, Any], mode: str) -> Any:
        """``recognizer.main(im, dev_id, out_result_dict, mode)``, recorded; returns or
        raises what ``main`` does."""
        read: Optional[_Read] = None
        try:
            read = self._read(im, dev_id, out_result_dict, mode)
        except Exception as exc:
            self._not_recorded_as(exc, log_it=True)
        try:
            out = recognizer.main(im, dev_id, out_result_dict, mode)
        except BaseException as exc:
            self._accept_quietly(read, exc)
            raise
        self._accept_quietly(read, None)
        return out

    def close(self) -> Dict[str, Any]:
        """Write what is queued, write the counts into recording.json and mark it closed;
        returns the counts (see ``counts``). Safe to call twice."""
        with self._lock:
            if self._closed:
                return self.counts
            self._closed = True
            if self._queue is not None:
                self._queue.put(None)  # after every accepted call: they are all queued by now
        atexit.unregister(self.close)
        if self._queue is not None:
            assert self._pool is not None  # made with the queue
            self._thread.join()
            self._pool.shutdown(wait=True)
        os.close(self._fd)
        counts = self.counts
        meta = dict(self._meta or {"format": FORMAT, "format_version": FORMAT_VERSION, "frames": "png"})
        meta.update(
            closed=True,
            calls=counts["recorded"],
            accepted=counts["accepted"],
            lost=counts["lost"],
            not_recorded=counts["not_recorded"],
            cameras={
                str(dev): {"folder": c.folder, "frames": c.calls, "id": dev} for (_, dev), c in self._cameras.items()
            },
        )
        try:
            write_json_atomic(os.path.join(self.folder, META), meta)
        except OSError as exc:
            log.warning("recording into %s: %s not written (%s); its counts: %s", self.folder, META, exc, counts)
        if counts["lost"]:
            log.warning(
                "recording into %s: %d of %d accepted calls were lost (%s)",
                self.folder,
                sum(counts["lost"].values()),
                counts["accepted"],
                ", ".join("%s: %d" % item for item in sorted(counts["lost"].items())),
            )
        return counts

    @property
    def counts(self) -> Dict[str, Any]:
        """accepted: calls taken for recording; recorded: lines in calls.jsonl; lost: accepted
        calls that did not get there, by cause; not_recorded: calls refused, by kind."""
        return {
            "accepted": self._accepted,
            "recorded": self._landed,
            "lost": dict(self._lost),
            "not_recorded": dict(self._not_recorded),
        }

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- inside

    def _read(self, im: Any, dev_id: Any, out_result_dict: Any, mode: Any) -> _Read:
        """The call as it stands before ``main``, or RecordingError when it cannot be recorded."""
        if self._closed:
            raise RecordingError("the recorder of %s is closed" % self.folder, "closed")
        np_mod = sys.modules.get("numpy")
        if np_mod is not None and isinstance(dev_id, np_mod.integer):
            dev_id = int(dev_id)
        if type(dev_id) not in (str, int):
            raise RecordingError(
                "dev_id %r is a %s; a recording keeps text or integer camera ids" % (dev_id, _type_name(dev_id)),
                "dev_id",
            )
        if type(mode) is not str:
            raise RecordingError("mode %r is a %s; a recording keeps text modes" % (mode, _type_name(mode)), "mode")
        result = as_json(out_result_dict, is_motion(mode))
        if self._clock is None:
            stamp = self._module().get_current_time()
        else:
            stamp = self._clock()
        if type(stamp) not in (int, float) or (type(stamp) is float and not math.isfinite(stamp)):
            raise RecordingError("get_current_time() gave %r; a recording keeps finite numbers" % (stamp,), "time")
        picture, note = self._picture(im)
        return _Read(dev_id, mode, stamp, result, picture, note)

    def _accept(self, read: _Read, raised: Optional[BaseException]) -> Dict[str, Any]:
        """The call's line, queued after its frame; RecordingError once the recorder is closed."""
        with self._lock:
            if self._closed:
                raise RecordingError("the recorder of %s is closed" % self.folder, "closed")
            key = (type(read.dev_id).__name__, read.dev_id)
            cam = self._cameras.get(key)
            if cam is None:
                cam = self._cameras[key] = _Camera(_camera_folder(len(self._cameras), read.dev_id))
            frame = cam.calls
            image, job = None, None
            if read.picture is not None:
                if cam.picture is not None and _same_picture(cam.picture, read.picture):
                    image, job = cam.image, cam.job  # a second call on the same frame
                else:
                    image = "%s/%s/%06d.png" % (FRAMES, cam.folder, frame)
                    job = self._frame_job(image, read.picture)
                    cam.picture, cam.image, cam.job = read.picture, image, job
            line: Dict[str, Any] = {
                "dev_id": read.dev_id,
                "frame": frame,
                "time": read.time,
                "mode": read.mode,
                "result": read.result,
                "image": image,
            }
            if read.note:
                line["image_note"] = read.note
            if raised is not None:
                line["raised"] = {"type": type(raised).__name__, "message": str(raised)}
            text = json.dumps(line, ensure_ascii=False, allow_nan=False, separators=(",", ":")) + "\n"
            cam.calls += 1
            self._accepted += 1
            if self._meta is None:
                self._write_meta()
            if self._queue is None:
                self._land(job, text)
            else:
                self._queue.put((job, text))  # under the lock: calls from several threads keep their order
        return line

    def _accept_quietly(self, read: Optional[_Read], raised: Optional[BaseException]) -> None:
        if read is not None:
            try:
                self._accept(read, raised)
            except Exception as exc:  # closed meanwhile: the host's call goes on regardless
                self._not_recorded_as(exc, log_it=True)

    def _not_recorded_as(self, exc: BaseException, log_it: bool = False) -> None:
        kind = getattr(exc, "kind", None) or type(exc).__name__
        with self._lock:
            self._not_recorded[kind] = self._not_recorded.get(kind, 0) + 1
            first = kind not in self._logged
            self._logged.add(kind)
        if log_it and first:
            log.warning(
                "recording into %s: a call is not recorded (%s); the host's call goes on, and further calls "
                "of this kind are counted, not logged",
                self.folder,
                exc,
            )

    def _module(self) -> ModuleType:
        mod = sys.modules.get(MAIN)
        if mod is None:
            import importlib

            mod = importlib.import_module(MAIN)
        return mod

    def _write_meta(self) -> None:
        mod = self._module() if self._clock is None else None
        self._meta = {
            "format": FORMAT,
            "format_version": FORMAT_VERSION,
            "module": module_identity(mod) if mod else None,
            "thresholds": thresholds_of(mod) if mod else None,
            "opencv": _opencv_version(),
            "frames": "png",
            "created": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
            "made_by": self._made_by or "Recorder",
            "closed": False,
        }
        try:
            write_json_atomic(os.path.join(self.folder, META), self._meta)
        except OSError as exc:  # written again at close
            log.warning("recording into %s: %s not written yet (%s)", self.folder, META, exc)

    def _picture(self, im: Any) -> Tuple[Optional[np.ndarray], Optional[str]]:
        """A copy of the picture to store, or (None, why not)."""
        if im is None:
            return None, None
        shape = getattr(im, "shape", None)
        dtype = str(getattr(im, "dtype", ""))
        if (
            shape is None
            or dtype not in ("uint8", "uint16")
            or not (len(shape) == 2 or (len(shape) == 3 and shape[2] in (1, 3, 4)))
            or 0 in shape
        ):
            return None, "not stored: %s %s" % (type(im).__name__, "x".join(map(str, shape or ())) or dtype)
        # The host may reuse its buffer after the call; the copy is also what the next
        # picture of the camera is compared with.
        return im.copy(), None

    def _frame_job(self, image: str, picture: np.ndarray) -> concurrent.futures.Future[None]:
        if self._pool is not None:
            return self._pool.submit(self._write_frame, image, picture)
        job: concurrent.futures.Future[None] = concurrent.futures.Future()
        try:
            self._write_frame(image, picture)
            job.set_result(None)
        except Exception as exc:
            job.set_exception(exc)
        return job

    def _write_frame(self, image: str, picture: np.ndarray) -> None:
        import cv2

        path = os.path.join(self.folder, image)
        folder = os.path.dirname(path)
        if not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
        ok, data = cv2.imencode(".png", picture, _png_params(cv2))
        if not ok:
            raise RecordingError("cannot encode %s" % path)
        _write_file(path, data.tobytes())

    def _land(self, job: Optional[concurrent.futures.Future[None]], text: str) -> None:
        """The line into calls.jsonl once its frame is written, or the call counted as lost."""
        cause = LOST_FRAME
        try:
            if job is not None:
                job.result()
            cause = LOST_LINE
            self._append(text.encode("utf-8"))
        except Exception as exc:
            self._lost[cause] = self._lost.get(cause, 0) + 1
            if cause not in self._logged:
                self._logged.add(cause)
                log.warning(
                    "recording into %s: a call is lost (%s: %s); the recorder goes on, and close() counts the "
                    "calls lost",
                    self.folder,
                    cause,
                    exc,
                )
            return
        self._landed += 1

    def _append(self, data: bytes) -> None:
        if self._cut:
            raise OSError("%s ends in a cut line" % CALLS)
        try:
            done = 0
            while done < len(data):
                done += os.write(self._fd, data[done:])
        except OSError:
            # A cut line would make every line after it unreadable: cut it off again.
            try:
                os.ftruncate(self._fd, self._size)
            except OSError:
                self._cut = True
            raise
        self._size += len(data)

    def _drain(self) -> None:
        assert self._queue is not None  # the thread runs only with a queue
        while True:
            job = self._queue.get()
            if job is None:
                return
            self._land(*job)


# ---------------------------------------------------------------- reading


class Call(dict):
    """One recorded call: the JSON object of its line; ``line`` is its line number.

    ``frame_index`` counts the camera's frames: a call on the same picture as the camera's
    previous call in another mode (a host that calls both modes on each frame) is on the
    same frame, and is ``same_frame``."""

    line = 0
    raw_result = ""
    frame_index = 0
    same_frame = False


def _bad(path: str, lineno: int, what: str) -> RecordingError:
    return RecordingError("%s line %d: %s" % (path, lineno, what))


class Recording:
    """A recording folder, opened read-only. Iterating gives (call, picture) in call order."""

    def __init__(self, folder: str) -> None:
        self.folder = os.path.abspath(folder)
        self.calls_path = os.path.join(self.folder, CALLS)
        meta_path = os.path.join(self.folder, META)
        if not os.path.isfile(self.calls_path):
            raise RecordingError("%s is not a recording: it has no %s" % (self.folder, CALLS))
        self.meta: Dict[str, Any] = {}
        if os.path.isfile(meta_path):
            try:
                with open(meta_path, encoding="utf-8") as fh:
                    self.meta = json.load(fh)
            except ValueError as exc:
                raise RecordingError("%s: %s" % (meta_path, exc))
            if not isinstance(self.meta, dict) or self.meta.get("format") != FORMAT:
                raise RecordingError("%s is not a recording description" % meta_path)
            if self.meta.get("format_version", 0) > FORMAT_VERSION:
                raise RecordingError(
                    "%s was written by a newer version of this tool (format %s)"
                    % (meta_path, self.meta.get("format_version"))
                )
        self.closed = bool(self.meta.get("closed"))
        self._count: Optional[int] = None

    def __len__(self) -> int:
        if self._count is None:
            with open(self.calls_path, "rb") as fh:
                self._count = sum(1 for line in fh if line.strip())
        return self._count

    def calls(self) -> Iterator[Call]:
        """The calls, checked, without their pictures."""
        last_frame: Dict[CameraKey, int] = {}
        frames: Dict[CameraKey, Tuple[int, Set[str], Optional[str]]] = {}  # index, modes, picture
        with open(self.calls_path, "rb") as fh:
            for lineno, raw in enumerate(fh, 1):
                if not raw.strip():
                    continue
                try:
                    obj = json.loads(raw.decode("utf-8"))
                except ValueError as exc:
                    if not raw.endswith(b"\n") and not self.closed:
                        warnings.warn(
                            "%s line %d is cut short (the recording was not closed); the calls "
                            "before it are replayed" % (self.calls_path, lineno),
                            RecordingWarning,
                            stacklevel=2,
                        )
                        return
                    raise _bad(self.calls_path, lineno, "not a JSON object (%s)" % exc)
                call = self._check(obj, lineno, last_frame)
                key = (type(call["dev_id"]).__name__, call["dev_id"])
                index, modes, image = frames.get(key, (-1, set(), None))
                if image is not None and call.get("image") == image and call["mode"] not in modes:
                    call.same_frame = True
                    modes.add(call["mode"])
                else:
                    index += 1
                    frames[key] = (index, {call["mode"]}, call.get("image"))
                call.frame_index = index
                yield call

    def _check(self, obj: Any, lineno: int, last_frame: Dict[CameraKey, int]) -> Call:
        p = self.calls_path
        if not isinstance(obj, dict):
            raise _bad(p, lineno, "not a JSON object")
        for name in ("dev_id", "frame", "time", "mode", "result"):
            if name not in obj:
                raise _bad(p, lineno, "no %r" % name)
        dev, frame, stamp = obj["dev_id"], obj["frame"], obj["time"]
        if type(dev) not in (str, int):
            raise _bad(p, lineno, "dev_id %r is not a text or an integer" % (dev,))
        if type(frame) is not int or frame < 0:
            raise _bad(p, lineno, "frame %r is not a whole number" % (frame,))
        if type(stamp) not in (int, float):
            raise _bad(p, lineno, "time %r is not a number" % (stamp,))
        if not isinstance(obj["result"], dict):
            raise _bad(p, lineno, "result is not a JSON object")
        key = (type(dev).__name__, dev)
        if key in last_frame and frame <= last_frame[key]:
            raise _bad(p, lineno, "camera %s: frame %d after frame %d" % (dev, frame, last_frame[key]))
        last_frame[key] = frame
        image = obj.get("image")
        if image is not None:
            parts = image.split("/") if isinstance(image, str) else None
            if not parts or os.path.isabs(image) or ".." in parts or "\\" in image:
                raise _bad(p, lineno, "image %r is not a file inside the recording" % (image,))
        raised = obj.get("raised")
        if raised is not None and not (isinstance(raised, dict) and isinstance(raised.get("type"), str)):
            raise _bad(p, lineno, "raised %r is not the exception of the live call" % (raised,))
        call = Call(obj)
        call.line = lineno
        # The replay feeds each instance its own copy: parsing again is the cheapest deep copy.
        call.raw_result = json.dumps(obj["result"], ensure_ascii=False, separators=(",", ":"))
        return call

    def where(self, call: Call) -> str:
        return "camera %s frame %d (%s line %d)" % (call["dev_id"], call["frame"], self.calls_path, call.line)

    def image(self, call: Call) -> Optional[np.ndarray]:
        """The call's picture as the replay sees it (decoded from its PNG), or None."""
        image = call.get("image")
        if image is None:
            return None
        import cv2

        path = self.folder
        for part in image.split("/"):
            path = os.path.join(path, part)
            if os.path.islink(path):
                raise RecordingError(
                    "%s: the picture %s leads out through a symbolic link (%s); a recording's frames are its own "
                    "files" % (self.where(call), image, path)
                )
        if not os.path.isfile(path):
            raise RecordingError("%s: the picture %s is missing" % (self.where(call), path))
        picture = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        if picture is None:
            raise RecordingError("%s: the picture %s cannot be read" % (self.where(call), path))
        return picture

    def __iter__(self) -> Iterator[Tuple[Call, Optional[np.ndarray]]]:
        for call in self.calls():
            yield call, self.image(call)


def open_recording(folder: str) -> Recording:
    """Open a recording: iterate it for (call, picture) in recorded order."""
    return Recording(folder)
