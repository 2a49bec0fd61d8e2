"""Camera threads at the edges of a host's life: daemon threads inside the module when the
process exits, a fork while a thread holds targets, two threads on one camera."""

import multiprocessing
import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from object_detection.post_processing.recognition_mode import main as mod
from object_detection.post_processing.recognition_mode.target import TargetRadius

DAEMON_EXIT = Path(__file__).resolve().parent.parent / "scripts" / "daemon_exit.py"
WATCHDOG = 60
BOXES = 250  # an association of 250 x 250 runs without the GIL
INFO = {"behavior_info": "B", "info_name": "N", "info_ftime": "T", "info_type": "Y"}


def frames(n=BOXES):
    r = random.Random(n)
    xy = [(r.randrange(1800), r.randrange(1000)) for _ in range(n)]
    return [[[x + d, y, x + d + 40, y + 80] for x, y in xy] for d in (-1, 0, 1)]


def document(boxes):
    region = {"roi_name": "r", "roi": [[0, 0], [1919, 0], [1919, 1079]], "boxes": list(boxes)}
    entry = {"behavior_number": 1, "alarm_info_dict": dict(INFO), "alarm_info": "", "result": [region]}
    return {"alarmBehavior": [entry]}


@pytest.mark.parametrize("run", range(2))
@pytest.mark.parametrize("case", ["association", "hash", "tracking", "shared", "motion"])
def test_process_exits_cleanly_with_daemon_threads_inside(case, run):
    proc = subprocess.run([sys.executable, str(DAEMON_EXIT), "--child", case], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]


def _use_camera_then_exit(rm, boxes):
    code = 1
    try:
        for t in rm.dev_id["cam"][1]["r"].state_list:
            t.box  # noqa: B018 - reading a target is what hung
        rm.main(None, "cam", document(boxes), "TargetRadius")
        code = 0
    finally:
        os._exit(code)


def _wait_child(pid):
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hang"
        time.sleep(0.01)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # forking a threaded process
@pytest.mark.parametrize("start", ["os.fork", "multiprocessing"])
def test_fork_child_finds_targets_free(start):
    rm = mod.RecognitionMode()
    boxes = frames()
    rm.main(None, "cam", document(boxes[0]), "TargetRadius")
    stop = threading.Event()
    calls = [0]

    def worker():
        while not stop.is_set():
            rm.main(None, "cam", document(boxes[calls[0] % 3]), "TargetRadius")
            calls[0] += 1

    def calling():  # the worker is calling: its associations let the GIL go
        seen, deadline = calls[0], time.monotonic() + WATCHDOG
        while calls[0] < seen + 2:
            assert thread.is_alive() and time.monotonic() < deadline, "the worker stopped"
            time.sleep(0.001)

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    try:
        outcomes = []
        for _ in range(3):
            calling()
            if start == "os.fork":
                pid = os.fork()
                if pid == 0:
                    _use_camera_then_exit(rm, boxes[1])
                outcomes.append(_wait_child(pid))
            else:
                proc = multiprocessing.get_context("fork").Process(target=_use_camera_then_exit, args=(rm, boxes[1]))
                proc.start()
                proc.join(20)
                if proc.is_alive():
                    proc.kill()
                    proc.join()
                    outcomes.append("hang")
                else:
                    outcomes.append(proc.exitcode)
            if outcomes[-1] != 0:
                break
    finally:
        stop.set()
        thread.join(WATCHDOG)
    assert outcomes == [0, 0, 0], "exit statuses of the children: %s" % outcomes


def _steps(path):
    """One step per thread, both on the same camera or the same targets."""
    if path == "main":
        rm = mod.RecognitionMode()
        boxes = frames()
        rm.main(None, "cam", document(boxes[0]), "TargetRadius")
        step = lambda k: rm.main(None, "cam", document(boxes[k % 3]), "TargetRadius")  # noqa: E731
        return [step, step]
    boxes = frames()
    targets = [TargetRadius(b, "1", 0.3, 0.75) for b in boxes[0]]
    labels = ["1"] * len(targets)
    associate = lambda k: TargetRadius.association(targets, boxes[k % 3], labels)  # noqa: E731
    if path == "association":
        return [associate, associate]
    return [associate, lambda k: [t.box for t in targets[:20]]]


@pytest.fixture
def rare_switching():
    # The GIL changes hands only where a thread lets it go (an association does): a waiter
    # must not depend on the interpreter forcing a switch to get its turn.
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    yield
    sys.setswitchinterval(old)


@pytest.mark.usefixtures("rare_switching")
@pytest.mark.parametrize("path", ["main", "association", "reader"])
def test_two_threads_on_one_camera_are_both_served(path):
    # Each thread keeps calling until both have made N calls: a thread that loses every
    # race for the targets never gets there while the other keeps calling.
    n = 20
    steps = _steps(path)
    done = [0, 0]
    errors = []
    stop = threading.Event()

    def loop(i):
        try:
            while not stop.is_set() and min(done) < n:
                steps[i](done[i])
                done[i] += 1
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(2)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + WATCHDOG
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stop.set()
    for t in threads:
        t.join(WATCHDOG)
    assert not errors, errors
    assert min(done) >= n, "calls made by each thread in %ss: %s" % (WATCHDOG, done)
