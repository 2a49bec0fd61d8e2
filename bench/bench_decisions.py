#!/usr/bin/env python
"""What reading a call's decisions (recognition_mode_tools.decisions.Watch) costs the host's
thread, per region.

For each workload, the host's call ``main`` alone against the same call watched and read
(``Watch(...)``, ``watch.main``, ``watch.read``), on one instance, calls in turn:

  motion 64x64     motion detection, 20 regions of 64x64 on a 1080p frame
  motion 300x300   the same with 300x300 regions
  still            "TargetRadius", 5 behaviours x 4 regions x 6 boxes
  motion, hashes   64x64 with hashes=True (each visit's new hash kept)

Figures are medians over interleaved repeats of one run: microseconds per call, the
difference per region, and the ratio.

    python bench/bench_decisions.py [--repeats N]
"""

import argparse
import copy
import importlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_motion import make_frame, motion_doc, region_boxes  # noqa: E402
from bench_static import static_docs  # noqa: E402

from recognition_mode_tools.decisions import Watch  # noqa: E402

mod = importlib.import_module("object_detection.post_processing.recognition_mode.main")


def per_call(fn, docs):
    """Seconds per call of fn(doc) over fresh copies of docs (copied untimed)."""
    fresh = [copy.deepcopy(d) for d in docs]
    t0 = time.perf_counter()
    for d in fresh:
        fn(d)
    return (time.perf_counter() - t0) / len(fresh)


def measure(name, frame, docs, mode, regions, repeats, hashes=False):
    plain, watched = mod.RecognitionMode(), mod.RecognitionMode()

    def host(doc):
        plain.main(frame, "cam", doc, mode)

    def observed(doc):
        seen = Watch(watched, doc, mode, hashes=hashes)
        seen.read(seen.main(frame, "cam"))

    for fn in (host, observed):  # first sight: stored hashes, trackers
        per_call(fn, docs[:2])
    a, b = [], []
    for _ in range(repeats):
        a.append(per_call(host, docs))
        b.append(per_call(observed, docs))
    ta, tb = statistics.median(a) * 1e6, statistics.median(b) * 1e6
    print("  %-16s %10.1f %10.1f %12.2f %8.3f" % (name, ta, tb, (tb - ta) / regions, tb / ta if ta else float("nan")))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args(argv)
    frame = make_frame(0)
    print("us per call, medians of %d interleaved repeats" % args.repeats)
    print("  %-16s %10s %10s %12s %8s" % ("workload", "main", "watched", "+us/region", "ratio"))
    for side in (64, 300):
        docs = [motion_doc(region_boxes(side, side, n=20))] * 20
        measure("motion %dx%d" % (side, side), frame, docs, "MoveDetect", 20, args.repeats)
    measure("still", None, static_docs(40), "TargetRadius", 20, args.repeats)
    docs = [motion_doc(region_boxes(64, 64, n=20))] * 20
    measure("motion, hashes", frame, docs, "MoveDetect", 20, args.repeats, hashes=True)


if __name__ == "__main__":
    main()
