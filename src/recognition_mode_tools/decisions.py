"""What one ``RecognitionMode`` call decided for each region it visited, and why.

The only tool code that names the module's methods and instance attributes, and the only
place that knows how its two filters walk a recognition result:

- motion detection (every mode but "TargetRadius") visits every region result of every
  behaviour entry, boxes or not: it hashes the region's crop and compares the hash with
  the one stored for the same camera, behaviour number and region name (distance 100 when
  none is stored), removes the region when the distance is under ``move_thr`` and stores
  the new hash; two same-named regions of one entry share one stored hash, so the second
  is compared with the first's hash of the same frame;
- "TargetRadius" skips behaviour entries whose "result" is missing or empty (their
  positions still count) and hands each region of the others to the tracker of its
  camera, behaviour number and name (same-named regions share one); the still figure is
  the length of the tracker's still list. A still region loses its boxes; an unnamed still
  region clears its whole behaviour entry, every region of it.

A region without boxes raises no alarm, whatever its filter found; it is visited all the
same, and moves its tracker or stores its hash.

Reading a call::

    seen = Watch(recognizer, out_result_dict, mode)    # before the call: the document as given
    out = seen.main(im, dev_id)                        # recognizer.main(im, dev_id, out_result_dict, mode)
    for region in seen.read(out):                      # one RegionDecision per visited region
        ...

or ``with seen: out = recognizer.main(...)`` for a caller that makes the call itself.
The call is made and returns, edits and raises exactly what it would without the watch;
when the decisions cannot be read (an unusual document, a subclass that walks it its own
way), ``read`` raises DecisionsUnreadable and nothing else changes.

What a watch does to the recognizer: while one or more watches are open on an instance, it
carries instance attributes ``get_metrix``, ``distance``, ``split``, ``check_boxes`` and
``target_radius`` (and ``phash`` while a watch keeps hashes), which the module calls
instead of the class's methods. Each calls what the module would have called (the class's
method as it stood when the hooks went on, or an instance attribute of that name the host
had set before) with the same arguments and returns its result unchanged; for the thread
whose watched call it is, it also notes what went in and out. Calls from other threads, and this thread's calls outside
the watch, pass straight through. When the last watch on the instance closes, the
attributes are removed and any the host had set are put back.
"""

from __future__ import annotations

import threading
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Set, Tuple

TARGET_RADIUS = "TargetRadius"
UNSTORED_DISTANCE = 100  # what motion detection counts for a region with no stored hash

# Decision codes (they fit in a bytearray).
NO_ALARM, KEPT, REMOVED_MOTION, REMOVED_STILL = 0, 1, 2, 3
DECISION_TEXT = {
    NO_ALARM: ("", ""),
    KEPT: ("kept", ""),
    REMOVED_MOTION: ("removed", "motion"),
    REMOVED_STILL: ("removed", "still"),
}


class DecisionsUnreadable(Exception):
    """The call's decisions cannot be read; the call itself went as it would have."""


def is_motion(mode: object) -> bool:
    """Whether ``main`` runs motion detection for this mode (anything but "TargetRadius")."""
    return not (mode == TARGET_RADIUS)


def new_recognizer(mod: Any) -> Any:
    """A fresh instance of the module's RecognitionMode."""
    return mod.RecognitionMode()


def outline_rectangle(recognizer: Any, outline: Any) -> List[int]:
    """[left, top, right, bottom] of a region outline as the module crops it ([] for none)."""
    return recognizer.get_metrix(outline)


class RegionVisit(NamedTuple):
    """A region result the call will visit, as the document held it before the call."""

    k: int  # position of its behaviour entry in "alarmBehavior"
    v: int  # position in the entry's "result"
    region: Any  # the region result itself
    behavior: Any  # the entry's "behavior_number" as given (None when absent)
    name: Any  # "roi_name" as given (None when absent)
    boxes: Any  # "boxes" as given; the module replaces it, never edits it
    box_count: int
    has_alarm: bool  # the region has boxes


class RegionDecision(NamedTuple):
    """What the call did with one visited region."""

    k: int
    v: int
    behavior: Any
    name: Any
    boxes: Any
    box_count: int
    code: int  # NO_ALARM, KEPT, REMOVED_MOTION or REMOVED_STILL
    distance: Optional[int]  # motion: hash distance to the stored hash (100: none stored)
    still: Optional[int]  # TargetRadius: still targets; None when another thread's call overlapped
    new_hash: Optional[str]  # motion, with hashes=True: the hash this visit stored
    still_boxes: Optional[Tuple[int, ...]] = None  # TargetRadius, with boxes=True: positions of the still boxes

    @property
    def decision(self) -> str:
        return DECISION_TEXT[self.code][0]

    @property
    def reason(self) -> str:
        return DECISION_TEXT[self.code][1]


def _visits(doc: Any, motion: bool) -> Tuple[List[Tuple[Any, ...]], bool]:
    """The region results the filter will visit, in its order, as RegionVisit fields, and
    whether that list is complete (False: the walk reached something it cannot read; the
    module fails there or walks what this cannot see)."""
    out: List[Tuple[Any, ...]] = []
    behaviours = doc.get("alarmBehavior") if isinstance(doc, dict) else None
    if not isinstance(behaviours, (list, tuple)):
        return out, False
    for k, behaviour in enumerate(behaviours):
        if not isinstance(behaviour, dict):
            return out, False
        number = dict.get(behaviour, "behavior_number")
        result = dict.get(behaviour, "result")
        if not motion and not result:
            continue  # skipped without a look at its number; its position still counts
        if not isinstance(result, (list, tuple)):
            return out, False
        for v, region in enumerate(result):
            if not isinstance(region, dict):
                return out, False
            boxes = dict.get(region, "boxes")
            has_alarm = bool(boxes)
            count = len(boxes) if isinstance(boxes, (list, tuple)) else int(has_alarm)
            out.append((k, v, region, number, dict.get(region, "roi_name"), boxes, count, has_alarm))
    return out, True


def _kept(out: Any) -> Set[int]:
    """ids of the region results left in a returned document."""
    kept: Set[int] = set()
    behaviours = out.get("alarmBehavior") if isinstance(out, dict) else None
    if not isinstance(behaviours, (list, tuple)):
        raise DecisionsUnreadable("the call returned no list of alarm behaviours")
    for behaviour in behaviours:
        result = behaviour.get("result") if isinstance(behaviour, dict) else None
        if isinstance(result, (list, tuple)):
            kept.update(id(region) for region in result)
    return kept


# ---------------------------------------------------------------- the hooks

_MISSING = object()


class _PerThread(threading.local):
    watches: Tuple[Watch, ...] = ()  # this thread's open watches, innermost last


_local = _PerThread()


def _watching(inst: Any) -> Optional[Watch]:
    watches = _local.watches
    if watches and watches[-1].recognizer is inst:
        return watches[-1]
    return None


def _unhooked(inst: Any, name: str, saved: Any) -> Any:
    """What the module would call for ``inst.name`` without the hook: the host's own
    instance attribute, else the class's attribute bound to inst."""
    if saved is not _MISSING:
        return saved
    cls = type(inst)
    for klass in cls.__mro__:
        attr = klass.__dict__.get(name, _MISSING)
        if attr is not _MISSING:
            get = getattr(type(attr), "__get__", None)
            return attr if get is None else get(attr, inst, cls)
    raise AttributeError("%r object has no attribute %r" % (cls.__name__, name))


def _length(value: Any) -> Optional[int]:
    try:
        return len(value)
    except Exception:
        return None


# Per hooked name (but target_radius): note(watch, unhooked method, args, kwargs) -> its result.
Note = Callable[["Watch", Callable[..., Any], Tuple[Any, ...], Dict[str, Any]], Any]


def _note_crop(w: Watch, fn: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    w.crops += 1  # motion detection starts each region with the outline's rectangle
    return fn(*args, **kwargs)


def _note_hash(w: Watch, fn: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    value = fn(*args, **kwargs)
    if w.hashes and w.crops:
        w.new_hashes[w.crops - 1] = value
    return value


def _note_distance(w: Watch, fn: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    value = fn(*args, **kwargs)
    if not w.crops or (w.crops - 1) in w.distances:
        w.problem = w.problem or "distance() was called outside a region's visit"
    else:
        w.distances[w.crops - 1] = value
    return value


def _harvest(w: Watch) -> None:
    # The previous region's tracker has run by now; static_list holds its still targets.
    if w.splits > len(w.still):
        still = getattr(w.recognizer, "static_list", None)
        w.still.append(_length(still))
        if w.boxes:
            w.still_targets.append(_target_boxes(still))


def _target_boxes(targets: Any) -> Optional[List[Tuple[int, ...]]]:
    """The boxes of tracked targets, as whole numbers (None for targets that show none)."""
    try:
        return [tuple(int(v) for v in target.box) for target in targets]
    except Exception:
        return None


def _still_positions(boxes: Any, targets: Optional[List[Tuple[int, ...]]]) -> Optional[Tuple[int, ...]]:
    """Positions of a region's boxes that a still target sits on: a matched target's box is
    the box it was matched to, values regrouped in fours and cut to whole numbers."""
    if targets is None:
        return None
    try:
        values = [v for box in boxes for v in box]
        rows = [tuple(int(v) for v in values[i : i + 4]) for i in range(0, len(values), 4)]
    except Exception:
        return None
    found: List[int] = []
    for target in targets:
        i = next((i for i, row in enumerate(rows) if row == target and i not in found), None)
        if i is not None:
            found.append(i)
    return tuple(sorted(found))


def _note_split(w: Watch, fn: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    _harvest(w)
    w.splits += 1  # static-target removal starts each region by splitting its boxes
    return fn(*args, **kwargs)


def _note_selection(w: Watch, fn: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    _harvest(w)
    w.selecting = True
    return fn(*args, **kwargs)


_NOTES: Dict[str, Note] = {
    "get_metrix": _note_crop,
    "phash": _note_hash,
    "distance": _note_distance,
    "split": _note_split,
    "check_boxes": _note_selection,
}


class _Hooks:
    """The hooks on one instance, shared by the watches open on it. phash goes on only for a
    watch that keeps hashes: its hook would note nothing otherwise (ten calls a frame)."""

    def __init__(self, inst: Any) -> None:
        self.inst = inst
        self.users = 0
        self.saved: Dict[str, Any] = {}
        self.installed: Dict[str, Callable[..., Any]] = {}
        self.lock = threading.Lock()
        self.tracking = 0  # target_radius calls in progress on the instance, any thread
        self.tracking_entries = 0

    def install(self, hashes: bool) -> None:
        attrs = vars(self.inst)
        for name in list(_NOTES) + ["target_radius"]:
            self.saved[name] = attrs.get(name, _MISSING)
        for name, note in _NOTES.items():
            if name != "phash" or hashes:
                self.installed[name] = self._hook(name, note)
        self.installed["target_radius"] = self._tracking_hook()
        attrs.update(self.installed)

    def want_hashes(self) -> None:
        if "phash" not in self.installed:
            attrs = vars(self.inst)
            self.saved["phash"] = attrs.get("phash", _MISSING)
            attrs["phash"] = self.installed["phash"] = self._hook("phash", _note_hash)

    def remove(self) -> None:
        attrs = vars(self.inst)
        for name, hook in self.installed.items():
            if attrs.get(name) is hook:  # the host may have set its own meanwhile: keep that
                saved = self.saved[name]
                if saved is _MISSING:
                    del attrs[name]
                else:
                    attrs[name] = saved
        self.installed.clear()

    def _hook(self, name: str, note: Note) -> Callable[..., Any]:
        inst, fn = self.inst, _unhooked(self.inst, name, self.saved[name])
        local = _local

        def hook(*args: Any, **kwargs: Any) -> Any:
            watches = local.watches  # _watching(inst), inlined: tens of calls a frame
            if watches and watches[-1].recognizer is inst:
                return note(watches[-1], fn, args, kwargs)
            return fn(*args, **kwargs)

        return hook

    def _tracking_hook(self) -> Callable[..., Any]:
        # static_list is shared by every call on the instance: a still figure read while
        # another thread's call also tracks could be that call's, so overlaps are noted.
        inst, hooks = self.inst, self
        fn = _unhooked(inst, "target_radius", self.saved["target_radius"])

        def target_radius(*args: Any, **kwargs: Any) -> Any:
            w = _watching(inst)
            with hooks.lock:
                others = hooks.tracking
                hooks.tracking += 1
                hooks.tracking_entries += 1
                entered = hooks.tracking_entries
            try:
                return fn(*args, **kwargs)
            finally:
                with hooks.lock:
                    hooks.tracking -= 1
                    if w is not None and (others or hooks.tracking_entries != entered):
                        w.tracking_overlapped = True

        return target_radius


_hooks_by_instance: Dict[int, _Hooks] = {}
_hooks_lock = threading.Lock()


class Watch:
    """Reads the decisions of one call of ``recognizer`` on ``out_result_dict`` in ``mode``.

    Made just before the call (it notes the document as given); ``main`` makes the call,
    or the call is made inside ``with watch:`` on the same thread. Never raises by itself:
    whatever keeps it from reading the decisions is told by ``read``. hashes=True also
    keeps each motion visit's new hash, boxes=True which boxes' targets were still.
    """

    def __init__(
        self, recognizer: Any, out_result_dict: Any, mode: Any, hashes: bool = False, boxes: bool = False
    ) -> None:
        self.recognizer = recognizer
        self.out_result_dict = out_result_dict
        self.mode = mode
        self.hashes = hashes
        self.boxes = boxes
        self.still_targets: List[Optional[List[Tuple[int, ...]]]] = []
        self.motion = True
        self.visits: List[Tuple[Any, ...]] = []  # RegionVisit fields
        self.problem: Optional[str] = None
        self.crops = 0  # regions motion detection began
        self.splits = 0  # regions static-target removal began
        self.distances: Dict[int, Any] = {}
        self.new_hashes: Dict[int, Any] = {}
        self.still: List[Optional[int]] = []
        self.selecting = False  # the walk is over: the document went to alarm box selection
        self.tracking_overlapped = False
        self._hooks: Optional[_Hooks] = None
        try:
            self.motion = is_motion(mode)
            self.visits, complete = _visits(out_result_dict, self.motion)
            if not complete:
                self.problem = "the document holds something other than maps in lists where regions are walked"
        except Exception as exc:
            self.problem = "the document could not be read: %s: %s" % (type(exc).__name__, exc)

    def main(self, im: Any, dev_id: Any) -> Any:
        """``recognizer.main(im, dev_id, out_result_dict, mode)``, watched."""
        with self:
            return self.recognizer.main(im, dev_id, self.out_result_dict, self.mode)

    def __enter__(self) -> Watch:
        inst = self.recognizer
        try:
            with _hooks_lock:
                hooks = _hooks_by_instance.get(id(inst))
                if hooks is None:  # an open watch keeps inst alive: its id is not reused meanwhile
                    hooks = _Hooks(inst)
                    hooks.install(self.hashes)
                    _hooks_by_instance[id(inst)] = hooks
                elif self.hashes:
                    hooks.want_hashes()
                hooks.users += 1
            self._hooks = hooks
        except Exception as exc:  # no instance dict, say
            self.problem = self.problem or "the instance cannot be watched: %s: %s" % (type(exc).__name__, exc)
            return self
        _local.watches += (self,)
        return self

    def __exit__(self, *exc: Any) -> None:
        hooks, self._hooks = self._hooks, None
        if hooks is None:
            return
        _local.watches = tuple(w for w in _local.watches if w is not self)
        with _hooks_lock:
            hooks.users -= 1
            if hooks.users == 0:
                del _hooks_by_instance[id(hooks.inst)]
                hooks.remove()

    def visiting(self) -> Optional[RegionVisit]:
        """The region the call was at when it stopped (None before the first region or after
        the last, in alarm box selection and what follows it)."""
        begun = self.crops if self.motion else self.splits
        if self.selecting or not 0 < begun <= len(self.visits):
            return None
        return RegionVisit(*self.visits[begun - 1])

    def read(self, out: Any) -> List[RegionDecision]:
        """One RegionDecision per visited region, in the order visited, for the call that
        returned ``out``."""
        if self.problem:
            raise DecisionsUnreadable(self.problem)
        n = len(self.visits)
        begun, other = (self.crops, self.splits) if self.motion else (self.splits, self.crops)
        if begun != n or other or (not self.motion and len(self.still) != n):
            raise DecisionsUnreadable(
                "the call visited %d region%s in mode %r where the document has %d to visit"
                % (begun, "" if begun == 1 else "s", self.mode, n)
            )
        kept = _kept(out)
        removed = REMOVED_MOTION if self.motion else REMOVED_STILL
        decisions = []
        for i, (k, v, region, behavior, name, boxes, count, has_alarm) in enumerate(self.visits):
            code = NO_ALARM if not has_alarm else KEPT if id(region) in kept else removed
            still_boxes = None
            if self.motion:
                distance, still = self.distances.get(i, UNSTORED_DISTANCE), None
            else:
                distance, still = None, None if self.tracking_overlapped else self.still[i]
                if self.boxes and still is not None:
                    still_boxes = _still_positions(boxes, self.still_targets[i])
            decisions.append(
                RegionDecision(
                    k, v, behavior, name, boxes, count, code, distance, still, self.new_hashes.get(i), still_boxes
                )
            )
        return decisions
