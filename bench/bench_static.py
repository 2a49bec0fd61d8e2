#!/usr/bin/env python
"""Static-target removal cost: target_radius per frame, and split alone.

Load: 5 behaviours x 4 regions x 6 boxes per frame, 200 frames whose boxes jitter by a
pixel or two (so most targets read as still). Figures, medians over the frames:

  target_radius   the module's call per frame, and per region / per box;
  trackers only   Camera.run on the same regions (the tracking components' share);
  python          the plain-Python model the tests check the module against, over the
                  same tracking components;
  split           split alone on a region's six boxes (ints, floats, numeral texts).

    python bench/bench_static.py [--frames N]
"""

import argparse
import importlib
import random
import statistics
import sys
import time

import numpy as np
from bench_motion import INFO, reference

mod = importlib.import_module("object_detection.post_processing.recognition_mode.main")

BEHAVIOURS, REGIONS, BOXES = 5, 4, 6


def static_docs(frames, seed=0, behaviours=BEHAVIOURS, regions=REGIONS, boxes=BOXES, jitter=2):
    """One fresh recognition result per frame; box corners wander by up to `jitter` pixels."""
    r = random.Random(seed)
    base = [
        [
            [[40 + 300 * reg + 45 * bx, 60 + 180 * b, 80 + 300 * reg + 45 * bx, 140 + 180 * b] for bx in range(boxes)]
            for reg in range(regions)
        ]
        for b in range(behaviours)
    ]
    docs = []
    for _ in range(frames):
        docs.append(
            {
                "alarmBehavior": [
                    {
                        "behavior_number": 1002001 + b,
                        "alarm_info_dict": dict(INFO),
                        "alarm_info": "",
                        "result": [
                            {
                                "roi_name": "roi%d" % reg,
                                "boxes": [[v + r.randint(-jitter, jitter) for v in box] for box in base[b][reg]],
                            }
                            for reg in range(regions)
                        ],
                    }
                    for b in range(behaviours)
                ]
            }
        )
    return docs


def tracker_kind():
    """Which tracking components are installed (they may be Python or compiled)."""
    m = sys.modules.get(getattr(mod.TargetRadius, "__module__", ""), None)
    path = getattr(m, "__file__", "") or ""
    return "%s (%s)" % (
        getattr(m, "__name__", "?").rsplit(".", 1)[-1],
        "compiled" if path.endswith((".so", ".pyd")) else "Python",
    )


def per_frame(fn, docs, dev="cam"):
    times = []
    for d in docs:
        t0 = time.perf_counter()
        fn(dev, d)
        times.append(time.perf_counter() - t0)
    return times


def trackers_only(docs):
    """Camera.run on every region of every frame, with split's output prepared beforehand."""
    rm = mod.RecognitionMode()
    prepared = [
        [
            (reg.get("roi_name"), *rm.split(reg["boxes"], e["behavior_number"]), e["behavior_number"])
            for e in d["alarmBehavior"]
            for reg in e["result"]
        ]
        for d in docs
    ]
    cams = {}
    times = []
    for regions in prepared:
        t0 = time.perf_counter()
        for name, boxes, classes, number in regions:
            cam = cams.get((number, name))
            if cam is None:
                cam = cams[(number, name)] = mod.Camera()
            cam.run(boxes, classes)
        times.append(time.perf_counter() - t0)
    return times


def split_cost(repeats=2000):
    rm = mod.RecognitionMode()
    cases = {
        "ints": [[100, 200, 150, 260]] * BOXES,
        "floats": [[100.5, 200.2, 150.9, 260.0]] * BOXES,
        "numeral texts": [["100", "200", "150", "260"]] * BOXES,
        "numpy array": np.array([[100, 200, 150, 260]] * BOXES),
    }
    out = {}
    py = reference.RecognitionMode()
    for label, boxes in cases.items():
        samples, py_samples = [], []
        for _ in range(15):
            t0 = time.perf_counter()
            for _ in range(repeats // 15):
                rm.split(boxes, 1002001)
            samples.append((time.perf_counter() - t0) / (repeats // 15))
            t0 = time.perf_counter()
            for _ in range(repeats // 15):
                py.split(boxes, 1002001)
            py_samples.append((time.perf_counter() - t0) / (repeats // 15))
        out[label] = (statistics.median(samples), statistics.median(py_samples))
    return out


def summary(times):
    s = sorted(times)
    return statistics.median(s), s[int(0.9 * (len(s) - 1))]


def main(argv=None):
    ap = argparse.ArgumentParser(description="target_radius per frame and split alone")
    ap.add_argument("--frames", type=int, default=200)
    args = ap.parse_args(argv)
    regions = BEHAVIOURS * REGIONS
    boxes = regions * BOXES
    print(
        "bench_static: %d behaviours x %d regions x %d boxes, %d frames with +-2 px jitter, Python %s, "
        "tracker: %s" % (BEHAVIOURS, REGIONS, BOXES, args.frames, sys.version.split()[0], tracker_kind())
    )
    results = {}
    for label, fn in (
        ("target_radius", lambda: per_frame(mod.RecognitionMode().target_radius, static_docs(args.frames))),
        ("trackers only", lambda: trackers_only(static_docs(args.frames))),
        ("python", lambda: per_frame(reference.RecognitionMode().target_radius, static_docs(args.frames))),
    ):
        results[label] = summary(fn())
    floor = results["trackers only"][0]
    print(
        "%-15s %12s %12s %12s %10s %16s"
        % ("", "frame med us", "frame p90 us", "region us", "box us", "x trackers only")
    )
    for label, (med, p90) in results.items():
        print(
            "%-15s %12.1f %12.1f %12.2f %10.2f %16.2f"
            % (label, med * 1e6, p90 * 1e6, med * 1e6 / regions, med * 1e6 / boxes, med / floor)
        )
    # What the module adds over the trackers themselves, per region.
    print(
        "module overhead over the trackers: %.2f us per region"
        % ((results["target_radius"][0] - floor) * 1e6 / regions)
    )
    print("split alone (%d boxes):" % BOXES)
    print("%-15s %10s %10s %12s %8s" % ("input", "module us", "per box us", "python us", "speedup"))
    for label, (m, p) in split_cost().items():
        print("%-15s %10.2f %10.3f %12.2f %8.1f" % (label, m * 1e6, m * 1e6 / BOXES, p * 1e6, p / m))
    return results


if __name__ == "__main__":
    main()
