#!/usr/bin/env python
"""What the decision log costs, and how fast it replays.

host     the time log.call adds on the host's thread per call (1080p, 10 regions of
         140x160 to 430x236, walkers and parked objects, both modes, thumbnails on and
         off): plain main() and log.call() on twin instances, call by call, each on the
         frame just written into the host's one frame buffer (as its decoder would; with
         --warm on the same frame objects, nothing written between calls), calls back to
         back (or --rate calls a second), median and p99 of each and their differences;
         goal at most 0.2 ms
bytes    the SQLite file per logged region visit, without and with thumbnails (goal
         without: under 100), and what a camera-day at 10 fps with 10 regions takes
writer   region visits a second the writer thread stores (the queue filled ahead of
         it, one core); goal 16 cameras x 10 regions x 10 fps = 1600 and more
replay   region visits replayed per second per motion setting, from a log of
         --visits visits: one setting, a 13-setting sweep (both counted by the
         database) and the sweep with a truth file (counted by numpy); goal 1 million

  python bench/bench_decision_log.py [--calls 1000] [--rate 160] [--warm] [--visits 2000000]
"""

import argparse
import importlib
import os
import random
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_replay import frames  # noqa: E402

from recognition_mode_tools import replay_engine as engine  # noqa: E402
from recognition_mode_tools.decision_log import DecisionLog  # noqa: E402
from recognition_mode_tools.decision_log.read import Filters, LogReader  # noqa: E402
from recognition_mode_tools.decision_log.replay import replay_log  # noqa: E402
from recognition_mode_tools.decision_log.store import open_store, pack_boxes  # noqa: E402

mod = importlib.import_module("object_detection.post_processing.recognition_mode.main")
SIZES = [
    (140, 160),
    (200, 180),
    (260, 200),
    (320, 210),
    (430, 236),
    (180, 170),
    (240, 190),
    (300, 220),
    (380, 230),
    (160, 165),
]


def regions():
    out = []
    for i, (w, h) in enumerate(SIZES):
        left = 40 + (i % 4) * 460
        top = 40 + (i // 4) * 330
        out.append([left, top, left + w, top + h])
    return out


def document(boxes, rects):
    result = []
    for n, (l, t, r, b) in enumerate(rects):
        inside = [list(bx) for bx in boxes if l <= (bx[0] + bx[2]) // 2 < r and t <= (bx[1] + bx[3]) // 2 < b]
        result.append({"roi_name": "r%d" % n, "roi": [[l, t], [r, t], [r, b], [l, b]], "boxes": inside})
    info = {"behavior_info": "p", "info_name": "cam", "info_ftime": "", "info_type": "1"}
    return {"alarmBehavior": [{"behavior_number": 1, "result": result, "alarm_info_dict": info}]}


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def host(calls, rate, warm, folder):
    pace = "%g calls a second per instance" % rate if rate else "back to back"
    frame = "the frames as they are" if warm else "each frame written into one buffer first"
    print("host: %d calls per mode, 1920x1080, %d regions, %s, %s" % (calls, len(SIZES), pace, frame))
    pictures = list(frames(40, seed=3))
    buf = np.empty_like(pictures[0][0])  # the host's frame buffer, rewritten for every call
    rects = regions()
    sizes = {}
    for thumbs in (True, False):
        path = os.path.join(folder, "host-%s.sqlite" % ("thumbs" if thumbs else "rows"))
        log = DecisionLog(path, thumbnails=thumbs, keep_days=None)
        for mode in ("MoveDetect", "TargetRadius"):
            plain, logged = mod.RecognitionMode(), mod.RecognitionMode()
            base, with_log = [], []
            due = time.perf_counter()
            for i in range(calls):
                if rate:
                    due += 1.0 / rate
                    time.sleep(max(0.0, due - time.perf_counter()))
                picture, boxes = pictures[i % len(pictures)]
                a, b = document(boxes, rects), document(boxes, rects)
                # Alternate which goes first: neither gets the other's warm caches every time.
                first, second = ((plain, a, base), (logged, b, with_log))[:: 1 if i % 2 else -1]
                for rm, doc, times in (first, second):
                    im = picture
                    if not warm:
                        im = buf
                        np.copyto(buf, picture)
                    t0 = time.perf_counter()
                    if rm is logged:
                        log.call(rm, im, "cam", doc, mode)
                    else:
                        rm.main(im, "cam", doc, mode)
                    times.append(time.perf_counter() - t0)
            med = statistics.median(with_log) - statistics.median(base)
            p99 = pct(with_log, 0.99) - pct(base, 0.99)
            print(
                "  %-12s thumbnails %-3s main median %.3f ms, p99 %.3f ms; with the log %.3f, %.3f: added "
                "median %.3f ms, p99 %.3f ms (goal <= 0.2 ms: %.2f x, %.2f x)"
                % (
                    mode,
                    "on" if thumbs else "off",
                    1e3 * statistics.median(base),
                    1e3 * pct(base, 0.99),
                    1e3 * statistics.median(with_log),
                    1e3 * pct(with_log, 0.99),
                    1e3 * med,
                    1e3 * p99,
                    med / 0.2e-3,
                    p99 / 0.2e-3,
                )
            )
        log.close()
        if log.dropped:
            print("  dropped: %s" % ", ".join("%s: %d calls, %d rows" % (k, c, r) for k, (c, r) in log.dropped.items()))
        with LogReader(path) as reader:
            summary = reader.summary()
        sizes[thumbs] = (_file_bytes(path), log.written_rows, summary["thumbnails"], summary["pictures"])
    print("bytes: SQLite file per logged region visit")
    for thumbs in (False, True):
        size, visits, shown, stored = sizes[thumbs]
        per = size / float(visits)
        day = per * 10 * len(SIZES) * 86400
        print(
            "  thumbnails %-3s %6.1f bytes a visit (%d visits%s); a camera-day at 10 fps, %d regions: %.2f GB%s"
            % (
                "on" if thumbs else "off",
                per,
                visits,
                ", %d thumbnails, %d pictures stored" % (shown, stored) if thumbs else "",
                len(SIZES),
                day / 1e9,
                "" if thumbs else " (goal < 100: %.2f x)" % (per / 100),
            )
        )


def _file_bytes(path):
    store = open_store(path)
    store.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    store.close()
    return sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))


def writer(folder, calls=20000):
    # Decisions as a 10-region call has them, queued faster than the writer stores them.
    from recognition_mode_tools.decisions import RegionDecision

    rng = random.Random(1)
    items = []
    for i in range(calls):
        visits = []
        for v in range(len(SIZES)):
            n = rng.choice((0, 1, 2))
            code = rng.choice((1, 2)) if n else 0
            visits.append(
                RegionDecision(
                    0, v, 1, "r%d" % v, [[100 + v, 200, 160, 380]] * n, n, code, rng.randint(0, 40), None, None
                )
            )
        head = (0, "cam%d" % (i % 16), i // 16, 1.7e9 + i, 1.7e9 + i, "MoveDetect", (9, 0.3, 0.75, 1))
        items.append((head, visits, None))
    log = DecisionLog(os.path.join(folder, "writer.sqlite"), thumbnails=False, queue_calls=calls + 1, keep_days=None)
    log._run_info[0] = ("bench", "")
    t0 = time.perf_counter()
    for item in items:
        log._queue.put_nowait(item)
    while log.written_calls < calls:
        time.sleep(0.005)
    dt = time.perf_counter() - t0
    log.close()
    rows = calls * len(SIZES)
    goal = 16 * 10 * 10
    print(
        "writer: %d region visits in %.2f s: %.0f visits/s on its one thread (goal %d: %.0f x)"
        % (rows, dt, rows / dt, goal, rows / dt / goal)
    )


def replay(folder, visits):
    path = os.path.join(folder, "replay.sqlite")
    store = open_store(path)
    per_call = len(SIZES)
    calls = visits // per_call
    rng = np.random.default_rng(2)
    dist = rng.integers(0, 30, size=calls * per_call)
    nboxes = rng.integers(0, 3, size=calls * per_call)
    boxes = {n: pack_boxes([[10, 20, 30, 40]] * n) for n in range(3)}
    with store.transaction():
        store.execute("INSERT INTO runs (started, host, pid, recognizer, module, hashes) VALUES (0, 'b', 0, '', '', 0)")
        store.execute("INSERT INTO modes (value) VALUES ('\"MoveDetect\"')")
        store.execute("INSERT INTO settings (move_thr, iou_thr, pix_thr, still_tol) VALUES ('9', '0.3', '0.75', '1')")
        for c in range(16):
            store.execute("INSERT INTO cameras (value) VALUES (?)", ('"cam%d"' % c,))
        for v in range(per_call):
            store.execute("INSERT INTO places (behavior, region) VALUES ('1', ?)", ('"r%d"' % v,))
        store.executemany(
            "INSERT INTO calls (id, run, camera, frame, time, wall, mode, setting) VALUES (?, 1, ?, ?, ?, ?, 1, 1)",
            [(i + 1, 1 + i % 16, i // 16, float(i), 1.7e9 + i * 0.00625) for i in range(calls)],
        )
        store.executemany(
            "INSERT INTO visits (call, seq, place, entry, nboxes, boxes, code, distance) "
            "VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
            [
                (
                    i // per_call + 1,
                    i % per_call,
                    i % per_call + 1,
                    int(nboxes[i]),
                    boxes[int(nboxes[i])],
                    int(nboxes[i] > 0),
                    int(dist[i]),
                )
                for i in range(calls * per_call)
            ],
        )
    store.close()
    truth_path = os.path.join(folder, "truth.csv")
    with open(truth_path, "w") as fh:
        for c in range(16):
            fh.write("cam%d,*,*,0,%d,activity\n" % (c, calls // 64))
    truth = engine.read_truth(truth_path)
    n = calls * per_call
    print("replay: a log of %d motion visits (%d calls of %d regions), medians of 3" % (n, calls, per_call))
    for label, thresholds, with_truth in (
        ("1 setting, database counts", [9], False),
        ("13 settings, database counts", list(range(4, 17)), False),
        ("13 settings with --truth, numpy counts", list(range(4, 17)), True),
    ):
        settings = [engine.Setting(m, 0.3, 0.75, 1, 1, None) for m in thresholds]
        times = []
        for _ in range(3):
            with LogReader(path) as reader:
                t0 = time.perf_counter()
                replay_log(reader, mod, settings, Filters(), truth if with_truth else None)
                times.append(time.perf_counter() - t0)
        t = statistics.median(times)
        rate = n * len(settings) / t
        print("  %-40s %.2f s: %.2f million visits/s per setting (goal 1: %.1f x)" % (label, t, rate / 1e6, rate / 1e6))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=1000, help="host calls per mode")
    ap.add_argument(
        "--rate",
        type=float,
        default=0.0,
        help="host calls a second (160: 16 cameras at 10 fps); 0 (the default): back to back",
    )
    ap.add_argument("--warm", action="store_true", help="host calls on the frames as they are, none rewritten")
    ap.add_argument("--visits", type=int, default=2000000, help="visits in the replay's log")
    ap.add_argument("--only", choices=("host", "writer", "replay"), help="one part (host includes bytes)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if args.only in (None, "host"):
            host(args.calls, args.rate, args.warm, folder)
        if args.only in (None, "writer"):
            writer(folder)
        if args.only in (None, "replay"):
            replay(folder, args.visits)


if __name__ == "__main__":
    main()
