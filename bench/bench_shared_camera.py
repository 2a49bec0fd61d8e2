#!/usr/bin/env python
"""Two threads on one camera (a worker pool taking frames from one queue): how long each
call of `main` ("TargetRadius", one region of n boxes) takes, its wait for the other
thread's association included, against one thread alone.

Both threads call without pause for S seconds; a call that is never served while the
other keeps calling lasts the whole round. Per round: one thread's median and longest
call, then the calls each of the two threads completed, the median and the longest call;
medians over the rounds. The longest calls include what the machine's other work costs.

    python bench/bench_shared_camera.py [--seconds S] [--rounds N] [--boxes 250 400]
"""

from __future__ import annotations

import argparse
import random
import statistics
import threading
import time

from object_detection.post_processing.recognition_mode import main as mod

INFO = {"behavior_info": "B", "info_name": "N", "info_ftime": "T", "info_type": "Y"}


def frames(n):
    """Three frames of n boxes, a pixel of jitter apart: every box keeps its target."""
    r = random.Random(n)
    xy = [(r.randrange(1800), r.randrange(1000)) for _ in range(n)]
    return [[[x + d, y, x + d + 40, y + 80] for x, y in xy] for d in (-1, 0, 1)]


def document(boxes):
    # main empties what it judges still: every call gets new maps and a new box list.
    region = {"roi_name": "r", "roi": [[0, 0], [1919, 0], [1919, 1079]], "boxes": list(boxes)}
    return {
        "alarmBehavior": [{"behavior_number": 1, "alarm_info_dict": dict(INFO), "alarm_info": "", "result": [region]}]
    }


def alone(n, seconds):
    """The durations of one thread's calls over one round."""
    rm = mod.RecognitionMode()
    boxes = frames(n)
    rm.main(None, "cam", document(boxes[0]), "TargetRadius")
    times, k, end = [], 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        doc = document(boxes[k % 3])
        t = time.perf_counter()
        rm.main(None, "cam", doc, "TargetRadius")
        times.append(time.perf_counter() - t)
        k += 1
    return times


def shared(n, seconds):
    """Per thread: the durations of its calls over one round."""
    rm = mod.RecognitionMode()
    boxes = frames(n)
    rm.main(None, "cam", document(boxes[0]), "TargetRadius")
    stop = threading.Event()
    start = threading.Barrier(3)
    times: list[list[float]] = [[], []]

    def worker(i):
        k = i
        start.wait()
        while not stop.is_set():
            doc = document(boxes[k % 3])
            t = time.perf_counter()
            rm.main(None, "cam", doc, "TargetRadius")
            times[i].append(time.perf_counter() - t)
            k += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    start.wait()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--boxes", type=int, nargs="*", default=[250, 400])
    args = parser.parse_args()
    print("two threads on one camera, %d rounds of %.1f s; medians over the rounds" % (args.rounds, args.seconds))
    print("ms per call; calls a / b: the calls each of the two threads completed in a round")
    head = ("boxes", "1 thread median", "longest", "2 threads median", "longest", "calls a / b")
    print("%-6s %16s %9s %17s %9s %16s" % head)
    for n in args.boxes:
        rows = []
        for _ in range(args.rounds):
            one = alone(n, args.seconds)
            two = shared(n, args.seconds)
            every = two[0] + two[1]
            counts = sorted(len(t) for t in two)
            rows.append((statistics.median(one), max(one), statistics.median(every), max(every), counts[0], counts[1]))
        m = [statistics.median(r[i] for r in rows) for i in range(6)]
        calls = "%d / %d" % (m[4], m[5])
        print("%-6d %16.2f %9.2f %17.2f %9.2f %16s" % (n, m[0] * 1e3, m[1] * 1e3, m[2] * 1e3, m[3] * 1e3, calls))


if __name__ == "__main__":
    main()
