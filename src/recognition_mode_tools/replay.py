"""Replay a recording through the stage with other thresholds and see what each removes.

    recognition-mode replay DIR [--host-root HOST] [--mode M[,M2]] [--move-thr A:B:STEP | V[,V2]]
                         [--iou-thr ...] [--pix-thr ...] [--still-tol ...] [--every N[,N2]]
                         [--csv FILE] [--report DIR] [--truth FILE] [--max-lost PERCENT]

Every combination of the values given is one setting; each setting gets a fresh
RecognitionMode fed every call of the recording (every Nth frame of each camera with
--every N) with the recorded clock, so refresh periods behave as recorded. Thresholds not
given keep the loaded module's (its HYPER_PARA: the host tree's with --host-root, else the
installed package's). The mode is the recorded one unless --mode names others; a named mode
replays the first call of each frame in that mode, as a host calling once per frame would.
"""

from __future__ import annotations

import argparse
import csv
import itertools
import sys
import warnings
from types import ModuleType
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import replay_engine as engine
from .decision_log import replay as decision_log_replay
from .decision_log.store import looks_like_log
from .decisions import TARGET_RADIUS
from .outputs import OutputRefused, Outputs
from .recording import META, Call, Recording, RecordingError, RecordingWarning, module_identity
from .replay_engine import ReplayError, ReplayResult, Setting
from .replay_text import suggestion_text, summary_text
from .report import ReportInput, write_report
from .stage_module import STILL_TOL_DEFAULT, StageError, load_stage, module_thresholds

CSV_FIELDS = [
    "move_thr",
    "iou_thr",
    "pix_thr",
    "still_tol",
    "every",
    "camera",
    "frame",
    "behavior",
    "region",
    "boxes",
    "distance",
    "decision",
    "reason",
    "mode",
    "still",
    "truth",
]
# The first lines of the CSVs replay wrote, now and before still_tol: such a file may be replaced.
CSV_HEADERS = [",".join(CSV_FIELDS), ",".join(f for f in CSV_FIELDS if f != "still_tol")]


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "recording", help="a recording folder (Recorder or recognition-mode detect), or a decision log (file or URL)"
    )
    parser.add_argument("--host-root", help="load the module and HYPER_PARA from this host tree")
    parser.add_argument("--mode", help="modes to replay, comma-separated (default: as recorded)")
    parser.add_argument("--move-thr", help="V, A,B,C or A:B:STEP (default: the module's)")
    parser.add_argument("--iou-thr", help="V, A,B,C or A:B:STEP (default: the module's)")
    parser.add_argument("--pix-thr", help="V, A,B,C or A:B:STEP (default: the module's)")
    parser.add_argument(
        "--still-tol",
        help="boxes a still region may have without a still target: V, A,B,C or A:B:STEP (default: the module's)",
    )
    parser.add_argument("--every", default="1", help="keep every Nth recorded frame of each camera (N, or a list)")
    parser.add_argument("--csv", help="write one row per setting, call and region to this file")
    parser.add_argument("--report", help="write an HTML report (index.html) into this folder")
    parser.add_argument("--truth", help="CSV: camera, behaviour, region, first frame, last frame, activity|nuisance")
    parser.add_argument(
        "--max-lost",
        type=float,
        default=2.0,
        help="with --truth: the most real alarms lost, in percent, on any camera (default 2)",
    )
    parser.add_argument(
        "--show",
        metavar="KEY=V,...",
        help="the setting the report details, e.g. move_thr=12,mode=MoveDetect (default: the "
        "suggested one, else the module's thresholds, else the first)",
    )
    parser.add_argument("--sheet", type=int, default=12, help="removed alarms shown per region in the report")
    parser.add_argument(
        "--regions",
        choices=("all", "none"),
        default="all",
        help="print the per-region table of every setting (all) or the settings only (none)",
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    decision_log_replay.add_arguments(parser)


def build_settings(args: argparse.Namespace, mod: ModuleType) -> List[Setting]:
    move_thr, iou_thr, pix_thr, still_tol = module_thresholds(mod)
    move = engine.parse_values(args.move_thr, int, "move-thr", 0, 100) if args.move_thr else [move_thr]
    iou = engine.parse_values(args.iou_thr, float, "iou-thr", 0, 1) if args.iou_thr else [iou_thr]
    pix = engine.parse_values(args.pix_thr, float, "pix-thr", 0, 1) if args.pix_thr else [pix_thr]
    tol = engine.parse_values(args.still_tol, int, "still-tol", 0, 10**9) if args.still_tol else [still_tol]
    if not hasattr(mod, "still_tol") and tol != [STILL_TOL_DEFAULT]:
        raise ReplayError(
            "--still-tol %s: the module %s has no still_tol setting (an older build); it counts a region still "
            "with all its boxes but one still" % (args.still_tol, mod.__file__)
        )
    every = engine.parse_values(args.every, int, "every", 1, 10**9)
    modes = [m for m in (args.mode or "").split(",") if m] or [None]
    out: List[Setting] = []
    seen = set()
    for e, mode, m, i, p, t in itertools.product(every, modes, move, iou, pix, tol):
        s = Setting(m, i, p, t, e, mode)
        # A setting that differs from an earlier one only in thresholds its mode never
        # reads would give the same answers.
        key = tuple(value if s.reads(name, mode) else None for name, value in s.thresholds()) + (e, mode)
        if key not in seen:
            seen.add(key)
            out.append(s)
    return out


def pick_setting(settings: List[Setting], text: str) -> int:
    """Index of the first setting whose fields match KEY=V,... as its label shows them: a
    threshold the setting's mode never reads is '-'."""
    wanted = {}
    for part in text.split(","):
        key, sep, value = part.partition("=")
        key = key.strip().replace("-", "_")
        if not sep or key not in Setting._fields:
            raise ReplayError("--show %s: want KEY=V,... with keys %s" % (text, ", ".join(Setting._fields)))
        wanted[key] = value.strip()
    for i, s in enumerate(settings):
        fields: Dict[str, Any] = s._asdict()
        fields.update((name, "-") for name, _ in s.thresholds() if not s.reads(name, s.mode))
        if fields["mode"] is None:
            fields["mode"] = "recorded"
        if all(str(fields[k]) == v or (k != "mode" and _same_number(fields[k], v)) for k, v in wanted.items()):
            return i
    raise ReplayError("--show %s matches none of the settings replayed" % text)


def _same_number(a: Any, b: str) -> bool:
    try:
        return float(a) == float(b)
    except ValueError:
        return False


def version_warning(recorded: Optional[Dict[str, Any]], loaded: Dict[str, Any]) -> Optional[str]:
    """Text of the warning for a recording made with another build of the module, or None."""
    if not recorded or not recorded.get("sha256") or recorded.get("sha256") == loaded.get("sha256"):
        return None
    return (
        "recorded with the module %s (version %s, sha256 %s...), replaying with %s (version %s, "
        "sha256 %s...): decisions may differ from the recorded calls'"
        % (
            recorded.get("file"),
            recorded.get("version") or "unknown",
            recorded["sha256"][:12],
            loaded.get("file"),
            loaded.get("version") or "unknown",
            (loaded.get("sha256") or "?")[:12],
        )
    )


def _progress(total: int, enabled: bool) -> Tuple[Optional[Callable[[int], Any]], Any]:
    if not enabled or not sys.stderr.isatty():
        return None, None
    try:
        from tqdm import tqdm
    except ImportError:
        return None, None
    bar = tqdm(total=total, unit="call", file=sys.stderr, leave=False)
    return bar.update, bar


def recording_notes(rec: Recording, res: ReplayResult) -> List[str]:
    """Warnings that need the whole replay: calls the recording lost or lacks, a forced mode
    nobody recorded, further calls on a frame that a forced mode left out."""
    notes = []
    meta = rec.meta
    claimed = meta.get("calls") if rec.closed else None
    if isinstance(claimed, int) and claimed != res.calls:
        notes.append("%s says %d calls were recorded; %s holds %d" % (META, claimed, rec.calls_path, res.calls))
    lost = meta.get("lost") or {}
    if isinstance(lost, dict) and lost:
        notes.append(
            "the recorder lost %s of the %s calls it accepted (%s): the calls after a lost one met another state "
            "live than they do here"
            % (
                sum(v for v in lost.values() if isinstance(v, int)),
                meta.get("accepted", "?"),
                ", ".join("%s: %s" % item for item in sorted(lost.items())),
            )
        )
    refused = meta.get("not_recorded") or {}
    if isinstance(refused, dict) and refused:
        notes.append(
            "the host made %s calls the recorder could not record (%s); they are not replayed"
            % (
                sum(v for v in refused.values() if isinstance(v, int)),
                ", ".join("%s: %s" % i for i in sorted(refused.items())),
            )
        )
    for mode in sorted({s.mode for s in res.settings if s.mode is not None}):
        if mode != TARGET_RADIUS and mode not in res.modes:
            notes.append(
                "--mode %s is neither %s nor a mode of the recording (%s): it replays as motion detection"
                % (mode, TARGET_RADIUS, ", ".join(sorted(res.modes)))
            )
    if res.second_calls:
        notes.append(
            "%d calls were a camera's further call on the same frame (the host called more than one mode per "
            "frame): a named --mode replays each frame's first call only, as a host calling once per frame in "
            "that mode would" % res.second_calls
        )
    return notes


def run(args: argparse.Namespace) -> int:
    if looks_like_log(args.recording):
        return decision_log_replay.run(
            args, decision_log_replay.ReplayCommand(build_settings, pick_setting, CSV_HEADERS)
        )
    try:
        rec = Recording(args.recording)
        mod = load_stage(args.host_root)
        loaded = module_identity(mod)
        notes = []
        text = version_warning(rec.meta.get("module"), loaded)
        if text:
            notes.append(text)
        if not rec.closed:
            notes.append("the recording was not closed (the recorder stopped early?): replaying what it holds")
        settings = build_settings(args, mod)
        show = pick_setting(settings, args.show) if args.show else None
        truth = engine.read_truth(args.truth) if args.truth else None
        outputs = Outputs(args.csv, args.report, [rec.folder, args.truth, args.host_root], CSV_HEADERS)
    except (ReplayError, RecordingError, StageError, OutputRefused) as exc:
        print("recognition-mode replay: %s" % exc, file=sys.stderr)
        return 1
    for note in notes:
        print("recognition-mode replay: warning: %s" % note, file=sys.stderr)
    try:
        with outputs:
            return _replay(args, rec, mod, loaded, notes, settings, show, truth, outputs)
    except (ReplayError, RecordingError, StageError) as exc:
        print("recognition-mode replay: %s" % exc, file=sys.stderr)
        return 1


def _replay(
    args: argparse.Namespace,
    rec: Recording,
    mod: ModuleType,
    loaded: Dict[str, Any],
    notes: List[str],
    settings: List[Setting],
    show: Optional[int],
    truth: Optional[engine.Truth],
    outputs: Outputs,
) -> int:
    rows = None
    if outputs.csv_file is not None:
        writer = csv.DictWriter(outputs.csv_file, fieldnames=CSV_FIELDS)
        writer.writeheader()

        def rows(si: int, call: Call, fields: Dict[str, Any]) -> None:
            writer.writerow(fields)

    update, bar = _progress(len(rec), not args.no_progress)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RecordingWarning)
        try:
            res = engine.replay(
                rec, mod, settings, truth=truth, rows=rows, progress=update, keep_tracks=outputs.report_tmp is not None
            )
        finally:
            if bar is not None:
                bar.close()
    later = [str(w.message) for w in caught] + recording_notes(rec, res)
    if not res.calls:
        raise ReplayError("%s holds no call" % rec.calls_path)
    if truth is not None:
        seen = {key for counts in res.counts for key in counts}
        for line, (camera, behaviour, region) in truth.unmatched(seen):
            later.append(
                "%s line %d: camera %s, behaviour %s, region %s match no region of the recording; its spans "
                "count nowhere" % (truth.path, line, camera, behaviour, region or "(unnamed)")
            )
    for note in later:
        print("recognition-mode replay: warning: %s" % note, file=sys.stderr)
    notes += later
    bound = args.max_lost / 100.0
    print(summary_text(res, truth is not None, args.regions == "all"), end="")
    suggestions = engine.suggest(res, bound) if truth is not None else None
    if suggestions:
        print(suggestion_text(res, suggestions, bound))
    stage_share = res.stage_seconds / res.seconds if res.seconds else 0.0
    print(
        "replayed %d calls x %d setting%s in %.2f s (%.1f calls/s; the stage %.0f%% of it, waiting for "
        "pictures %.0f%%)"
        % (
            res.calls,
            len(settings),
            "" if len(settings) == 1 else "s",
            res.seconds,
            res.calls / res.seconds if res.seconds else 0.0,
            100 * stage_share,
            100 * res.decode_seconds / res.seconds if res.seconds else 0.0,
        ),
        file=sys.stderr,
    )
    if outputs.report_tmp:
        write_report(
            outputs.report_tmp,
            res,
            ReportInput(
                mod=mod,
                recording=rec,
                module=loaded,
                notes=notes,
                truth=truth,
                bound=bound,
                suggestions=suggestions,
                sheet=args.sheet,
                show=show,
                module_thresholds=module_thresholds(mod),
            ),
        )
    for where in outputs.commit():
        print(where, file=sys.stderr)
    return 0
