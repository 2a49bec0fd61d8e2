"""What a decision log says: which alarms were removed, when, where and why.

    recognition-mode log TARGET [--camera ID] [--region NAME] [--since T] [--until T]
                         [--removed | --kept] [--reason motion|still] [--csv FILE]
                         [--report DIR] [--summary] [--limit N]

TARGET is the log's file (or a sqlite:/// URL) or a postgresql:// URL. Every alarm that
passed the stage (a region with boxes) is a row: camera, frame (the camera's call index),
time (the module's clock when the call was made), mode, behaviour, region, boxes, the
decision and its reason with the figure behind it (the hash distance and move_thr, or the
still targets) and the thresholds in force. T is seconds since the epoch, a local date and
time (2024-05-01T03:12), a time of day (03:12: its latest past occurrence) or 2h, 30m (before now).
"""

from __future__ import annotations

import csv
import sys
from typing import Any, List, Optional

from ..decisions import DECISION_TEXT, TARGET_RADIUS
from ..outputs import OutputRefused, Outputs
from .read import Filters, LogReader, Row, parse_when, wall_text
from .store import LogError, key_text, parse_target, shown

_TARGET_RADIUS = key_text(TARGET_RADIUS)  # the mode as logged

CSV_FIELDS = [
    "camera",
    "frame",
    "time",
    "mode",
    "behavior",
    "region",
    "boxes",
    "decision",
    "reason",
    "distance",
    "move_thr",
    "still",
    "iou_thr",
    "pix_thr",
    "still_tol",
    "wall",
]


def configure(parser: Any) -> None:
    parser.add_argument("target", help="the log: a file, a sqlite:/// URL or a postgresql:// URL")
    parser.add_argument("--camera", action="append", help="only this camera (repeatable)")
    parser.add_argument("--region", action="append", help="only this region name (repeatable; '' for unnamed)")
    parser.add_argument("--since", help="from this time on (see above)")
    parser.add_argument("--until", help="before this time")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--removed", action="store_true", help="only removed alarms")
    which.add_argument("--kept", action="store_true", help="only kept alarms")
    parser.add_argument("--reason", choices=("motion", "still"), help="only alarms removed for this reason")
    parser.add_argument("--csv", help="write every selected row to this CSV file")
    parser.add_argument("--report", help="write an HTML report (index.html, thumbnails inlined) into this folder")
    parser.add_argument("--summary", action="store_true", help="what the log holds: cameras, span, rows, drops")
    parser.add_argument("--limit", type=int, default=100, help="rows printed (default 100; --csv writes them all)")


def filters_of(args: Any) -> Filters:
    codes: Optional[List[int]] = None
    if args.removed:
        codes = [2, 3]
    elif args.kept:
        codes = [1]
    return Filters(
        cameras=args.camera,
        regions=args.region,
        since=parse_when(args.since, "--since") if args.since else None,
        until=parse_when(args.until, "--until") if args.until else None,
        codes=codes,
        reason=args.reason,
    )


def fields(r: Row) -> dict:
    decision, reason = DECISION_TEXT[r.code]
    move, iou, pix, tol = (shown(x) for x in r.setting)
    # As in the replay's CSV, "-" stands for a threshold the row's mode never reads. A mode
    # logged as JSON tells exactly; another kind of mode, by whether motion left a distance.
    motion = r.distance is not None if r.mode.startswith("~") else r.mode != _TARGET_RADIUS
    return {
        "camera": shown(r.camera),
        "frame": r.frame,
        "time": "" if r.time is None else repr(r.time),
        "mode": shown(r.mode),
        "behavior": shown(r.behavior),
        "region": shown(r.region),
        "boxes": r.nboxes,
        "decision": decision,
        "reason": reason,
        "distance": "" if r.distance is None else r.distance,
        "move_thr": move if motion else "-",
        "still": "" if r.still is None else r.still,
        "iou_thr": "-" if motion else iou,
        "pix_thr": "-" if motion else pix,
        "still_tol": "-" if motion else tol,
        "wall": wall_text(r.wall),
    }


def table(rows: List[dict]) -> str:
    header = ["time"] + [f for f in CSV_FIELDS if f not in ("time", "wall")]
    cells = [[r["wall"]] + [str(r[f]) for f in header[1:]] for r in rows]
    widths = [max([len(h)] + [len(c[i]) for c in cells]) for i, h in enumerate(header)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    lines += ["  ".join(c.ljust(w) for c, w in zip(cell, widths)).rstrip() for cell in cells]
    return "\n".join(lines)


def summary_text(s: dict) -> str:
    out = ["log %s (schema %d, %d run%s)" % (s["target"], s["schema"], s["runs"], "" if s["runs"] == 1 else "s")]
    if s["calls"]:
        out.append("calls %d from %s to %s" % (s["calls"], wall_text(s["first"]), wall_text(s["last"])))
    else:
        out.append("calls 0")
    for cam, n, lo, hi in s["cameras"]:
        out.append("  camera %s: %d calls, %s to %s" % (cam, n, wall_text(lo), wall_text(hi)))
    v = s["visits"]
    out.append(
        "region visits %d: %d alarms, %d kept, %d removed by motion, %d removed as still; %d without boxes"
        % (sum(v.values()), v.get(1, 0) + v.get(2, 0) + v.get(3, 0), v.get(1, 0), v.get(2, 0), v.get(3, 0), v.get(0, 0))
    )
    out.append("thumbnails %d (%d pictures stored), hashes %d" % (s["thumbnails"], s["pictures"], s["hashes"]))
    for setting, n in s["settings"]:
        out.append("  thresholds move_thr=%s iou_thr=%s pix_thr=%s still_tol=%s: %d calls" % (setting + (n,)))
    if s["drops"]:
        out.append("dropped (not logged):")
        for cause, calls, rows, lo, hi in s["drops"]:
            out.append("  %s: %d calls, %d rows (%s to %s)" % (cause, calls, rows, wall_text(lo), wall_text(hi)))
    else:
        out.append("dropped: nothing")
    return "\n".join(out)


def run(args: Any) -> int:
    try:
        f = filters_of(args)
        kind, where = parse_target(args.target)
        protected = [where, where + "-wal", where + "-shm"] if kind == "sqlite" else []
        plan = Outputs(args.csv, args.report, protected, [",".join(CSV_FIELDS)])
        with LogReader(args.target) as log:
            if args.summary:
                print(summary_text(log.summary()))
                if not (args.csv or args.report):
                    return 0
            with plan:
                writer = None
                if plan.csv_file is not None:
                    writer = csv.DictWriter(plan.csv_file, fieldnames=CSV_FIELDS)
                    writer.writeheader()
                shown_rows: List[dict] = []
                selected = 0
                collect = plan.report_tmp is not None
                rows: List[Row] = []
                for r in log.rows(f):
                    selected += 1
                    d = fields(r)
                    if writer is not None:
                        writer.writerow(d)
                    if len(shown_rows) < args.limit and not args.summary:
                        shown_rows.append(d)
                    if collect:
                        rows.append(r)
                if plan.report_tmp is not None:
                    from .report import write_log_report

                    write_log_report(plan.report_tmp, log, rows, f)
                written = plan.commit()
            if not args.summary:
                if shown_rows:
                    print(table(shown_rows))
                more = selected - len(shown_rows)
                print(
                    "%d row%s%s"
                    % (
                        selected,
                        "" if selected == 1 else "s",
                        "; %d not shown (--csv FILE writes all)" % more if more else "",
                    ),
                    file=sys.stderr,
                )
            for line in written:
                print(line, file=sys.stderr)
    except (LogError, OutputRefused) as exc:
        print("recognition-mode log: %s" % exc, file=sys.stderr)
        return 1
    return 0
