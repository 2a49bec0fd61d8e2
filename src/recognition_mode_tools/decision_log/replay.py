"""Replaying a decision log with other thresholds: `recognition-mode replay LOG`.

No picture is read. TargetRadius settings go through fresh RecognitionMode instances (one
per setting and host instance the log saw) fed the logged boxes, behaviour numbers, region
names and times, in logged order. Motion settings are decided from the logged hash
distances: a region keeps its alarm when its distance is at least move_thr, the module's
own comparison; the counting is left to the database (histograms of distances) or to
numpy, so a sweep costs little more than one setting. --every N recomputes the distances
between every Nth call of each camera from the logged hashes (a log made with hashes=True).
"""

from __future__ import annotations

import collections
import sys
from types import ModuleType, SimpleNamespace
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, cast

import numpy as np

from .. import replay_engine as engine
from ..decisions import DECISION_TEXT, KEPT, NO_ALARM, REMOVED_MOTION, Watch, is_motion, new_recognizer
from ..outputs import OutputRefused, Outputs
from ..replay_engine import ReplayError, ReplayResult, Setting
from ..stage_module import SettingBinding, StageError, load_stage
from .read import LOGGED, Filters, LogReader, parse_when
from .store import LogError, key_value, parse_target, shown, unpack_boxes


class ReplayCommand(NamedTuple):
    """What the replay command lends a log's replay: its settings, --show and CSV columns."""

    build_settings: Callable[[Any, ModuleType], List[Setting]]
    pick_setting: Callable[[List[Setting], str], int]
    csv_headers: List[str]  # the CSV's first line now, then the ones it had before


def log_settings(args: Any, logged: List[Tuple[Any, ...]], command: ReplayCommand) -> List[Setting]:
    """The settings of a sweep; a threshold not given is the logged one (its value when the
    log holds one, else LOGGED: each call's own)."""

    def default(i: int) -> Any:
        values = {v[i] for v in logged}
        return values.pop() if len(values) == 1 else LOGGED

    defaults = SimpleNamespace(move_thr=default(0), iou_thr=default(1), pix_thr=default(2), still_tol=default(3))
    return command.build_settings(args, cast(ModuleType, defaults))


class _Source:
    """The calls a replay selects, as arrays, and their visits on demand."""

    def __init__(self, reader: LogReader, f: Filters):
        self.reader = reader
        # Cameras and times select calls; a replay takes every visit of the calls it selects.
        self.where, self.params = reader._where(f._replace(codes=None, reason=None, regions=None), alarms_only=False)
        self.motion_of = {i: is_motion(_value(v)) for i, v in reader.modes.items()}
        self.settings = {i: tuple(_value(x) for x in s) for i, s in reader.settings.items()}

    def visits(self, columns: str, extra: str = "", join: str = "JOIN") -> List[tuple]:
        sql = "SELECT %s FROM calls c %s visits v ON v.call = c.id%s%s ORDER BY c.id, v.seq" % (
            columns,
            join,
            self.where,
            (" AND " if self.where else " WHERE ") + extra if extra else "",
        )
        return list(self.reader.store.stream(sql, self.params))


class _Group(NamedTuple):
    """One (every, mode) group of a sweep: its settings and where their results go."""

    res: ReplayResult
    src: _Source
    gi: int
    members: List[int]  # indices of its settings
    every: int
    truth: Any
    rows: Any
    keep_tracks: bool


def _value(text: str) -> Any:
    try:
        return key_value(text)
    except LogError:
        return text


def replay_log(
    reader: LogReader,
    mod: Any,
    settings: List[Setting],
    f: Filters,
    truth: Any = None,
    rows: Any = None,
    keep_tracks: bool = False,
) -> ReplayResult:
    import time

    start = time.perf_counter()
    res = ReplayResult(settings)
    src = _Source(reader, f)
    calls = reader.store.query("SELECT c.id, c.camera, c.mode FROM calls c%s ORDER BY c.id" % src.where, src.params)
    res.calls = len(calls)
    for _, cam, _ in calls:
        name = shown(reader.cameras[cam])
        res.cameras[name] = res.cameras.get(name, 0) + 1
    for gi, (every, mode) in enumerate(res.groups):
        members = [i for i, g in enumerate(res.group_of) if g == gi]
        group = _Group(res, src, gi, members, every, truth, rows, keep_tracks)
        if mode is not None and not is_motion(mode):
            _tracked(group, mod, mode, None)
            continue
        motion_modes = [m for m, motion in src.motion_of.items() if motion]
        other = [m for m, motion in src.motion_of.items() if not motion]
        if mode is not None and other and any(c[2] in other for c in calls):
            first = next(c for c in calls if c[2] in other)
            raise ReplayError(
                "call %d (camera %s) was logged in mode TargetRadius: the log holds no hash distances to "
                "replay it in mode %s" % (first[0], shown(reader.cameras[first[1]]), mode)
            )
        if motion_modes:
            _motion(group, motion_modes)
        if mode is None and other:
            _tracked(group, mod, None, other)
    res.seconds = time.perf_counter() - start
    return res


# ---------------------------------------------------------------- motion, from distances


def _keys(reader: LogReader, cam: int, place: int) -> Tuple[str, str, str]:
    beh, region = reader.places[place]
    return shown(reader.cameras[cam]), shown(beh), shown(region)


def _kept_by(distance: np.ndarray, thr: Any) -> np.ndarray:
    """The module's comparison, `distance >= move_thr`, for a whole column."""
    return distance >= thr


def _motion(g: _Group, modes: List[int]) -> None:
    res, src, gi, members, every, truth, rows, keep_tracks = g
    reader = src.reader
    in_modes = "c.mode IN (%s)" % ",".join(str(m) for m in modes)
    if truth is None and rows is None and not keep_tracks and every == 1:
        # The database counts: one histogram of distances per camera, region and logged setting.
        sql = (
            "SELECT c.camera, v.place, c.setting, v.distance, count(*) FROM calls c JOIN visits v ON v.call = c.id"
            "%s%s v.nboxes > 0 AND %s GROUP BY c.camera, v.place, c.setting, v.distance"
            % (src.where, " AND" if src.where else " WHERE", in_modes)
        )
        hist = reader.store.query(sql, src.params)
        _unknown(hist, 3)
        cam, place, setting, dist, n = (np.array([h[i] for h in hist], dtype=np.int64) for i in range(5))
        for si in members:
            kept = _kept_by(dist, _per_row(res.settings[si].move_thr, setting, src, 0))
            _add_counts(res, si, reader, cam, place, n, kept, np.zeros(len(n), np.int8))
        return
    columns = "c.id, c.run, c.camera, c.frame, c.setting, v.seq, v.place, v.nboxes, c.mode, v.distance"
    if every > 1:
        columns += ", v.hash"
    data = src.visits(columns, in_modes)
    if every > 1:
        data = [r for r in data if r[3] % every == 0]
    if not data:
        return
    call, run, cam, frame, setting, seq, place, nboxes, mode = (
        np.array([r[i] for r in data], np.int64) for i in range(9)
    )
    if every > 1:
        dist = _distances_from_hashes(data)
    else:
        _unknown(data, 9)
        dist = np.array([r[9] for r in data], np.int64)
    alarm = nboxes > 0
    labels = _labels(truth, reader, cam, place, frame)
    ones = np.ones(len(call), np.int64)
    codes = {}
    for si in members:
        s = res.settings[si]
        thr = _per_row(s.move_thr, setting, src, 0)
        kept = _kept_by(dist, thr)
        _add_counts(res, si, reader, cam[alarm], place[alarm], ones[alarm], kept[alarm], labels[alarm])
        code = np.where(alarm, np.where(kept, KEPT, REMOVED_MOTION), NO_ALARM).astype(np.int8)
        codes[si] = code
        if rows is None:
            continue
        per_call = isinstance(thr, np.ndarray)
        for i in range(len(call)):
            camera, beh, region = _keys(reader, int(cam[i]), int(place[i]))
            rows(
                si,
                None,
                _csv_row(
                    _number(thr[i]) if per_call else thr,
                    "-",
                    "-",
                    "-",
                    every,
                    camera,
                    int(frame[i]),
                    beh,
                    region,
                    int(nboxes[i]),
                    int(dist[i]),
                    int(code[i]),
                    shown(reader.modes[int(mode[i])]) if s.mode is None else s.mode,
                    None,
                    labels[i],
                ),
            )
    if keep_tracks:
        for i in np.lexsort((call, place, cam)):
            camera, beh, region = _keys(reader, int(cam[i]), int(place[i]))
            track = res.track_of((gi, camera, beh, region))
            track.frames.append(int(frame[i]))
            track.lines.append((int(call[i]), int(seq[i])))
            track.distances.append(int(dist[i]))
            track.boxes.append(int(nboxes[i]))
            for si in members:
                track.decisions[si].append(int(codes[si][i]))
                track.still[si].append(-1)


def _number(x: Any) -> Any:
    return int(x) if float(x).is_integer() else float(x)


def _unknown(rows: List[tuple], col: int) -> None:
    if any(r[col] is None for r in rows):
        raise ReplayError("the log lacks the hash distance of some motion visits (two same-named regions in one call)")


def _per_row(value: Any, setting: np.ndarray, src: _Source, i: int) -> Any:
    """A setting's threshold: the value, or per row the logged one."""
    if value is not LOGGED:
        return value
    lookup = {sid: s[i] for sid, s in src.settings.items()}
    return np.array([lookup[int(x)] for x in setting], dtype=object if i else float)


def _distances_from_hashes(data: List[tuple]) -> np.ndarray:
    """Each visit's distance to the hash its region stored at its previous visit among the
    calls kept (100 when none), as the module would count it."""
    if any(r[10] is None for r in data):
        raise ReplayError(
            "--every needs each visit's hash, and this log has none for some motion visits: log with "
            "DecisionLog(..., hashes=True)"
        )
    nib = np.frombuffer(b"".join(bytes(r[10]) for r in data), np.uint8).reshape(len(data), 50)
    # The text's hex digits, one per position: distance counts the digits that differ.
    digits = np.empty((len(data), 100), np.uint8)
    digits[:, 0::2] = nib >> 4
    digits[:, 1::2] = nib & 15
    last: Dict[Tuple[int, int, int], int] = {}
    prev = np.full(len(data), -1, np.int64)
    for i, r in enumerate(data):
        key = (r[1], r[2], r[6])  # run, camera, region of a behaviour
        prev[i] = last.get(key, -1)
        last[key] = i
    dist = np.full(len(data), 100, np.int64)
    has = prev >= 0
    dist[has] = (digits[has] != digits[prev[has]]).sum(axis=1)
    return dist


LABELS = {None: 0, "activity": 1, "nuisance": 2}


def _labels(truth: Any, reader: LogReader, cam: np.ndarray, place: np.ndarray, frame: np.ndarray) -> np.ndarray:
    out = np.zeros(len(cam), np.int8)
    if truth is None or not len(cam):
        return out
    pairs = np.stack([cam, place], axis=1)
    for c, p in {(int(a), int(b)) for a, b in pairs}:
        camera, beh, region = _keys(reader, c, p)
        mask = (cam == c) & (place == p)
        fr = frame[mask]
        lab = np.zeros(len(fr), np.int8)
        spans = []
        for key in ((camera, beh, region), (camera, "*", region), (camera, beh, "*"), (camera, "*", "*")):
            spans.extend(truth.spans.get(key, ()))
        # Nuisance first: any activity span over a frame makes it activity.
        for label in ("nuisance", "activity"):
            for lo, hi, name, _ in spans:
                if name == label:
                    lab[(fr >= lo) & (fr <= hi)] = LABELS[label]
        out[mask] = lab
    return out


def _add_counts(
    res: ReplayResult,
    si: int,
    reader: LogReader,
    cam: np.ndarray,
    place: np.ndarray,
    n: np.ndarray,
    kept: np.ndarray,
    labels: np.ndarray,
) -> None:
    motion = res.settings[si].mode is None or is_motion(res.settings[si].mode)
    if not len(cam):
        return
    # One pass of numpy per (camera, region): alarms, kept, removed, and the truth tallies.
    stride = max(reader.places) + 1
    pair = cam * stride + place
    uniq, inv = np.unique(pair, return_inverse=True)
    kept_n = np.bincount(inv, weights=n * kept, minlength=len(uniq))
    all_n = np.bincount(inv, weights=n, minlength=len(uniq))
    real = labels == 1
    nuisance = labels == 2
    real_n = np.bincount(inv, weights=n * real, minlength=len(uniq))
    real_lost = np.bincount(inv, weights=n * (real & ~kept), minlength=len(uniq))
    nui_n = np.bincount(inv, weights=n * nuisance, minlength=len(uniq))
    nui_kept = np.bincount(inv, weights=n * (nuisance & kept), minlength=len(uniq))
    for j, value in enumerate(uniq):
        c = res.counts_of(si, _keys(reader, int(value) // stride, int(value) % stride))
        c.alarms += int(all_n[j])
        c.kept += int(kept_n[j])
        removed = int(all_n[j]) - int(kept_n[j])
        if motion:
            c.motion += removed
        else:
            c.still += removed
        c.real += int(real_n[j])
        c.real_lost += int(real_lost[j])
        c.nuisance += int(nui_n[j])
        c.nuisance_kept += int(nui_kept[j])


def _csv_row(
    move: Any,
    iou: Any,
    pix: Any,
    tol: Any,
    every: int,
    camera: str,
    frame: int,
    beh: str,
    region: str,
    boxes: int,
    distance: Optional[int],
    code: int,
    mode: Any,
    still: Optional[int],
    label: int,
) -> Dict[str, Any]:
    decision, reason = DECISION_TEXT[code]
    return {
        "move_thr": move,
        "iou_thr": iou,
        "pix_thr": pix,
        "still_tol": tol,
        "every": every,
        "camera": camera,
        "frame": frame,
        "behavior": beh,
        "region": region,
        "boxes": boxes,
        "distance": "" if distance is None else distance,
        "decision": decision,
        "reason": reason,
        "mode": mode,
        "still": "" if still is None else still,
        "truth": {0: "", 1: "activity", 2: "nuisance"}[int(label)],
    }


# ---------------------------------------------------------------- TargetRadius, through instances


def _tracked(g: _Group, mod: Any, mode: Any, modes: Optional[List[int]]) -> None:
    """Calls (all, or those logged in `modes`) fed to fresh instances, one per setting and run."""
    res, src, every = g.res, g.src, g.every
    reader = src.reader
    extra = "c.mode IN (%s)" % ",".join(str(m) for m in modes) if modes else ""
    data = src.visits(
        "c.id, c.run, c.camera, c.frame, c.time, c.setting, c.mode, v.seq, v.place, v.entry, v.boxes",
        extra,
        "LEFT JOIN",
    )
    # Calls without visits count too: their refresh check may discard the camera's trackers.
    calls: "collections.OrderedDict[int, list]" = collections.OrderedDict()
    heads: Dict[int, tuple] = {}
    for r in data:
        if r[3] % every:
            continue
        visits = calls.setdefault(r[0], [])
        if r[7] is not None:
            visits.append(r)
        heads[r[0]] = r
    instances: Dict[Tuple[int, int], Any] = {}
    with SettingBinding(mod) as bind:
        for call_id, visits in calls.items():
            head = heads[call_id]
            run, cam, frame, now, setting = head[1], head[2], head[3], head[4], head[5]
            logged = src.settings[setting]
            camera = shown(reader.cameras[cam])
            dev_id = _value(reader.cameras[cam])
            for si in g.members:
                s = res.settings[si]
                iou = logged[1] if s.iou_thr is LOGGED else s.iou_thr
                pix = logged[2] if s.pix_thr is LOGGED else s.pix_thr
                tol = logged[3] if s.still_tol is LOGGED else s.still_tol
                bind.use(mod.move_thr, iou, pix, tol, 0.0 if now is None else now)
                inst = instances.get((si, run))
                if inst is None:
                    inst = instances[(si, run)] = new_recognizer(mod)
                doc = _document(reader, visits)
                watch = Watch(inst, doc, "TargetRadius" if mode is None else mode)
                try:
                    out = watch.main(None, dev_id)
                    decisions = watch.read(out)
                except Exception as exc:
                    raise ReplayError(
                        "call %d (camera %s frame %d): the module rejected it in mode TargetRadius: %s: %s"
                        % (call_id, camera, frame, type(exc).__name__, exc)
                    )
                _count_tracked(g, si, visits, decisions, camera, frame, iou, pix, tol)


def _document(reader: LogReader, visits: List[tuple]) -> dict:
    """The call's recognition result as the filter saw it: its behaviour entries, in order,
    with their regions' names and boxes."""
    entries: "collections.OrderedDict[int, dict]" = collections.OrderedDict()
    for r in visits:
        beh, region = reader.places[r[8]]
        entry = entries.get(r[9])
        if entry is None:
            entry = entries[r[9]] = {
                "behavior_number": key_value(beh),
                "result": [],
                "alarm_info_dict": {"behavior_info": "", "info_name": "", "info_ftime": "", "info_type": ""},
            }
        result = {"boxes": unpack_boxes(r[10])}
        name = key_value(region)
        if name is not None:
            result["roi_name"] = name
        entry["result"].append(result)
    return {"alarmBehavior": list(entries.values())}


def _count_tracked(
    g: _Group,
    si: int,
    visits: List[tuple],
    decisions: List[Any],
    camera: str,
    frame: int,
    iou: Any,
    pix: Any,
    tol: Any,
) -> None:
    res, reader, truth, rows = g.res, g.src.reader, g.truth, g.rows
    s = res.settings[si]
    for r, d in zip(visits, decisions):
        beh, region = reader.places[r[8]]
        key = (camera, shown(beh), shown(region))
        label = truth.label(camera, key[1], key[2], frame) if truth is not None and d.code else None
        if d.code:
            res.counts_of(si, key).count(d.code, label)
        if rows is not None:
            rows(
                si,
                None,
                _csv_row(
                    "-",
                    iou,
                    pix,
                    tol,
                    g.every,
                    camera,
                    frame,
                    key[1],
                    key[2],
                    d.box_count,
                    None,
                    d.code,
                    s.mode or "TargetRadius",
                    d.still,
                    LABELS.get(label, 0),
                ),
            )
        if g.keep_tracks:
            track = res.track_of((g.gi,) + key)
            if si == g.members[0]:
                track.frames.append(frame)
                track.lines.append((r[0], r[7]))
                track.distances.append(-1)
                track.boxes.append(d.box_count)
            track.decisions[si].append(d.code)
            track.still[si].append(-1 if d.still is None else d.still)


# ---------------------------------------------------------------- the command


def add_arguments(parser: Any) -> None:
    """The replay's flags that only a decision log takes."""
    parser.add_argument("--camera", action="append", help="a log: only this camera (repeatable)")
    parser.add_argument("--since", help="a log: calls from this time on (as recognition-mode log takes it)")
    parser.add_argument("--until", help="a log: calls before this time")


def run(args: Any, command: ReplayCommand) -> int:
    """`recognition-mode replay LOG`: the replay's sweeps, truth, suggestion, CSV and report."""
    from ..recording import module_identity
    from ..replay_text import suggestion_text, summary_text

    try:
        kind, where = parse_target(args.recording)
        protected = [where, where + "-wal", where + "-shm"] if kind == "sqlite" else []
        if args.truth:
            protected.append(args.truth)
        plan = Outputs(args.csv, args.report, protected, command.csv_headers)
        f = Filters(
            cameras=args.camera,
            since=parse_when(args.since, "--since") if args.since else None,
            until=parse_when(args.until, "--until") if args.until else None,
        )
        with LogReader(args.recording) as reader:
            mod = load_stage(args.host_root)
            logged = [tuple(_value(x) for x in s) for s in reader.settings.values()]
            settings = log_settings(args, logged, command)
            show = command.pick_setting(settings, args.show) if args.show else None
            truth = engine.read_truth(args.truth) if args.truth else None
            notes: List[str] = []
            with plan:
                rows = None
                if plan.csv_file is not None:
                    import csv

                    writer = csv.DictWriter(plan.csv_file, fieldnames=command.csv_headers[0].split(","))
                    writer.writeheader()

                    def rows(si: int, call: Any, fields: dict) -> None:
                        writer.writerow(fields)

                res = replay_log(reader, mod, settings, f, truth, rows, keep_tracks=plan.report_tmp is not None)
                if not res.calls:
                    raise ReplayError(
                        "%s holds no call%s"
                        % (reader.where, " in the span given" if f.since or f.until or f.cameras else "")
                    )
                bound = args.max_lost / 100.0
                print(summary_text(res, truth is not None, args.regions == "all"), end="")
                suggestions = engine.suggest(res, bound) if truth is not None else None
                if suggestions:
                    print(suggestion_text(res, suggestions, bound))
                visits = sum(c.alarms for i in range(len(settings)) for c in res.counts[i].values())
                print(
                    "replayed %d calls (%d alarms over all settings) x %d setting%s from the log in %.2f s"
                    % (res.calls, visits, len(settings), "" if len(settings) == 1 else "s", res.seconds),
                    file=sys.stderr,
                )
                if plan.report_tmp is not None:
                    from ..report import write_report
                    from .report import report_input

                    write_report(
                        plan.report_tmp,
                        res,
                        report_input(
                            reader,
                            res,
                            notes,
                            args.sheet,
                            mod=mod,
                            module=module_identity(mod),
                            truth=truth,
                            bound=bound,
                            suggestions=suggestions,
                            show=show,
                        ),
                    )
                written = plan.commit()
            for line in written:
                print(line, file=sys.stderr)
    except (ReplayError, LogError, StageError, OutputRefused) as exc:
        print("recognition-mode replay: %s" % exc, file=sys.stderr)
        return 1
    return 0
