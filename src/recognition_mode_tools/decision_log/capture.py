"""What one host call decided, read around the call (a stand-in with the shape of the
tool's decisions adapter, until the log moves onto it).

Motion detection's distances come from the hashes the instance stored before and after
the call; still counts are not read (None). Nothing here changes the instance.
"""

from __future__ import annotations

from typing import Any, List, NamedTuple, Optional

TARGET_RADIUS = "TargetRadius"
NO_ALARM, KEPT, REMOVED_MOTION, REMOVED_STILL = 0, 1, 2, 3
UNSTORED_DISTANCE = 100


class DecisionsUnreadable(Exception):
    pass


def is_motion(mode: object) -> bool:
    return not (mode == TARGET_RADIUS)


class RegionVisit(NamedTuple):
    k: int
    v: int
    region: Any
    behavior: Any
    name: Any
    boxes: Any
    box_count: int
    has_alarm: bool


class RegionDecision(NamedTuple):
    k: int
    v: int
    behavior: Any
    name: Any
    boxes: Any
    box_count: int
    code: int
    distance: Optional[int]
    still: Optional[int]
    new_hash: Optional[str]


def _count(boxes: Any) -> int:
    if type(boxes) in (list, tuple):
        return len(boxes)
    return 0 if boxes is None else (1 if boxes else 0)


class Watch:
    def __init__(self, recognizer: Any, out_result_dict: Any, mode: Any, hashes: bool = False) -> None:
        self.recognizer = recognizer
        self.out_result_dict = out_result_dict
        self.mode = mode
        self.motion = is_motion(mode)
        self.hashes = hashes
        self.visits: List[RegionVisit] = []
        self.stored: List[Any] = []
        self.dev_id: Any = None
        self.problem: Optional[str] = None
        try:
            for k, behaviour in enumerate(out_result_dict.get("alarmBehavior") or ()):
                result = behaviour.get("result")
                if not result:
                    continue
                for v, region in enumerate(result):
                    boxes = region.get("boxes")
                    self.visits.append(
                        RegionVisit(
                            k,
                            v,
                            region,
                            behaviour.get("behavior_number"),
                            region.get("roi_name"),
                            boxes,
                            _count(boxes),
                            bool(boxes),
                        )
                    )
        except Exception as exc:
            self.problem = repr(exc)

    def main(self, im: Any, dev_id: Any) -> Any:
        self.dev_id = dev_id
        if self.motion and self.problem is None:
            try:
                hashes = self.recognizer.move_id.get(dev_id) or {}
                self.stored = [(hashes.get(v.behavior) or {}).get(v.name) for v in self.visits]
            except Exception as exc:
                self.problem = repr(exc)
        return self.recognizer.main(im, dev_id, self.out_result_dict, self.mode)

    def read(self, out: Any) -> List[RegionDecision]:
        if self.problem:
            raise DecisionsUnreadable(self.problem)
        kept = set()
        for behaviour in out.get("alarmBehavior") or ():
            for region in behaviour.get("result") or ():
                kept.add(id(region))
        hashes = self.recognizer.move_id.get(self.dev_id, {}) if self.motion else {}
        seen: dict = {}
        for v in self.visits:
            key = (type(v.behavior), v.behavior, type(v.name), v.name)
            seen[key] = seen.get(key, 0) + 1
        out_visits = []
        for i, v in enumerate(self.visits):
            if not v.has_alarm:
                code = NO_ALARM
            elif id(v.region) in kept:
                code = KEPT
            else:
                code = REMOVED_MOTION if self.motion else REMOVED_STILL
            distance = new_hash = None
            if self.motion and seen[(type(v.behavior), v.behavior, type(v.name), v.name)] == 1:
                new_hash = (hashes.get(v.behavior) or {}).get(v.name)
                old = self.stored[i]
                if not old:
                    distance = UNSTORED_DISTANCE
                elif type(old) is str and type(new_hash) is str and len(old) == len(new_hash):
                    distance = sum(map(str.__ne__, old, new_hash))
            out_visits.append(
                RegionDecision(v.k, v.v, v.behavior, v.name, v.boxes, v.box_count, code, distance, None, new_hash)
            )
        return out_visits
