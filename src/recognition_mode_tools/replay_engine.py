"""The replay engine: a recording's calls through fresh RecognitionMode instances, one per
setting.

One pass over the recording serves every setting of a sweep: each call's picture is
decoded once, and each setting's instance gets its own copy of the call's document, with
the module's thresholds and clock bound to that setting and to the recorded time just
before its call. What each call decided for each region is read through ``decisions``.
"""

from __future__ import annotations

import collections
import concurrent.futures
import json
import math
import time
from types import ModuleType
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional, Set, Tuple

from . import decisions
from .decisions import KEPT, NO_ALARM, REMOVED_MOTION, REMOVED_STILL, DecisionsUnreadable, RegionVisit, is_motion
from .recording import Call, Recording
from .stage_module import THRESHOLDS, SettingBinding

RegionKey = Tuple[str, str, str]  # camera, behaviour, region, as texts
Rows = Callable[[int, Call, Dict[str, Any]], None]
OnCall = Callable[[int, Call, Any], None]


class ReplayError(Exception):
    pass


class Setting(NamedTuple):
    move_thr: Any
    iou_thr: Any
    pix_thr: Any
    still_tol: Any
    every: int  # every Nth frame of each camera
    mode: Optional[str]  # None: as recorded; else each frame's first call, in this mode

    def thresholds(self) -> List[Tuple[str, Any]]:
        return [(name, getattr(self, name)) for name in THRESHOLDS]

    @staticmethod
    def reads(name: str, mode: Optional[str]) -> bool:
        """Whether a call in mode (None: as recorded, any) reads the threshold name."""
        return mode is None or (name == "move_thr") == is_motion(mode)


class Counts:
    """Alarm counts of one setting for one camera, behaviour and region."""

    __slots__ = ("alarms", "kept", "motion", "still", "real", "real_lost", "nuisance", "nuisance_kept")
    alarms: int
    kept: int
    motion: int
    still: int
    real: int
    real_lost: int
    nuisance: int
    nuisance_kept: int

    def __init__(self) -> None:
        for name in self.__slots__:
            setattr(self, name, 0)

    def add(self, other: Counts) -> Counts:
        for name in self.__slots__:
            setattr(self, name, getattr(self, name) + getattr(other, name))
        return self

    def as_dict(self) -> Dict[str, int]:
        return {name: getattr(self, name) for name in self.__slots__}

    def count(self, code: int, label: Optional[str]) -> None:
        """One alarm (a region with boxes) that the setting decided ``code`` on, in a truth
        span labelled ``label`` (None: outside every span, or no truth)."""
        self.alarms += 1
        if code == KEPT:
            self.kept += 1
        elif code == REMOVED_MOTION:
            self.motion += 1
        else:
            self.still += 1
        if label == "activity":
            self.real += 1
            self.real_lost += code != KEPT
        elif label == "nuisance":
            self.nuisance += 1
            self.nuisance_kept += code == KEPT


class Track:
    """One region's calls under one (every, mode) group, for the report's plots and sheets.
    distances and still hold -1 where the call has no such figure."""

    __slots__ = ("frames", "lines", "distances", "boxes", "decisions", "still", "still_boxes")

    def __init__(self, n_settings: int) -> None:
        self.frames: List[int] = []
        self.lines: List[Any] = []  # where each call is: a recording's line, a log's (call, seq)
        self.distances: List[int] = []
        self.boxes: List[int] = []
        self.decisions: List[bytearray] = [bytearray() for _ in range(n_settings)]  # decision codes
        self.still: List[List[int]] = [[] for _ in range(n_settings)]
        # per setting: call position -> positions of its still boxes (alarms removed as still)
        self.still_boxes: List[Dict[int, Tuple[int, ...]]] = [{} for _ in range(n_settings)]


Span = Tuple[int, int, str, int]  # first frame, last frame, label, line of the truth file


class Truth:
    """Labelled frame spans: (camera, behaviour, region) -> [(first, last, label)]; '*' matches any."""

    def __init__(self, spans: Dict[RegionKey, List[Span]], path: str) -> None:
        self.spans = spans
        self.path = path

    def label(self, camera: str, behaviour: str, region: str, frame: int) -> Optional[str]:
        found = None
        for key in ((camera, behaviour, region), (camera, "*", region), (camera, behaviour, "*"), (camera, "*", "*")):
            for first, last, label, _ in self.spans.get(key, ()):
                if first <= frame <= last:
                    if label == "activity":
                        return label  # any real activity makes the alarm a real one
                    found = label
        return found

    def unmatched(self, seen: Iterable[RegionKey]) -> List[Tuple[int, RegionKey]]:
        """(line, its camera, behaviour, region) of each row that matches no region seen."""
        seen = list(seen)
        out = []
        for camera, behaviour, region in self.spans:
            if not any(k[0] == camera and behaviour in ("*", k[1]) and region in ("*", k[2]) for k in seen):
                out += [(span[3], (camera, behaviour, region)) for span in self.spans[camera, behaviour, region]]
        return sorted(out)


class ReplayResult:
    def __init__(self, settings: List[Setting]) -> None:
        self.settings = settings
        self.counts: List[Dict[RegionKey, Counts]] = [collections.OrderedDict() for _ in settings]
        self.tracks: Dict[Tuple[int, str, str, str], Track] = collections.OrderedDict()  # (group, *region key)
        # The settings' (every, mode) groups in order of first use; settings[i] belongs to
        # groups[group_of[i]]. A group's settings share its calls and pictures.
        found: Dict[Tuple[int, Optional[str]], int] = collections.OrderedDict()
        self.group_of: List[int] = [found.setdefault((s.every, s.mode), len(found)) for s in settings]
        self.groups: List[Tuple[int, Optional[str]]] = list(found)
        self.calls = 0
        self.seconds = 0.0
        self.stage_seconds = 0.0
        self.decode_seconds = 0.0
        self.images = 0
        self.cameras: Dict[str, int] = collections.OrderedDict()  # str(dev_id) -> calls
        self.modes: Set[str] = set()  # the modes recorded
        self.failed = [0] * len(settings)  # calls that raised, as they did live
        self.failed_live = 0  # calls recorded as raised
        self.second_calls = 0  # calls a forced mode left out: a further call on the same frame

    def counts_of(self, index: int, key: RegionKey) -> Counts:
        """The counts of setting ``index`` for one camera, behaviour and region (made at first)."""
        c = self.counts[index].get(key)
        if c is None:
            c = self.counts[index][key] = Counts()
        return c

    def track_of(self, key: Tuple[int, str, str, str]) -> Track:
        """The track of one (group, camera, behaviour, region) (made at first)."""
        track = self.tracks.get(key)
        if track is None:
            track = self.tracks[key] = Track(len(self.settings))
        return track

    def totals(self, index: int, camera: Optional[str] = None) -> Counts:
        total = Counts()
        for key, c in self.counts[index].items():
            if camera is None or key[0] == camera:
                total.add(c)
        return total

    def per_camera(self, index: int) -> Dict[str, Counts]:
        out: Dict[str, Counts] = collections.OrderedDict()
        for key, c in self.counts[index].items():
            out.setdefault(key[0], Counts()).add(c)
        return out


def text_of(value: Any) -> str:
    return "" if value is None else str(value)


Decoded = Tuple[Call, Any, float]


def _decode_ahead(
    recording: Recording, calls: Iterable[Call], needs_image: Callable[[Call], bool], lookahead: int = 4
) -> Iterator[Decoded]:
    """(call, picture, seconds waited) with pictures decoded by two threads ahead of use."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)
    pending: Deque[Tuple[Call, Optional[concurrent.futures.Future]]] = collections.deque()
    try:
        for call in calls:
            fut = pool.submit(recording.image, call) if needs_image(call) and call.get("image") else None
            pending.append((call, fut))
            if len(pending) > lookahead:
                yield _ready(pending.popleft())
        while pending:
            yield _ready(pending.popleft())
    finally:
        for _, fut in pending:
            if fut is not None:
                fut.cancel()
        pool.shutdown(wait=True)


def _ready(item: Tuple[Call, Optional[concurrent.futures.Future]]) -> Decoded:
    call, fut = item
    if fut is None:
        return call, None, 0.0
    t0 = time.perf_counter()
    picture = fut.result()
    return call, picture, time.perf_counter() - t0


class _Lane(NamedTuple):
    """One setting's instance and its place in the result."""

    setting_index: int
    group: int
    setting: Setting
    recognizer: Any
    first_of_group: bool  # its calls fill the group's tracks' shared columns


class _Replay:
    """One replay of a recording: where each call's outcome goes."""

    def __init__(
        self,
        recording: Recording,
        mod: ModuleType,
        settings: List[Setting],
        truth: Optional[Truth],
        rows: Optional[Rows],
        on_call: Optional[OnCall],
        keep_tracks: bool,
    ) -> None:
        self.recording = recording
        self.mod = mod
        self.truth = truth
        self.rows = rows
        self.on_call = on_call
        self.keep_tracks = keep_tracks
        res = self.res = ReplayResult(settings)
        self.lanes = [
            _Lane(i, g, s, decisions.new_recognizer(mod), res.group_of.index(g) == i)
            for i, (s, g) in enumerate(zip(settings, res.group_of))
        ]
        self.binding = SettingBinding(mod)

    @staticmethod
    def mode_in(call: Call, every: int, mode: Optional[str]) -> Optional[str]:
        """The mode a call is replayed in under (every, mode), or None when it is left out:
        a frame --every skips, or a further call on the same frame when the mode is forced
        (a host calling once per frame in that mode would not make it)."""
        if call.frame_index % every or (mode is not None and call.same_frame):
            return None
        return call["mode"] if mode is None else mode

    def needs_image(self, call: Call) -> bool:
        modes = (self.mode_in(call, every, mode) for every, mode in self.res.groups)
        return any(mode is not None and is_motion(mode) for mode in modes)

    def run(self, progress: Optional[Callable[[int], Any]]) -> ReplayResult:
        res, recording = self.res, self.recording
        start = time.perf_counter()
        with self.binding:
            for call, picture, waited in _decode_ahead(recording, recording.calls(), self.needs_image):
                res.decode_seconds += waited
                res.calls += 1
                if picture is not None:
                    res.images += 1
                camera = text_of(call["dev_id"])
                res.cameras[camera] = res.cameras.get(camera, 0) + 1
                res.modes.add(call["mode"])
                res.failed_live += "raised" in call
                res.second_calls += call.same_frame and any(mode is not None for _, mode in res.groups)
                for gi, (every, gmode) in enumerate(res.groups):
                    mode = self.mode_in(call, every, gmode)
                    if mode is None:
                        continue
                    if is_motion(mode) and picture is None:
                        raise ReplayError(
                            "%s: mode %s compares pictures, and this call has none (%s)"
                            % (recording.where(call), mode, call.get("image_note") or "the host passed no picture")
                        )
                    for lane in self.lanes:
                        if lane.group == gi:
                            self.feed(lane, call, picture, mode, camera)
                if progress is not None:
                    progress(1)
        res.seconds = time.perf_counter() - start
        return res

    def feed(self, lane: _Lane, call: Call, picture: Any, mode: str, camera: str) -> None:
        """One call through one setting's instance, and what it decided into the result."""
        res, s, si = self.res, lane.setting, lane.setting_index
        doc = json.loads(call.raw_result)
        seen = decisions.Watch(lane.recognizer, doc, mode, boxes=self.keep_tracks)
        self.binding.use(s.move_thr, s.iou_thr, s.pix_thr, s.still_tol, call["time"])
        t0 = time.perf_counter()
        try:
            out = seen.main(picture, call["dev_id"])
        except Exception as exc:
            if "raised" not in call:
                raise ReplayError(self._rejected(call, mode, seen.visiting(), exc))
            # It raised live too: what it changed before stays, as it did live.
            res.failed[si] += 1
            return
        finally:
            res.stage_seconds += time.perf_counter() - t0
        if self.on_call is not None:
            self.on_call(si, call, out)
        try:
            regions = seen.read(out)
        except DecisionsUnreadable as exc:
            raise ReplayError("%s: cannot read what the module decided: %s" % (self.recording.where(call), exc))
        truth = self.truth
        for region in regions:
            beh, name, code = text_of(region.behavior), text_of(region.name), region.code
            c = res.counts_of(si, (camera, beh, name))
            label = None
            if code != NO_ALARM:
                if truth is not None:
                    label = truth.label(camera, beh, name, call["frame"])
                c.count(code, label)
            if self.rows is not None:
                self.rows(
                    si,
                    call,
                    {
                        **{name: value if s.reads(name, mode) else "-" for name, value in s.thresholds()},
                        "every": s.every,
                        "camera": camera,
                        "frame": call["frame"],
                        "behavior": beh,
                        "region": name,
                        "boxes": region.box_count,
                        "distance": "" if region.distance is None else region.distance,
                        "decision": region.decision,
                        "reason": region.reason,
                        "mode": mode,
                        "still": "" if region.still is None else region.still,
                        "truth": label or "",
                    },
                )
            if self.keep_tracks:
                track = res.track_of((lane.group, camera, beh, name))
                if lane.first_of_group:
                    track.frames.append(call["frame"])
                    track.lines.append(call.line)
                    track.distances.append(-1 if region.distance is None else region.distance)
                    track.boxes.append(region.box_count)
                if code == REMOVED_STILL and region.still_boxes is not None:
                    track.still_boxes[si][len(track.decisions[si])] = region.still_boxes
                track.decisions[si].append(code)
                track.still[si].append(-1 if region.still is None else region.still)

    def _rejected(self, call: Call, mode: str, visit: Optional[RegionVisit], exc: Exception) -> str:
        where = self.recording.where(call)
        if visit is not None:
            outline = visit.region.get("roi")
            where += ", behaviour %s region %r (alarmBehavior[%d].result[%d]%s)" % (
                text_of(visit.behavior),
                text_of(visit.name),
                visit.k,
                visit.v,
                ", outline %s" % json.dumps(outline) if is_motion(mode) else "",
            )
        return "%s: the module rejected the call in mode %s: %s: %s" % (where, mode, type(exc).__name__, exc)


def replay(
    recording: Recording,
    mod: ModuleType,
    settings: List[Setting],
    truth: Optional[Truth] = None,
    rows: Optional[Rows] = None,
    on_call: Optional[OnCall] = None,
    progress: Optional[Callable[[int], Any]] = None,
    keep_tracks: bool = True,
) -> ReplayResult:
    """Feed every call of the recording to one fresh instance per setting.

    rows(setting_index, call, fields) receives one dict per region visited;
    on_call(setting_index, call, returned document) each call's result.
    """
    return _Replay(recording, mod, settings, truth, rows, on_call, keep_tracks).run(progress)


# ---------------------------------------------------------------- settings and truth


def parse_values(text: str, kind: Callable[[str], Any], name: str, low: float, high: float) -> List[Any]:
    """'V', 'A,B,C' or 'A:B:STEP' (B included) -> list of values of kind (int or float)."""
    out: List[Any] = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        try:
            if ":" in part:
                a, b, step = [kind(x) for x in part.split(":")]
                if step <= 0:
                    raise ValueError
                digits = len(part.split(":")[2].partition(".")[2]) if kind is float else 0
                n = int(math.floor((b - a) / step + 1e-9)) + 1
                if n <= 0:
                    raise ReplayError("--%s %s: %s to %s gives no value" % (name, text, a, b))
                out.extend(round(a + i * step, digits) if kind is float else a + i * step for i in range(max(0, n)))
            else:
                out.append(kind(part))
        except ValueError:
            raise ReplayError(
                "--%s %s: give V, A,B,C or A:B:STEP with %s values"
                % (name, text, "whole" if kind is int else "numeric")
            )
    bad = [v for v in out if not (low <= v <= high) or (kind is float and not math.isfinite(v))]
    if not out or bad:
        raise ReplayError("--%s %s: values must lie from %s to %s" % (name, text, low, high))
    seen: List[Any] = []
    for v in out:
        if v not in seen:
            seen.append(v)
    return seen


def read_truth(path: str) -> Truth:
    """CSV rows: camera, behaviour, region, first frame, last frame, activity|nuisance."""
    import csv

    spans: Dict[RegionKey, List[Span]] = {}
    try:
        fh = open(path, newline="", encoding="utf-8")
    except OSError as exc:
        raise ReplayError("--truth %s: %s" % (path, exc.strerror or exc))
    with fh:
        for lineno, row in enumerate(csv.reader(fh), 1):
            if not row or not "".join(row).strip() or row[0].lstrip().startswith("#"):
                continue
            row = [x.strip() for x in row]
            if lineno == 1 and row[3:4] and not row[3].lstrip("-").isdigit():
                continue  # a header
            if len(row) != 6:
                raise ReplayError(
                    "%s line %d: %d fields; want camera, behaviour, region, first frame, "
                    "last frame, activity or nuisance" % (path, lineno, len(row))
                )
            camera, behaviour, region, first_text, last_text, label = row
            try:
                first, last = int(first_text), int(last_text)
            except ValueError:
                raise ReplayError("%s line %d: frames %r and %r are not whole numbers" % (path, lineno, row[3], row[4]))
            if last < first:
                raise ReplayError("%s line %d: last frame %d before first frame %d" % (path, lineno, last, first))
            label = label.lower()
            if label not in ("activity", "nuisance"):
                raise ReplayError("%s line %d: %r is neither activity nor nuisance" % (path, lineno, row[5]))
            spans.setdefault((camera, behaviour, region), []).append((first, last, label, lineno))
    return Truth(spans, path)


def share(part: float, whole: float) -> Optional[float]:
    return part / whole if whole else None


def suggest(res: ReplayResult, bound: float) -> List[Dict[str, Any]]:
    """Per every value: the setting that keeps real alarms lost <= bound on every camera with
    the fewest nuisance alarms kept, or why there is none. Returns a list of dicts."""
    out: List[Dict[str, Any]] = []
    for every in sorted({s.every for s in res.settings}):
        idx = [i for i, s in enumerate(res.settings) if s.every == every]
        worst: Dict[int, Dict[str, float]] = {}  # setting -> camera -> share of real alarms lost
        ok = []
        for i in idx:
            lost = {cam: c.real_lost / c.real for cam, c in res.per_camera(i).items() if c.real}
            worst[i] = lost
            if all(v <= bound + 1e-12 for v in lost.values()):
                ok.append(i)
        blocking: List[Dict[str, Any]] = []
        entry: Dict[str, Any] = {"every": every, "setting": None, "blocking": blocking, "closest": None}
        if not any(res.totals(i).real for i in idx):
            entry["note"] = "no alarm falls in an activity span of the truth file"
        entry["no_nuisance"] = not any(res.totals(i).nuisance for i in idx)
        if ok:
            entry["setting"] = min(ok, key=lambda i: (res.totals(i).nuisance_kept, res.totals(i).real_lost, i))
        else:
            closest = min(idx, key=lambda i: (max(worst[i].values() or [0]), res.totals(i).nuisance_kept, i))
            entry["closest"] = closest
            for cam in sorted({cam for i in idx for cam in worst[i]}):
                best = min(((worst[i].get(cam, 0.0), i) for i in idx))
                blocking.append(
                    {
                        "camera": cam,
                        "best": best[0],
                        "at": best[1],
                        "at_closest": worst[closest].get(cam, 0.0),
                        "never": best[0] > bound + 1e-12,
                    }
                )
            entry["blocking"] = [b for b in blocking if b["at_closest"] > bound + 1e-12]
        out.append(entry)
    return out
