"""The decision log: what it logs equals what the calls returned, a replay from it equals
direct calls, it never harms the host, and its query selects what it says.

Runs against SQLite, and against PostgreSQL when RM_TEST_POSTGRESQL names a server
(.ci/run starts one; scripts/pg_test_server.sh start does it by hand).
"""

import collections
import csv
import faulthandler
import importlib.util
import json
import os
import sqlite3
import threading
import time
import uuid

import cv2
import numpy as np
import pytest

from recognition_mode_tools import cli
from recognition_mode_tools.decision_log import DecisionLog
from recognition_mode_tools.decision_log.read import Filters, LogReader
from recognition_mode_tools.decision_log.replay import _kept_by
from recognition_mode_tools.decision_log.store import SQLiteStore, key_text, open_store

W, H = 192, 144
PG = os.environ.get("RM_TEST_POSTGRESQL")
if PG and importlib.util.find_spec("psycopg") is None:
    PG = None  # a leg without the postgres extra: .ci/run checks that its default leg has it


@pytest.fixture(autouse=True)
def watchdog():
    # A writer that never finishes must not hang the suite.
    faulthandler.dump_traceback_later(240, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def _pg_database():
    import psycopg

    name = "rm_" + uuid.uuid4().hex[:12]
    with psycopg.connect(PG, autocommit=True) as conn:
        conn.execute("CREATE DATABASE %s" % name)
    base, _, query = PG.partition("?")
    return name, base.rsplit("/", 1)[0] + "/" + name + ("?" + query if query else "")


def _pg_drop(name):
    import psycopg

    with psycopg.connect(PG, autocommit=True) as conn:
        conn.execute("DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)


@pytest.fixture(params=["sqlite", "postgresql"])
def target(request, tmp_path):
    if request.param == "sqlite":
        yield str(tmp_path / "decisions.sqlite")
        return
    if not PG:
        pytest.skip("RM_TEST_POSTGRESQL names no PostgreSQL server")
    name, url = _pg_database()
    yield url
    _pg_drop(name)


# ---------------------------------------------------------------- a generated street


def video(frames, seed):
    """(picture, boxes): two parked rectangles, a walker passing them, a slow one now and then."""
    rng = np.random.RandomState(seed)
    bg = cv2.GaussianBlur(rng.randint(0, 255, (H, W, 3)).astype(np.uint8), (0, 0), 2)
    out = []
    for i in range(frames):
        f = bg.copy()
        boxes = [[10, 80, 50, 130], [60, 90, 100, 135]]
        for b in boxes:
            cv2.rectangle(f, (b[0], b[1]), (b[2], b[3]), (0, 0, 200), -1)
        if i % 12 < 8:
            x = 4 + (9 * i) % 160
            boxes.append([x, 70, x + 22, 128])
            cv2.rectangle(f, (x, 70), (x + 22, 128), (200, 200, 0), -1)
        if 10 <= i % 20 < 16:
            x = 120 + 2 * (i % 20)
            boxes.append([x, 20, x + 16, 40])
            cv2.rectangle(f, (x, 20), (x + 16, 40), (0, 200, 0), -1)
        out.append((np.clip(f + rng.normal(0, 2, f.shape), 0, 255).astype(np.uint8), boxes))
    return out


def document(boxes):
    """7/left and "7"/left are two regions to the module (its keys keep their kind)."""
    left = [b for b in boxes if b[0] < 96]
    info = {"behavior_info": "p", "info_name": "n", "info_ftime": "t", "info_type": "1"}
    return {
        "alarmBehavior": [
            {
                "behavior_number": 7,
                "result": [
                    {"roi_name": "left", "roi": [[0, 0], [96, 144]], "boxes": [list(b) for b in left]},
                    {"roi_name": "right", "roi": [[96, 0], [192, 144]], "boxes": [b for b in boxes if b[0] >= 96]},
                    {"roi_name": "sky", "roi": [[0, 0], [192, 16]], "boxes": []},
                ],
                "alarm_info_dict": dict(info),
            },
            {"behavior_number": "9", "result": [], "alarm_info_dict": dict(info)},
            {
                "behavior_number": "7",
                "result": [
                    {"roi_name": "left", "roi": [[0, 0], [96, 144]], "boxes": [list(b) for b in left[:1]]},
                    {"roi": [[0, 60], [192, 144]], "boxes": [list(b) for b in boxes]},
                ],
                "alarm_info_dict": dict(info),
            },
        ]
    }


CAMERAS = {"gate": 1, 12: 2, "north": 3}
FRAMES = 40


def mode_of(i):
    return "TargetRadius" if (i // 10) % 2 else "MoveDetect"


def given(doc):
    """The regions of a document, and whether they have boxes, before the call (which
    replaces lists and empties still regions' boxes)."""
    return [[(r, bool(r["boxes"])) for r in b["result"]] for b in doc["alarmBehavior"]]


def decisions(regions, out, mode):
    """(k, v, code) of every region the mode's filter visits, from the returned document."""
    kept = {id(r) for b in out["alarmBehavior"] for r in b["result"]}
    found = []
    for k, result in enumerate(regions):
        for v, (r, boxes) in enumerate(result):
            code = 0 if not boxes else 1 if id(r) in kept else 2 if mode != "TargetRadius" else 3
            found.append((k, v, code))
    return found


class Host:
    """The module with a clock per thread (each camera its own time, 70 a frame: the
    600-second refresh falls inside the run) and thresholds set for a while."""

    def __init__(self, mod, **thresholds):
        self.mod = mod
        self.local = threading.local()
        self.thresholds = thresholds

    def __enter__(self):
        self.saved = {n: getattr(self.mod, n) for n in ("get_current_time",) + tuple(self.thresholds)}
        self.mod.get_current_time = lambda: self.local.now
        for name, value in self.thresholds.items():
            setattr(self.mod, name, value)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            setattr(self.mod, name, value)

    def camera(self, recognizer, cam, call, live):
        buf = np.zeros((H, W, 3), np.uint8)  # the host reuses its frame buffer
        for i, (picture, boxes) in enumerate(video(FRAMES, CAMERAS[cam])):
            self.local.now = 70.0 * i
            np.copyto(buf, picture)
            doc = document(boxes)
            regions = given(doc)
            out = call(recognizer, buf, cam, doc, mode_of(i))
            live[key_text(cam), i] = decisions(regions, out, mode_of(i))


def host_run(mod, log=None, threads=True, **thresholds):
    live = {}
    call = log.call if log is not None else lambda rm, im, cam, doc, mode: rm.main(im, cam, doc, mode)
    with Host(mod, **thresholds) as host:
        recognizer = mod.RecognitionMode()
        if threads:
            workers = [threading.Thread(target=host.camera, args=(recognizer, cam, call, live)) for cam in CAMERAS]
            for t in workers:
                t.start()
            for t in workers:
                t.join(120)
        else:
            for cam in CAMERAS:
                host.camera(recognizer, cam, call, live)
    return live


def logged(target):
    out = collections.defaultdict(list)
    with LogReader(target) as reader:
        for r in reader.rows(Filters(), alarms_only=False):
            v = sum(1 for k, _, _ in out[r.camera, r.frame] if k == r.entry)
            out[r.camera, r.frame].append((r.entry, v, r.code))
    return dict(out)


def replay_rows(target, tmp_path, *flags, stills=None):
    path = str(tmp_path / ("rows-%s.csv" % uuid.uuid4().hex[:6]))
    assert cli.main(["replay", target, "--csv", path, "--regions", "none", "--no-progress"] + list(flags)) == 0
    out = collections.defaultdict(list)
    with open(path, newline="") as fh:
        for row in csv.DictReader(fh):
            code = {"": 0, "kept": 1, "removedmotion": 2, "removedstill": 3}[row["decision"] + row["reason"]]
            out[row["camera"], int(row["frame"])].append((row["behavior"], row["region"], code))
            if stills is not None and row["still"] != "":
                stills.setdefault((row["camera"], int(row["frame"])), []).append(int(row["still"]))
    return dict(out)


def as_rows(live):
    """Live decisions in the replay CSV's terms."""
    names = [(7, "left"), (7, "right"), (7, "sky"), ("7", "left"), ("7", "")]
    out = {}
    for (cam, frame), found in live.items():
        out[json.loads(cam), frame] = [(str(names[i][0]), names[i][1], code) for i, (_, _, code) in enumerate(found)]
    return {(str(c), f): v for (c, f), v in out.items()}


def test_logged_and_replayed_decisions_equal_the_calls(mod, target, tmp_path):
    with DecisionLog(target, hashes=True) as log:
        live = host_run(mod, log)
    assert log.dropped == {} and log.written_calls == len(CAMERAS) * FRAMES
    assert logged(target) == live
    codes = collections.Counter(c for found in live.values() for _, _, c in found)
    assert codes[1] and codes[2] and codes[3]  # kept, removed by motion, removed as still
    # At the logged thresholds the replay gives the live decisions, and the still counts the
    # live calls' trackers reported ...
    stills = {}
    assert replay_rows(target, tmp_path, stills=stills) == as_rows(live)
    with LogReader(target) as reader:
        logged_stills = collections.defaultdict(list)
        for r in reader.rows(Filters(), alarms_only=False):
            if r.still is not None:
                logged_stills[json.loads(r.camera), r.frame].append(r.still)
    assert {(str(c), f): v for (c, f), v in logged_stills.items()} == stills and stills
    # ... and at others those of direct calls: motion from the logged distances, the rest
    # through fresh instances.
    other = {"move_thr": 4, "iou_thr": 0.5, "pix_thr": 0.6}
    direct = host_run(mod, threads=False, **other)
    assert direct != live
    flags = ["--move-thr", "4", "--iou-thr", "0.5", "--pix-thr", "0.6"]
    assert replay_rows(target, tmp_path, *flags) == as_rows(direct)
    # Every other frame, from the logged hashes, is what a host analysing those would see.
    recognizer = mod.RecognitionMode()
    half = {}
    for cam in CAMERAS:
        for i, (picture, boxes) in enumerate(video(FRAMES, CAMERAS[cam])):
            if i % 2 or mode_of(i) == "TargetRadius":
                continue
            doc = document(boxes)
            regions = given(doc)
            half[key_text(cam), i] = decisions(regions, recognizer.main(picture, cam, doc, "MoveDetect"), "MoveDetect")
    got = replay_rows(target, tmp_path, "--every", "2")
    want = as_rows(half)
    assert {k: v for k, v in got.items() if k in want} == want


# ---------------------------------------------------------------- never harms the host


def _disk_full(target, log, monkeypatch):
    # SQLite's own "database or disk is full", at a page limit just past what is there.
    connect = SQLiteStore._open

    def small(self):
        conn = connect(self)
        pages = conn.execute("PRAGMA page_count").fetchone()[0]
        conn.execute("PRAGMA max_page_count = %d" % (pages + 2))
        return conn

    monkeypatch.setattr(SQLiteStore, "_open", small)
    log._store.close()
    return lambda: None


def _writer_behind(target, log, monkeypatch):
    gate = threading.Event()
    insert = log._insert
    monkeypatch.setattr(log, "_insert", lambda *a: (gate.wait(30), insert(*a))[1])
    return gate.set


def _locked(target, log, monkeypatch):
    other = sqlite3.connect(target, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")
    monkeypatch.setattr(SQLiteStore, "busy_timeout", 0.05)
    log._store.close()

    def release():
        other.execute("ROLLBACK")
        other.close()

    return release


def _rolled_back(target, log, monkeypatch):
    # The first transaction fails after it has added its run: nothing of it may be named later.
    insert = log._insert_drops

    def once(store):
        monkeypatch.setattr(log, "_insert_drops", insert)
        raise sqlite3.OperationalError("disk I/O error")

    monkeypatch.setattr(log, "_insert_drops", once)
    return lambda: None


def _server_gone(target, log, monkeypatch):
    import psycopg

    name = target.split("?")[0].rsplit("/", 1)[1]
    with psycopg.connect(PG, autocommit=True) as conn:
        conn.execute("ALTER DATABASE %s ALLOW_CONNECTIONS false" % name)
        conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s", (name,))

    def back():
        with psycopg.connect(PG, autocommit=True) as conn:
            conn.execute("ALTER DATABASE %s ALLOW_CONNECTIONS true" % name)

    return back


@pytest.mark.parametrize(
    "fault, cause, backend",
    [
        (_disk_full, "disk full", "sqlite"),
        (_writer_behind, "writer behind (queue full)", "sqlite"),
        (_locked, "database locked", "sqlite"),
        (_rolled_back, "database unwritable", "sqlite"),
        (_server_gone, "database unreachable", "postgresql"),
    ],
    ids=["disk-full", "writer-behind", "database-locked", "rolled-back", "postgresql-gone"],
)
def test_faults_never_reach_the_host_and_losses_are_counted(mod, tmp_path, monkeypatch, fault, cause, backend):
    if backend == "postgresql":
        if not PG:
            pytest.skip("RM_TEST_POSTGRESQL names no PostgreSQL server")
        name, target = _pg_database()
    else:
        name, target = None, str(tmp_path / "decisions.sqlite")
    try:
        log = DecisionLog(target, queue_calls=16, close_timeout=5)
        lift = fault(target, log, monkeypatch)
        slowest = []

        class Timed:
            @staticmethod
            def call(rm, im, cam, doc, mode):
                t0 = time.perf_counter()
                try:
                    return log.call(rm, im, cam, doc, mode)
                finally:
                    slowest.append(time.perf_counter() - t0)

        during = host_run(mod, Timed, threads=False)
        assert during == host_run(mod, threads=False)  # the calls return what they would without the log
        assert max(slowest) < 0.5  # the host never waits for the database
        lost = log.dropped.get(cause)
        assert lost and lost[0] > 0, log.dropped
        lift()
        monkeypatch.undo()
        log._retry_at = 0.0
        log.close()
        # Once the fault is gone, the losses are written into the log itself.
        with LogReader(target) as reader:
            written = dict(reader.store.query("SELECT cause, sum(calls) FROM drops GROUP BY cause"))
        assert written == {c: n for c, (n, _) in log.dropped.items()}
        assert sum(written.values()) + log.written_calls == len(CAMERAS) * FRAMES
        # Every logged call and every loss names a run the log holds (none of a rolled-back
        # transaction), the losses their own.
        with LogReader(target) as reader:
            q = reader.store.query
            assert q("SELECT count(*) FROM calls WHERE run NOT IN (SELECT id FROM runs)")[0][0] == 0
            assert q("SELECT count(*) FROM drops WHERE run IS NULL OR run NOT IN (SELECT id FROM runs)")[0][0] == 0
    finally:
        if name:
            _pg_drop(name)


# ---------------------------------------------------------------- thumbnails


def parked_street(frames):
    """A parked car in the street region, a yard beside it; from frame 8 on a walker of 10 x 36
    pixels crosses the street, 7 pixels a frame, past the car."""
    rng = np.random.RandomState(5)
    bg = cv2.GaussianBlur(rng.randint(0, 255, (H, W, 3)).astype(np.uint8), (0, 0), 2).astype(np.int16)
    bg[60:130, 20:70] = (0, 0, 200)
    bg[:, 120:] += (0, 60, 0)
    out = []
    for i in range(frames):
        f = bg + rng.normal(0, 2, bg.shape)
        if i >= 8:
            x = 60 + 7 * (i - 8)
            f[90:126, x : x + 10] = (200, 200, 0)
        out.append(np.clip(f, 0, 255).astype(np.uint8))
    return out


STREET, YARD = (0, 0, 120, 144), (120, 0, 192, 144)


def test_unchanged_pictures_are_stored_once_and_every_removal_shows_its_own(mod, target):
    info = {"behavior_info": "p", "info_name": "n", "info_ftime": "t", "info_type": "1"}
    frames = parked_street(16)
    buf = np.zeros_like(frames[0])  # the host reuses its frame buffer
    saved = mod.move_thr
    mod.move_thr = 101  # every alarm removed by motion: each visit has its picture and its previous one
    try:
        with DecisionLog(target) as log:
            rm = mod.RecognitionMode()
            for f in frames:
                np.copyto(buf, f)
                regions = [
                    {"roi_name": name, "roi": [[l, t], [r, b]], "boxes": [[l + 20, 60, l + 40, 130]]}
                    for name, (l, t, r, b) in (("street", STREET), ("yard", YARD))
                ]
                doc = {"alarmBehavior": [{"behavior_number": 1, "result": regions, "alarm_info_dict": info}]}
                log.call(rm, buf, "gate", doc, "M")
    finally:
        mod.move_thr = saved
    assert log.dropped == {}

    def resolved(reader):
        """(frame, region) -> {prev: (picture, decoded thumbnail)} for every removal."""
        out = {}
        for r in reader.rows(Filters()):
            assert r.code == 2
            thumbs = reader.thumbnails(r.call, r.seq)
            ids = dict(
                reader.store.query("SELECT prev, picture FROM thumbs WHERE call = ? AND seq = ?", (r.call, r.seq))
            )
            decoded = {p: cv2.imdecode(np.frombuffer(j, np.uint8), cv2.IMREAD_COLOR) for p, j in thumbs.items()}
            out[r.frame, json.loads(r.region)] = {p: (ids[p], decoded[p]) for p in decoded}
        return out

    def shows(thumb, i, rect):
        """The thumbnail is the region's crop in frame i (every other pixel), give or take
        JPEG, with the walker where it stood."""
        l, t, r, b = rect
        want = frames[i][t:b:2, l:r:2]
        if thumb.shape != want.shape or cv2.absdiff(thumb, want).mean() > 12:
            return False
        x = 60 + 7 * (i - 8) + 5  # the walker's middle column
        return i < 8 or rect != STREET or np.abs(thumb[54, x // 2].astype(int) - (200, 200, 0)).max() < 40

    with LogReader(target) as reader:
        got = resolved(reader)
        for (i, name), pics in got.items():
            rect = STREET if name == "street" else YARD
            assert set(pics) == ({0, 1} if i else {0})
            assert shows(pics[0][1], i, rect)
            if i:  # the pair: the previous visit's picture is the one that visit showed
                assert pics[1][0] == got[i - 1, name][0][0]
        street = [got[i, "street"][0][0] for i in range(16)]
        # Unchanged, one picture; the walker, a picture a frame; the yard never changed.
        assert len(set(street[:8])) == 1 and len(set(street[7:])) == 9
        assert len({got[i, "yard"][0][0] for i in range(16)}) == 1
        assert reader.summary()["pictures"] == 10
        call_of = {r.frame: r.call for r in reader.rows(Filters())}
    # Retention takes the oldest calls; a picture stays while a call left shows it.
    store = open_store(target)
    DecisionLog._delete_before(store, call_of[5])
    store.close()
    with LogReader(target) as reader:
        after = resolved(reader)
        assert {k: {p: v[0] for p, v in pics.items()} for k, pics in after.items()} == {
            k: {p: v[0] for p, v in pics.items()} for k, pics in got.items() if k[0] >= 5
        }
        stored = reader.store.query("SELECT count(*) FROM pictures")[0][0]
        assert stored == len({v[0] for pics in after.values() for v in pics.values()})


# ---------------------------------------------------------------- the query


@pytest.fixture(scope="module")
def small_log(mod, tmp_path_factory):
    target = str(tmp_path_factory.mktemp("log") / "decisions.sqlite")
    with DecisionLog(target) as log:
        host_run(mod, log, threads=False)
    everything = str(tmp_path_factory.mktemp("all") / "all.csv")
    assert cli.main(["log", target, "--csv", everything, "--limit", "0"]) == 0
    with open(everything, newline="") as fh:
        return target, list(csv.DictReader(fh))


@pytest.mark.parametrize(
    "flags, keep",
    [
        (["--camera", "12"], lambda r: r["camera"] == "12"),
        (["--camera", "gate", "--region", "left"], lambda r: r["camera"] == "gate" and r["region"] == "left"),
        (["--region", ""], lambda r: r["region"] == ""),
        (["--removed"], lambda r: r["decision"] == "removed"),
        (["--kept", "--camera", "north"], lambda r: r["decision"] == "kept" and r["camera"] == "north"),
        (["--reason", "still"], lambda r: r["reason"] == "still"),
        (["--removed", "--reason", "motion"], lambda r: r["reason"] == "motion"),
    ],
    ids=["camera", "camera-region", "unnamed", "removed", "kept", "still", "motion"],
)
def test_query_selects_what_its_flags_say(small_log, tmp_path, flags, keep):
    target, everything = small_log
    assert everything and all(r["decision"] for r in everything)  # alarms only: regions with boxes
    assert list(everything[0]) == (
        "camera frame time mode behavior region boxes decision reason distance move_thr still iou_thr pix_thr "
        "still_tol wall".split()
    )
    motion = [r for r in everything if r["mode"] == "MoveDetect"]
    # "-" for a threshold the row's mode never reads, as in the replay's CSV
    assert all(r["distance"] != "" and r["move_thr"] == "9" and r["iou_thr"] == "-" for r in motion)
    still = [r for r in everything if r["mode"] == "TargetRadius"]
    assert all(r["distance"] == "" and r["still_tol"] == "1" and r["move_thr"] == "-" for r in still)
    path = str(tmp_path / "rows.csv")
    assert cli.main(["log", target, "--csv", path] + flags) == 0
    with open(path, newline="") as fh:
        got = list(csv.DictReader(fh))
    want = [r for r in everything if keep(r)]
    assert got == want and want
    # Time bounds: the whole span selects all, the span after it nothing.
    assert cli.main(["log", target, "--csv", path, "--since", "0", "--until", str(time.time() + 60)]) == 0
    with open(path, newline="") as fh:
        assert len(list(csv.DictReader(fh))) == len(everything)


@pytest.mark.parametrize("what", ["foreign-csv", "csv-is-folder", "csv-inside-report", "foreign-report"])
def test_outputs_never_replace_what_the_tool_did_not_write(small_log, tmp_path, what):
    target = small_log[0]
    report, path = tmp_path / "report", tmp_path / "rows.csv"
    if what == "foreign-csv":
        path.write_text("my notes\n")
    elif what == "csv-is-folder":
        path.mkdir()
    elif what == "csv-inside-report":
        path = report / "rows.csv"
    else:
        report.mkdir()
        (report / "notes.txt").write_text("mine")
    before = sorted((p, p.stat().st_mtime_ns) for p in tmp_path.rglob("*"))
    assert cli.main(["log", target, "--csv", str(path), "--report", str(report)]) == 1
    assert sorted((p, p.stat().st_mtime_ns) for p in tmp_path.rglob("*")) == before
    # A folder the tool wrote is replaced.
    fresh = tmp_path / "fresh"
    for _ in range(2):
        assert (
            cli.main(["log", target, "--removed", "--camera", "gate", "--region", "left", "--report", str(fresh)]) == 0
        )
    assert "data:image/jpeg;base64," in (fresh / "index.html").read_text()


# ---------------------------------------------------------------- the motion decision


@pytest.mark.parametrize("move_thr", [0, 1, 9, 9.5, 100, 101, float("inf"), float("nan")])
def test_motion_decision_from_a_distance_is_the_modules(mod, move_thr):
    distances = [0, 1, 8, 9, 10, 99, 100]
    picture = np.zeros((8, 8, 3), np.uint8)

    class Fixed(mod.RecognitionMode):
        def distance(self, hash1, hash2):
            return self.fixed

    region = {"roi_name": "r", "roi": [[0, 0], [8, 8]], "boxes": [[1, 1, 4, 4]]}
    info = {"behavior_info": "", "info_name": "", "info_ftime": "", "info_type": ""}
    saved = mod.move_thr
    mod.move_thr = move_thr
    try:
        module = []
        for d in distances:
            rm = Fixed()
            rm.fixed = d
            # A first visit counts 100 without asking distance(); the second asks it.
            for _ in range(2):
                doc = {"alarmBehavior": [{"behavior_number": 1, "result": [dict(region)], "alarm_info_dict": info}]}
                out = rm.main(picture, "c", doc, "MoveDetect")
            module.append(bool(out["alarmBehavior"]))
        first = rm.main(
            picture,
            "new",
            {"alarmBehavior": [{"behavior_number": 1, "result": [dict(region)], "alarm_info_dict": info}]},
            "M",
        )
    finally:
        mod.move_thr = saved
    assert list(_kept_by(np.array(distances), move_thr)) == module
    assert bool(_kept_by(np.array([100]), move_thr)[0]) == bool(first["alarmBehavior"])


def test_a_database_of_something_else_is_refused_untouched(tmp_path):
    path = str(tmp_path / "app.db")
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE calls (who TEXT)")
    conn.commit()
    conn.close()
    with open(path, "rb") as fh:
        before = fh.read()
    with pytest.raises(Exception, match="something else"):
        DecisionLog(path)
    with open(path, "rb") as fh:
        assert fh.read() == before
