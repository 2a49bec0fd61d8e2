"""recognition-mode record / detect / replay: the integrator's tuning tool.

Scenes are generated: a textured background with sensor noise, a parked rectangle and a
moving one, 160x120, a few dozen frames.
"""

import ast
import collections
import csv
import errno
import glob
import hashlib
import html.parser
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

import recognition_mode_tools
from recognition_mode_tools import Recorder, RecordingError, cli, open_recording, recording
from recognition_mode_tools import replay_engine as engine

MAIN = "object_detection.post_processing.recognition_mode.main"
W, H = 160, 120


def scene(frames, seed):
    """(picture, boxes) per frame: a parked box, and a moving one that leaves now and then."""
    rng = np.random.RandomState(seed)
    bg = cv2.GaussianBlur(rng.randint(0, 255, (H, W, 3)).astype(np.uint8), (0, 0), 2)
    out = []
    for i in range(frames):
        f = bg.copy()
        boxes = [[10, 60, 40, 100]]
        cv2.rectangle(f, (10, 60), (40, 100), (0, 0, 255), -1)
        if i % 10 < 7:
            x = 20 + 5 * i % 110
            boxes.append([x, 20, x + 20, 50])
            cv2.rectangle(f, (x, 20), (x + 20, 50), (255, 255, 0), -1)
        out.append((np.clip(f + rng.normal(0, 2, f.shape), 0, 255).astype(np.uint8), boxes))
    return out


def document(camera, boxes, frame):
    halves = [
        ("left", [[0, 0], [80, 0], [80, 120], [0, 120]], lambda b: b[0] < 80),
        ("right", [[80, 0], [160, 0], [160, 120], [80, 120]], lambda b: b[0] >= 80),
        ("", [[0, 0], [159, 119]], lambda b: True),
    ]  # unnamed: clears its behaviour when still
    return {
        "alarmBehavior": [
            {
                "behavior_number": 7,
                "alarm_info": "",
                "result": [
                    {"roi_name": name, "roi": roi, "boxes": [b for b in boxes if keep(b)]}
                    for name, roi, keep in halves[:2]
                ],
                "alarm_info_dict": {
                    "behavior_info": "p",
                    "info_name": str(camera),
                    "info_ftime": str(frame),
                    "info_type": "1",
                    "info_rois": "",
                },
            },
            {
                "behavior_number": "8",
                "alarm_info": "",
                "result": [{"roi_name": halves[2][0], "roi": halves[2][1], "boxes": [list(b) for b in boxes]}],
                "alarm_info_dict": {
                    "behavior_info": "q",
                    "info_name": str(camera),
                    "info_ftime": "",
                    "info_type": "2",
                    "info_rois": "",
                },
            },
        ],
        "frame_note": frame,
    }


def host_run(mod, rec, frames=24, thresholds=None):
    """A host's loop over two cameras, both modes, a clock that crosses the refresh period;
    returns the documents main gave back. Recorded when rec is given."""
    saved = {n: getattr(mod, n) for n in ("move_thr", "iou_thr", "pix_thr", "still_tol", "get_current_time")}
    now = [0.0]
    mod.get_current_time = lambda: now[0]
    for name, value in (thresholds or {}).items():
        setattr(mod, name, value)
    cams = {"gate": scene(frames, 1), 12: scene(frames, 2)}
    buf = np.zeros((H, W, 3), np.uint8)  # the host reuses one frame buffer
    recognizer = mod.RecognitionMode()
    outs = []
    try:
        for i in range(frames):
            for cam, pictures in cams.items():
                now[0] = 70.0 * i
                np.copyto(buf, pictures[i][0])
                mode = "TargetRadius" if (i // 6) % 2 else "MoveDetect"
                doc = document(cam, pictures[i][1], i)
                if rec is None:
                    out = recognizer.main(buf, cam, doc, mode)
                else:
                    out = rec.call(recognizer, buf, cam, doc, mode)
                outs.append(json.dumps(out, sort_keys=True))
    finally:
        for name, value in saved.items():
            setattr(mod, name, value)
    return outs


def folder_digest(folder):
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            h.update(path.encode())
            with open(path, "rb") as fh:
                h.update(fh.read())
    return h.hexdigest()


@pytest.fixture(scope="module")
def recorded(mod, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("rec") / "gate")
    with Recorder(folder) as rec:
        live = host_run(mod, rec)
    return folder, live


def test_replay_gives_the_direct_calls_documents(mod, recorded):
    folder, live = recorded
    # Recording changes nothing the calls return.
    assert host_run(mod, None) == live
    other = {"move_thr": 4, "iou_thr": 0.5, "pix_thr": 0.6, "still_tol": 0}
    direct_other = host_run(mod, None, thresholds=other)
    assert direct_other != live
    got = collections.defaultdict(list)
    settings = [
        engine.Setting(mod.move_thr, mod.iou_thr, mod.pix_thr, mod.still_tol, 1, None),
        engine.Setting(other["move_thr"], other["iou_thr"], other["pix_thr"], other["still_tol"], 1, None),
    ]
    res = engine.replay(
        open_recording(folder),
        mod,
        settings,
        on_call=lambda si, call, out: got[si].append(json.dumps(out, sort_keys=True)),
    )
    # Settings replayed side by side in one pass each see only their own thresholds.
    assert got[0] == live
    assert got[1] == direct_other
    assert res.totals(0).motion and res.totals(0).still and res.totals(0).kept
    assert (mod.move_thr, mod.iou_thr, mod.pix_thr, mod.still_tol) == settings[0][:4]
    # The frames come back as the live calls saw them.
    call, picture = next(iter(open_recording(folder)))
    assert (call["dev_id"], call["frame"]) == ("gate", 0)
    assert np.array_equal(picture, scene(1, 1)[0][0])


class Tables(html.parser.HTMLParser):
    """Text of the cells of every table with an id."""

    def __init__(self):
        html.parser.HTMLParser.__init__(self)
        self.tables, self.current, self.row, self.cell = {}, None, None, None

    def handle_starttag(self, tag, attrs):
        if tag == "table" and dict(attrs).get("id"):
            self.current = self.tables.setdefault(dict(attrs)["id"], [])
        elif tag == "tr" and self.current is not None:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if tag == "table":
            self.current = None
        elif tag == "tr" and self.row is not None:
            self.current.append(self.row)
            self.row = None
        elif tag in ("td", "th") and self.cell is not None:
            self.row.append("".join(self.cell).strip())
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def tool(*args, **kw):
    return subprocess.run(
        [sys.executable, "-m", "recognition_mode_tools"] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        **kw,
    )


def test_detect_then_replay_report_counts_equal_the_csv(tmp_path):
    video = str(tmp_path / "street.avi")
    writer = cv2.VideoWriter(video, cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*"MJPG"), 10, (W, H))
    for picture, _ in scene(24, 3):
        writer.write(picture)
    writer.release()
    regions = tmp_path / "regions.json"
    regions.write_text(
        json.dumps({"west": [[0, 0], [80, 0], [80, 119], [0, 119]], "east": [[80, 0], [159, 0], [159, 119], [80, 119]]})
    )
    rec = str(tmp_path / "rec")
    p = tool("detect", video, "--out", rec, "--regions", str(regions), "--detector", "motion", "--behavior", "3")
    assert p.returncode == 0, p.stderr
    truth = tmp_path / "truth.csv"
    truth.write_text(
        "camera,behaviour,region,first,last,label\nstreet,3,west,0,23,activity\nstreet,*,east,0,23,nuisance\n"
    )
    out_csv, report = str(tmp_path / "rows.csv"), str(tmp_path / "report")
    before = folder_digest(rec)
    p = tool(
        "replay",
        rec,
        "--move-thr",
        "4:12:4",
        "--still-tol",
        "0,1",
        "--mode",
        "MoveDetect,TargetRadius",
        "--csv",
        out_csv,
        "--report",
        report,
        "--truth",
        str(truth),
        "--show",
        "move_thr=12,mode=MoveDetect",
        "--no-progress",
    )
    assert p.returncode == 0, p.stderr
    assert folder_digest(rec) == before
    assert "suggested:" in p.stdout or "holds it back" in p.stdout
    with open(out_csv, newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert {r["mode"] for r in rows} == {"MoveDetect", "TargetRadius"}
    per_setting = collections.OrderedDict()
    per_region = collections.defaultdict(collections.Counter)
    for r in rows:
        if not r["decision"]:
            continue
        # A threshold the row's mode never reads is "-", as in the report's labels.
        key = (
            "move_thr=%(move_thr)s iou_thr=%(iou_thr)s pix_thr=%(pix_thr)s still_tol=%(still_tol)s" % r,
            r["every"],
            r["mode"],
        )
        c = per_setting.setdefault(key, collections.Counter())
        c["in"] += 1
        c[r["reason"] or "kept"] += 1
        per_region[key, r["region"]][r["reason"] or "kept"] += 1
        per_region[key, r["region"]]["in"] += 1
    parser = Tables()
    with open(os.path.join(report, "index.html"), encoding="utf-8") as fh:
        page = fh.read()
    parser.feed(page)
    shown = None
    settings = parser.tables["settings"][1:]
    assert len(settings) == len(per_setting) == 5  # TargetRadius per still_tol alone: move_thr is not its threshold
    for cells in settings:
        key = (cells[0], cells[1], cells[2])
        c = per_setting[key]
        assert [int(x) for x in cells[3:7]] == [c["in"], c["kept"], c["motion"], c["still"]]
    shown = page.split("<h2>Per camera and region: ")[1].split("</h2>")[0]
    shown_key = [k for k in per_setting if "%s every=%s mode=%s" % k == shown.replace("&quot;", '"')]
    assert shown_key, shown
    for cells in parser.tables["summary"][1:]:
        if cells[1] in ("(all)", ""):
            continue
        c = per_region[shown_key[0], cells[2]]
        assert [int(x) for x in cells[3:7]] == [c["in"], c["kept"], c["motion"], c["still"]]
    if importlib.util.find_spec("matplotlib") is None:
        assert "Plots need matplotlib" in page
    assert "data:image/jpeg;base64," in page  # contact sheets without any extra


def test_host_root_supplies_module_and_hyper_para(mod, recorded, tmp_path):
    folder, _ = recorded
    installed = os.path.dirname(importlib.util.find_spec("object_detection").origin)
    host = tmp_path / "host"
    shutil.copytree(installed, str(host / "object_detection"), ignore=shutil.ignore_patterns("__pycache__"))
    (host / "object_detection" / "utils" / "parametar.py").write_text(
        "class P:\n    iou_threshold = 0.4\n    pix_iou_threshold = 0.7\n    move_threshold = 13\nHYPER_PARA = P()\n"
    )
    p = tool("replay", folder, "--host-root", str(host), "--regions", "none", "--no-progress", cwd=str(tmp_path))
    assert p.returncode == 0, p.stderr
    assert "move_thr=13 iou_thr=0.4 pix_thr=0.7" in p.stdout


def _garble_line(folder, lineno):
    path = os.path.join(folder, "calls.jsonl")
    with open(path) as fh:
        lines = fh.readlines()
    lines[lineno - 1] = lines[lineno - 1][:40] + "\n"
    with open(path, "w") as fh:
        fh.writelines(lines)


def _drop_frame(folder, lineno):
    with open(os.path.join(folder, "calls.jsonl")) as fh:
        call = json.loads(fh.readlines()[lineno - 1])
    os.remove(os.path.join(folder, call["image"]))


def _bad_outline(folder, lineno):
    path = os.path.join(folder, "calls.jsonl")
    with open(path) as fh:
        lines = fh.readlines()
    call = json.loads(lines[lineno - 1])
    call["result"]["alarmBehavior"][0]["result"][1]["roi"] = [[5, 5]]
    lines[lineno - 1] = json.dumps(call) + "\n"
    with open(path, "w") as fh:
        fh.writelines(lines)


def _other_build(folder, lineno):
    path = os.path.join(folder, "recording.json")
    with open(path) as fh:
        meta = json.load(fh)
    meta["module"].update(sha256="0" * 64, version="0.0.9")
    with open(path, "w") as fh:
        json.dump(meta, fh)


def _cut_unclosed(folder, lineno):
    path = os.path.join(folder, "recording.json")
    with open(path) as fh:
        meta = json.load(fh)
    meta["closed"] = False
    with open(path, "w") as fh:
        json.dump(meta, fh)
    with open(os.path.join(folder, "calls.jsonl"), "rb+") as fh:
        fh.seek(-30, os.SEEK_END)
        fh.truncate()


def _linked_frame(folder, lineno):
    with open(os.path.join(folder, "calls.jsonl")) as fh:
        call = json.loads(fh.readlines()[lineno - 1])
    outside = os.path.join(os.path.dirname(folder), "elsewhere.png")
    os.rename(os.path.join(folder, call["image"]), outside)
    os.symlink(outside, os.path.join(folder, call["image"]))


def _claims_more(folder, lineno):
    path = os.path.join(folder, "recording.json")
    with open(path) as fh:
        meta = json.load(fh)
    meta["calls"] += 2
    with open(path, "w") as fh:
        json.dump(meta, fh)


# Calls alternate between the cameras: line 2i+1 is camera gate's frame i, line 2i+2 camera 12's.
@pytest.mark.parametrize(
    "spoil, line, status, message",
    [
        (_garble_line, 9, 1, "calls.jsonl line 9: not a JSON object"),
        (_drop_frame, 10, 1, "camera 12 frame 4 (%s line 10): the picture"),
        (
            _bad_outline,
            15,
            1,
            "camera gate frame 7 (%s line 15), behaviour 7 region 'right' (alarmBehavior[0].result[1], "
            "outline [[5, 5]]): the module rejected the call in mode MoveDetect: IndexError",
        ),
        (_other_build, None, 0, "warning: recorded with the module"),
        (_cut_unclosed, None, 0, "is cut short (the recording was not closed)"),
        (_linked_frame, 6, 1, "camera 12 frame 2 (%s line 6): the picture frames/"),
        (_claims_more, None, 0, "recording.json says 50 calls were recorded; %s holds 48"),
    ],
    ids=[
        "bad-json-line",
        "missing-frame",
        "rejected-outline",
        "other-module-build",
        "cut-last-line",
        "frame-linked-out",
        "calls-missing",
    ],
)
def test_bad_recordings_name_the_place_and_leave_no_output(
    mod, recorded, tmp_path, capsys, spoil, line, status, message
):
    folder = str(tmp_path / "rec")
    shutil.copytree(recorded[0], folder)
    spoil(folder, line)
    before = folder_digest(folder)
    bound = (mod.move_thr, mod.get_current_time)
    out_csv, report = str(tmp_path / "rows.csv"), str(tmp_path / "report")
    rc = cli.main(["replay", folder, "--mode", "MoveDetect", "--csv", out_csv, "--report", report, "--no-progress"])
    err = capsys.readouterr().err
    assert rc == status, err
    assert (message % os.path.join(folder, "calls.jsonl") if "%s" in message else message) in err
    assert folder_digest(folder) == before
    assert os.path.exists(out_csv) == os.path.exists(report) == (status == 0)
    assert [n for n in os.listdir(str(tmp_path)) if n.startswith(".")] == []
    assert (mod.move_thr, mod.get_current_time) == bound


@pytest.fixture(scope="module")
def outputs_of_the_tool(recorded, tmp_path_factory):
    """A working folder with a file of the user's and a CSV and report of the tool's."""
    work = tmp_path_factory.mktemp("outputs") / "work"
    work.mkdir()
    (work / "important.csv").write_text("the user's,own,figures\n")
    out_csv, report = str(work / "out" / "rows.csv"), str(work / "out" / "report")
    replay = ["replay", recorded[0], "--mode", "TargetRadius", "--regions", "none", "--no-progress"]
    for _ in range(2):  # the second run replaces the first's outputs: they are the tool's own
        assert cli.main(replay + ["--csv", out_csv, "--report", report]) == 0
    return work, replay


@pytest.mark.parametrize(
    "csv_at, report_at",
    [
        (None, "."),  # the working folder, full of the user's files
        ("out/rows.csv", "out"),  # the CSV inside the folder the report replaces
        (None, "important.csv"),  # a file of the user's as the report folder
        ("out", None),  # a folder as the CSV
        ("important.csv", None),  # a CSV the tool did not write
        (None, "out"),  # a CSV and a report of the tool's, but not a report folder
        (None, "out/report"),  # the tool's report folder, with a file the user added since
    ],
)
def test_outputs_replace_only_what_the_tool_wrote(
    outputs_of_the_tool, tmp_path, monkeypatch, capsys, csv_at, report_at
):
    work = tmp_path / "work"
    shutil.copytree(str(outputs_of_the_tool[0]), str(work))
    monkeypatch.chdir(str(work))
    (work / "out" / "report" / "mine.txt").write_text("added by the user\n")
    capsys.readouterr()
    before = folder_digest(str(tmp_path))
    args = (["--csv", csv_at] if csv_at else []) + (["--report", report_at] if report_at else [])
    assert cli.main(outputs_of_the_tool[1] + args) == 1
    assert capsys.readouterr().err.startswith("recognition-mode replay: --")
    assert folder_digest(str(tmp_path)) == before


def _cameras_recording_until_closed(rec, accepted, errors):
    """Six camera threads call record() until it refuses; accepted[cam] counts the calls it took."""

    def camera(cam):
        rng = np.random.RandomState(cam)
        try:
            while True:
                rec.record(rng.randint(0, 255, (8, 8, 3)).astype(np.uint8), cam, document(cam, [], 0), "MoveDetect")
                accepted[cam] += 1
        except RecordingError:
            pass
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=camera, args=(cam,), daemon=True) for cam in range(6)]
    for t in threads:
        t.start()
    while sum(accepted.values()) < 60:
        time.sleep(0.001)
    return threads


@pytest.mark.parametrize("fault", ["a frame write fails", "close while cameras record"])
def test_every_accepted_call_lands_or_is_counted(mod, tmp_path, monkeypatch, capsys, fault):
    folder = str(tmp_path / "rec")
    rec = Recorder(folder)
    accepted, errors, lost = collections.Counter(), [], {}
    if fault == "a frame write fails":  # a disk full for a moment
        real, writes = recording._write_file, []

        def write(path, data):
            writes.append(path)
            if len(writes) == 5:
                raise OSError(errno.ENOSPC, "No space left on device")
            real(path, data)

        monkeypatch.setattr(recording, "_write_file", write)
        accepted["host"] = len(host_run(mod, rec, frames=6))
        counts = rec.close()
        lost = {recording.LOST_FRAME: 1}
    else:
        threads = _cameras_recording_until_closed(rec, accepted, errors)
        counts = rec.close()
        for t in threads:
            t.join(timeout=60)  # a watchdog: they stop at their next call
        assert not any(t.is_alive() for t in threads)
    with open(os.path.join(folder, "calls.jsonl")) as fh:
        lines = fh.readlines()
    with open(os.path.join(folder, "recording.json")) as fh:
        meta = json.load(fh)
    assert errors == []
    assert counts["accepted"] == sum(accepted.values()) == len(lines) + sum(lost.values())
    assert (counts["lost"], meta["lost"], meta["calls"], meta["accepted"]) == (
        lost,
        lost,
        len(lines),
        len(lines) + sum(lost.values()),
    )
    assert cli.main(["replay", folder, "--mode", "TargetRadius", "--regions", "none", "--no-progress"]) == 0
    assert ("the recorder lost 1 of the %d calls" % counts["accepted"] in capsys.readouterr().err) == bool(lost)


def test_a_host_calling_both_modes_per_frame_replays_per_frame(mod, tmp_path):
    folder = str(tmp_path / "rec")
    cams = {"gate": scene(8, 1), 12: scene(8, 2)}
    live, once = mod.RecognitionMode(), mod.RecognitionMode()  # once: a host calling MoveDetect alone
    live_out, once_out, failed = [], [], 0
    with Recorder(folder) as rec:
        for i in range(8):
            for cam, pictures in cams.items():
                picture = pictures[i][0]
                once_out.append(json.dumps(once.main(picture, cam, document(cam, pictures[i][1], i), "MoveDetect")))
                for mode in ("TargetRadius", "MoveDetect"):
                    doc = document(cam, pictures[i][1], i)
                    if (i, cam, mode) == (5, 12, "MoveDetect"):
                        doc["alarmBehavior"][0]["result"][1]["roi"] = [[5, 5]]  # the module rejects it
                    try:
                        live_out.append(json.dumps(rec.call(live, picture, cam, doc, mode)))
                    except IndexError:
                        failed += 1
    assert failed == 1
    assert len(glob.glob(os.path.join(folder, "frames", "*", "*.png"))) == 16  # each picture stored once

    def replay(mode, every=1):
        got = collections.defaultdict(list)
        setting = engine.Setting(mod.move_thr, mod.iou_thr, mod.pix_thr, mod.still_tol, every, mode)
        res = engine.replay(
            open_recording(folder), mod, [setting], on_call=lambda si, call, out: got[si].append((call, out))
        )
        return res, got[0]

    res, calls = replay(None)
    assert [json.dumps(out) for _, out in calls] == live_out  # the failed call went on, as live
    assert (res.failed, res.failed_live) == ([1], 1)
    res, calls = replay("MoveDetect")  # a host calling once per frame in MoveDetect
    assert [json.dumps(out) for _, out in calls] == once_out and res.second_calls == 16
    res, calls = replay(None, every=2)  # every second frame, both its calls
    assert [(c["dev_id"], c.frame_index, c["mode"]) for c, _ in calls[:4]] == [
        ("gate", 0, "TargetRadius"),
        ("gate", 0, "MoveDetect"),
        (12, 0, "TargetRadius"),
        (12, 0, "MoveDetect"),
    ]
    assert {c.frame_index for c, _ in calls} == {0, 2, 4, 6}


@pytest.mark.parametrize(
    "args, truth, status, said",
    [
        (["--mode", "TargetRadious"], None, 0, "--mode TargetRadious is neither TargetRadius nor a mode of the"),
        ([], "gate,7,left,0,9,activity\ngate,99,left,0,9,nuisance\n", 0, "line 2: camera gate, behaviour 99"),
        (["--move-thr", "4,12"], "gate,*,*,0,23,activity\n", 0, "nuisance alarms kept cannot be weighed"),
        (["--mode", "TargetRadius", "--move-thr", "4", "--show", "move_thr=4"], None, 1, "matches none"),
    ],
    ids=["misspelt-mode", "truth-row-matching-nothing", "no-nuisance-spans", "show-an-unread-threshold"],
)
def test_replay_says_what_it_cannot_weigh(recorded, tmp_path, capsys, args, truth, status, said):
    if truth:
        (tmp_path / "truth.csv").write_text(truth)
        args = args + ["--truth", str(tmp_path / "truth.csv")]
    assert cli.main(["replay", recorded[0], "--regions", "none", "--no-progress"] + args) == status
    out = capsys.readouterr()
    assert said in out.out + out.err


def _box(value):
    def spoil(doc):
        doc["alarmBehavior"][0]["result"][0]["boxes"][0] = value

    return spoil


def _tuple_result(doc):
    doc["alarmBehavior"][0]["result"] = tuple(doc["alarmBehavior"][0]["result"])


def _outcome(fn, *args):
    try:
        return json.dumps(fn(*args), sort_keys=True)
    except Exception as exc:
        return type(exc).__name__


# What the recorder converts (the module sees no difference) and what it cannot record.
@pytest.mark.parametrize(
    "spoil, mode, recorded, kind",
    [
        (_box([np.int64(1), np.int32(2), np.float32(3.5), 4]), "MoveDetect", [1, 2, 3.5, 4], None),
        (_box((1, 2, 3, 4)), "TargetRadius", [1, 2, 3, 4], None),
        (_box(np.array([1, 2, 3, 4])), "TargetRadius", None, "numpy.ndarray"),
        (_box([float("nan"), 0, 1, 1]), "TargetRadius", None, "nan"),
        (_tuple_result, "MoveDetect", None, "tuple"),  # motion detection writes into it: live it raises
    ],
    ids=["numpy-scalars", "tuple-box", "array-box", "nan", "tuple-result"],
)
def test_recorder_makes_the_hosts_call_whatever_it_records(mod, tmp_path, caplog, spoil, mode, recorded, kind):
    picture = scene(1, 1)[0][0]
    direct, recognizer = mod.RecognitionMode(), mod.RecognitionMode()
    rec = Recorder(str(tmp_path / "rec"))
    for frame in range(3):
        docs = [document("gate", [[1, 2, 3, 4], [9, 9, 20, 20]], frame) for _ in range(2)]
        for doc in docs:
            spoil(doc)
        assert _outcome(rec.call, recognizer, picture, "gate", docs[0], mode) == _outcome(
            direct.main, picture, "gate", docs[1], mode
        )
    if kind is not None:
        with pytest.raises(RecordingError):
            rec.record(picture, "gate", docs[0], mode)
    counts = rec.close()
    calls = [call for call, _ in open_recording(str(tmp_path / "rec"))]
    if kind is None:
        assert [c["result"]["alarmBehavior"][0]["result"][0]["boxes"][0] for c in calls] == [recorded] * 3
        assert counts == {"accepted": 3, "recorded": 3, "lost": {}, "not_recorded": {}}
    else:
        assert calls == []
        assert counts["not_recorded"] == {kind: 4} and counts["accepted"] == 0
        assert len([r for r in caplog.records if r.name == "recognition_mode_tools.recording"]) == 1


# Names of the module that no other word of the tools spells the same way (split, distance
# and main do: str.split, cli.main).
MODULE_NAMES = {"get_metrix", "phash", "check_boxes", "target_radius", "move_detect", "static_list", "move_id"}


def test_tool_modules_import_no_cycle_and_only_the_adapter_names_the_module():
    imports, naming = {}, collections.defaultdict(set)
    root = os.path.dirname(recognition_mode_tools.__file__)
    for folder, _, files in os.walk(root):
        package = os.path.relpath(folder, root).replace(os.sep, ".").strip(".")
        package = [] if package in ("", ".") else package.split(".")
        for file in (f for f in files if f.endswith(".py")):
            stem = file[:-3]
            name = ".".join(package + ([] if stem == "__init__" else [stem])) or "__init__"
            imports[name] = set()
            with open(os.path.join(folder, file), encoding="utf-8") as fh:
                tree = ast.parse(fh.read())
            for node in ast.walk(tree):  # function-level imports count too
                if isinstance(node, ast.ImportFrom) and node.level:
                    base = package[: len(package) - node.level + 1]
                    targets = [node.module] if node.module else [a.name for a in node.names]
                    imports[name].update(".".join(base + [t]) for t in targets)
                elif isinstance(node, ast.Attribute) and node.attr in MODULE_NAMES:
                    naming[node.attr].add(name)
                elif isinstance(node, ast.Constant) and node.value in MODULE_NAMES:
                    naming[node.value].add(name)
    assert "decision_log.log" in imports  # subpackages are read too
    assert {m for names in naming.values() for m in names} == {"decisions"}, dict(naming)

    def cycle_from(name, path):
        if name in path:
            return path[path.index(name) :] + [name]
        # "a.b" imported from a subpackage is module a.b, or a name in module a.
        deps = {d if d in imports else d.rsplit(".", 1)[0] for d in imports.get(name, ())}
        for dep in sorted(deps):
            found = cycle_from(dep, path + [name])
            if found:
                return found
        return None

    assert [cycle_from(name, []) for name in sorted(imports)] == [None] * len(imports)
