"""The replay's HTML report for a decision log: contact sheets from the log's thumbnails."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

from .. import report
from ..decisions import REMOVED_MOTION, REMOVED_STILL
from ..replay_engine import ReplayResult, Setting, Track
from .read import LOGGED, Filters, LogReader, Row
from .store import key_value, shown


def sheets(reader: LogReader) -> Callable[..., Tuple[Optional[bytes], int]]:
    """The report's contact sheet maker for a log: each removed alarm that has a thumbnail,
    beside the previous visit's (motion) under the frames and why."""
    import cv2
    import numpy as np

    blank = np.full((64, 64, 3), 235, np.uint8)

    def decode(data: Optional[bytes]) -> Any:
        if data is None:
            return blank
        picture = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        return blank if picture is None else picture

    def make(track: Track, si: int, s: Setting, limit: int) -> Tuple[Optional[bytes], int]:
        pairs = []
        dec = track.decisions[si]
        # Thumbnails exist for what the live calls removed; spread the sample over those.
        removed = [j for j, c in enumerate(dec) if c in (REMOVED_MOTION, REMOVED_STILL)]
        found = []
        for j in removed:
            call, seq = track.lines[j]
            thumbs = reader.thumbnails(call, seq)
            if 0 in thumbs:
                found.append((j, thumbs))
        if len(found) > limit:
            step = len(found) / float(limit)
            found = [found[int(i * step)] for i in range(limit)]
        for j, thumbs in found:
            if dec[j] == REMOVED_MOTION:
                why = "distance %d < move_thr %s" % (track.distances[j], s.move_thr)
            else:
                still = track.still[si][j]
                why = "%s of %d boxes still" % ("?" if still < 0 else still, track.boxes[j])
            caption = "previous -> %d: %s" % (track.frames[j], why)
            pairs.append(report._pair(cv2, np, decode(thumbs.get(1)), decode(thumbs[0]), caption))
        return report.sheet_jpeg(pairs), len(pairs)

    return make


def logged_result(reader: LogReader, rows: List[Row]) -> ReplayResult:
    """The log's own decisions as a one-setting replay result (the thresholds as logged)."""
    values = [{r.setting[i] for r in rows} for i in range(4)]
    move, iou, pix, tol = (key_value(v.pop()) if len(v) == 1 else LOGGED for v in values)
    res = ReplayResult([Setting(move, iou, pix, tol, 1, None)])
    seen_calls = set()
    for r in rows:
        camera = shown(r.camera)
        if r.call not in seen_calls:
            seen_calls.add(r.call)
            res.cameras[camera] = res.cameras.get(camera, 0) + 1
        key = (camera, shown(r.behavior), shown(r.region))
        res.counts_of(0, key).count(r.code, None)
        track = res.track_of((0,) + key)
        track.frames.append(r.frame)
        track.lines.append((r.call, r.seq))
        track.distances.append(-1 if r.distance is None else r.distance)
        track.boxes.append(r.nboxes)
        track.decisions[0].append(r.code)
        track.still[0].append(-1 if r.still is None else r.still)
    res.calls = len(seen_calls)
    return res


def report_input(reader: LogReader, res: ReplayResult, notes: List[str], sheet: int, **more: Any) -> report.ReportInput:
    s = res.settings[0]
    fields: Dict[str, Any] = {
        "mod": None,
        "recording": None,
        "module": {"file": "as logged", "version": None},
        "notes": notes,
        "truth": None,
        "bound": 0.02,
        "suggestions": None,
        "sheet": sheet,
        "show": None,
        "module_thresholds": tuple(value for _, value in s.thresholds()),
        "title": "decision log %s" % reader.where,
        "sheets": sheets(reader),
    }
    fields.update(more)
    return report.ReportInput(**fields)


def write_log_report(folder: str, reader: LogReader, rows: List[Row], f: Filters, sheet: int = 24) -> None:
    res = logged_result(reader, rows)
    notes = [
        "%d alarms of %d calls selected from the log (the decisions as the live calls made them)"
        % (len(rows), res.calls)
    ]
    report.write_report(folder, res, report_input(reader, res, notes, sheet))
