#!/usr/bin/env python
"""A host whose camera threads are daemon threads, inside the module when the process exits.

Each case starts daemon threads that call the module in a loop, lets every one of them get
going, and returns from the main thread at a random moment: the interpreter finalizes
while the threads are inside the module's GIL-free code or its calls into Python. Each run
is a fresh interpreter; the exit status of every run is counted (0 is a clean exit,
negative a signal: -6 SIGABRT, -11 SIGSEGV).

    python scripts/daemon_exit.py [--runs N] [--python EXE] [CASE ...]
    python scripts/daemon_exit.py --child CASE      one run, in this interpreter

Cases: association (250 x 250 targets and boxes, each thread its own targets), hash (the
native hash of 300 x 300 crops), tracking (main in "TargetRadius", 100 boxes a region,
which reads both clocks through Python), shared (two threads on one camera with 250
boxes: the second waits for the first), motion (main in any other mode, 8 regions).
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import subprocess
import sys
import threading
import time

THREADS = 3
CASES = ("association", "hash", "tracking", "shared", "motion")


def boxes(seed, n):
    r = random.Random(seed)
    out = []
    for _ in range(n):
        x, y = r.randrange(1800), r.randrange(1000)
        out.append([x, y, x + 40, y + 80])
    return out


INFO = {"behavior_info": "B", "info_name": "N", "info_ftime": "T", "info_type": "Y"}


def document(seed, n):
    return {
        "alarmBehavior": [
            {
                "behavior_number": 1002001,
                "alarm_info_dict": dict(INFO),
                "alarm_info": "",
                "result": [{"roi_name": "r", "roi": [[0, 0], [1919, 0], [1919, 1079]], "boxes": boxes(seed, n)}],
            }
        ]
    }


def steps(case):
    """One callable per thread: each call is one trip into the module."""
    from object_detection.post_processing.recognition_mode import main as mod

    if case == "association":
        from object_detection.post_processing.recognition_mode.target import TargetRadius

        def make(k):
            start = boxes(k, 250)
            targets = [TargetRadius(b, "1", 0.3, 0.75) for b in start]
            labels = ["1"] * len(start)
            return lambda: TargetRadius.association(targets, start, labels)

        return [make(k) for k in range(THREADS)]
    if case == "hash":
        import numpy as np

        rm = mod.RecognitionMode()
        crops = [np.random.default_rng(k).integers(0, 256, (300, 300, 3), dtype=np.uint8) for k in range(THREADS)]
        return [lambda c=c: rm.phash(c) for c in crops]
    if case in ("tracking", "shared"):
        rm = mod.RecognitionMode()
        n = 100 if case == "tracking" else 250

        def call(k):
            # Every frame fresh: the tracker empties a region's boxes when it finds them still.
            cam = "cam%d" % (k if case == "tracking" else 0)
            return lambda: rm.main(None, cam, document(k, n), "TargetRadius")

        return [call(k) for k in range(THREADS if case == "tracking" else 2)]
    if case == "motion":
        import numpy as np

        rm = mod.RecognitionMode()
        frame = np.random.default_rng(1).integers(0, 256, (1080, 1920, 3), dtype=np.uint8)

        def call(k):
            def doc():
                regions = [
                    {"roi_name": "r%d" % i, "roi": [[x, 50], [x + 300, 50], [x + 300, 350]], "boxes": [[1, 2, 3, 4]]}
                    for i, x in enumerate(range(0, 800, 100))
                ]
                return {"alarmBehavior": [{"behavior_number": 1, "alarm_info_dict": dict(INFO), "result": regions}]}

            return lambda: rm.main(frame, "cam%d" % k, doc(), "MoveDetect")

        return [call(k) for k in range(THREADS)]
    raise SystemExit("unknown case %r" % case)


def child(case):
    calls = steps(case)
    started = [False] * len(calls)
    done = [0] * len(calls)
    exiting = []

    def loop(i):
        started[i] = True
        try:
            while True:
                calls[i]()
                done[i] += 1
        except BaseException:
            if not exiting:  # a fault of the reproduction itself, not of the exit
                os._exit(3)
            raise

    for i in range(len(calls)):
        threading.Thread(target=loop, args=(i,), daemon=True).start()
    # Every thread past its first call: a size's first hash checks the scaling against
    # OpenCV's own, whose calls are OpenCV's to exit from. A thread that waits its turn on
    # a shared camera may not get one if waiters are not served in order: go on anyway.
    deadline = time.monotonic() + 10
    while not all(started) or (min(done) < 1 and time.monotonic() < deadline):
        time.sleep(0.002)
    time.sleep(random.uniform(0, 0.05))
    exiting.append(True)
    # Returning from here finalizes the interpreter with the threads still calling.


def runs(python, case, n, timeout):
    counts = collections.Counter()
    for _ in range(n):
        try:
            rc = subprocess.run(
                [python, os.path.abspath(__file__), "--child", case],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=timeout,
            ).returncode
        except subprocess.TimeoutExpired:
            rc = "hang"
        counts[rc] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", default=list(CASES))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    version = subprocess.run(
        [args.python, "-c", "import sys; print(sys.version.split()[0])"], capture_output=True, text=True, check=True
    ).stdout.strip()
    print("CPython %s, %d runs per case: exit statuses" % (version, args.runs))
    for case in args.cases:
        counts = runs(args.python, case, args.runs, args.timeout)
        detail = ", ".join("%s: %d" % (rc, k) for rc, k in sorted(counts.items(), key=str))
        print("%-12s %2d of %d clean   (%s)" % (case, counts[0], args.runs, detail))


if __name__ == "__main__":
    main()
