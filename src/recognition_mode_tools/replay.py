"""Replay a recording through the stage with other thresholds and see what each removes.

    recognition-mode replay DIR [--host-root HOST] [--mode M[,M2]] [--move-thr A:B:STEP | V[,V2]]
                         [--iou-thr ...] [--pix-thr ...] [--every N[,N2]] [--csv FILE]
                         [--report DIR] [--truth FILE] [--max-lost PERCENT]

Every combination of the values given is one setting; each setting gets a fresh
RecognitionMode fed every call of the recording (every Nth frame of each camera with
--every N) with the recorded clock, so refresh periods behave as recorded. Thresholds not
given keep the loaded module's (its HYPER_PARA: the host tree's with --host-root, else the
installed package's). The mode is the recorded one unless --mode names others.
"""

from __future__ import annotations

import argparse
import csv
import itertools
import os
import sys
import tempfile
import warnings
from types import ModuleType
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import replay_engine as engine
from .decision_log import replay as decision_log_replay
from .decision_log.store import looks_like_log
from .decisions import is_motion
from .recording import Call, Recording, RecordingError, RecordingWarning, module_identity
from .replay_engine import ReplayError, Setting
from .replay_text import suggestion_text, summary_text
from .report import ReportInput, write_report
from .stage_module import StageError, load_stage, module_thresholds

CSV_FIELDS = [
    "move_thr",
    "iou_thr",
    "pix_thr",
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


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "recording", help="a recording folder (Recorder or recognition-mode detect), or a decision log (file or URL)"
    )
    parser.add_argument("--host-root", help="load the module and HYPER_PARA from this host tree")
    parser.add_argument("--mode", help="modes to replay, comma-separated (default: as recorded)")
    parser.add_argument("--move-thr", help="V, A,B,C or A:B:STEP (default: the module's)")
    parser.add_argument("--iou-thr", help="V, A,B,C or A:B:STEP (default: the module's)")
    parser.add_argument("--pix-thr", help="V, A,B,C or A:B:STEP (default: the module's)")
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
    move_thr, iou_thr, pix_thr = module_thresholds(mod)
    move = engine.parse_values(args.move_thr, int, "move-thr", 0, 100) if args.move_thr else [move_thr]
    iou = engine.parse_values(args.iou_thr, float, "iou-thr", 0, 1) if args.iou_thr else [iou_thr]
    pix = engine.parse_values(args.pix_thr, float, "pix-thr", 0, 1) if args.pix_thr else [pix_thr]
    every = engine.parse_values(args.every, int, "every", 1, 10**9)
    modes = [m for m in (args.mode or "").split(",") if m] or [None]
    out: List[Setting] = []
    seen = set()
    for e, mode, m, i, p in itertools.product(every, modes, move, iou, pix):
        # TargetRadius never reads move_thr, motion detection never iou_thr or pix_thr: a
        # setting that differs from an earlier one only there would give the same answers.
        key = (
            e,
            mode,
            None if mode is not None and not is_motion(mode) else m,
            None if mode is not None and is_motion(mode) else (i, p),
        )
        if key not in seen:
            seen.add(key)
            out.append(Setting(m, i, p, e, mode))
    return out


def pick_setting(settings: List[Setting], text: str) -> int:
    """Index of the first setting whose fields match KEY=V,... (values compared as text)."""
    wanted = {}
    for part in text.split(","):
        key, sep, value = part.partition("=")
        key = key.strip().replace("-", "_")
        if not sep or key not in Setting._fields:
            raise ReplayError("--show %s: want KEY=V,... with keys %s" % (text, ", ".join(Setting._fields)))
        wanted[key] = value.strip()
    for i, s in enumerate(settings):
        fields = s._asdict()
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


class AtomicOutput(object):
    """A file or folder written under a temporary name and renamed when the run succeeds."""

    def __init__(self, target: str, folder: bool = False) -> None:
        self.target = os.path.abspath(target)
        parent = os.path.dirname(self.target)
        os.makedirs(parent, exist_ok=True)
        base = os.path.basename(self.target)
        if folder:
            self.tmp = tempfile.mkdtemp(prefix="." + base + ".", dir=parent)
        else:
            fd, self.tmp = tempfile.mkstemp(prefix="." + base + ".", dir=parent)
            os.close(fd)
        self.folder = folder

    def commit(self) -> None:
        if self.folder:
            old = None
            if os.path.exists(self.target):
                old = tempfile.mkdtemp(
                    prefix="." + os.path.basename(self.target) + ".old.", dir=os.path.dirname(self.target)
                )
                os.rmdir(old)
                os.rename(self.target, old)
            os.chmod(self.tmp, 0o755)
            os.rename(self.tmp, self.target)
            if old:
                _remove_tree(old)
        else:
            os.chmod(self.tmp, 0o644)
            os.replace(self.tmp, self.target)

    def discard(self) -> None:
        if self.folder:
            _remove_tree(self.tmp)
        elif os.path.exists(self.tmp):
            os.remove(self.tmp)


def _remove_tree(path: str) -> None:
    import shutil

    shutil.rmtree(path, ignore_errors=True)


def _refuse_overwrite(path: str, protected: List[str], flag: str) -> None:
    real = os.path.realpath(path)
    for p in protected:
        if p and (real == p or real.startswith(p + os.sep) or p.startswith(real + os.sep)):
            raise ReplayError("%s %s would write over what this run reads (%s)" % (flag, path, p))


def _progress(total: int, enabled: bool) -> Tuple[Optional[Callable[[int], Any]], Any]:
    if not enabled or not sys.stderr.isatty():
        return None, None
    try:
        from tqdm import tqdm
    except ImportError:
        return None, None
    bar = tqdm(total=total, unit="call", file=sys.stderr, leave=False)
    return bar.update, bar


def run(args: argparse.Namespace) -> int:
    if looks_like_log(args.recording):
        return decision_log_replay.run(
            args, decision_log_replay.ReplayCommand(build_settings, pick_setting, CSV_FIELDS)
        )
    outputs: List[AtomicOutput] = []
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
        for note in notes:
            print("recognition-mode replay: warning: %s" % note, file=sys.stderr)
        settings = build_settings(args, mod)
        show = pick_setting(settings, args.show) if args.show else None
        truth = engine.read_truth(args.truth) if args.truth else None
        protected = [os.path.realpath(rec.folder)]
        if args.truth:
            protected.append(os.path.realpath(args.truth))
        if args.host_root:
            protected.append(os.path.realpath(args.host_root))
        csv_out = report_out = None
        if args.csv:
            _refuse_overwrite(args.csv, protected, "--csv")
            csv_out = AtomicOutput(args.csv)
            outputs.append(csv_out)
        if args.report:
            _refuse_overwrite(args.report, protected, "--report")
            report_out = AtomicOutput(args.report, folder=True)
            outputs.append(report_out)
        rows = writer = None
        fh = None
        if csv_out:
            fh = open(csv_out.tmp, "w", newline="", encoding="utf-8")
            writer = csv.DictWriter(fh, fieldnames=CSV_FIELDS)
            writer.writeheader()

            def rows(si: int, call: Call, fields: Dict[str, Any]) -> None:
                writer.writerow(fields)

        update, bar = _progress(len(rec), not args.no_progress)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RecordingWarning)
            try:
                res = engine.replay(
                    rec, mod, settings, truth=truth, rows=rows, progress=update, keep_tracks=report_out is not None
                )
            finally:
                if bar is not None:
                    bar.close()
                if fh is not None:
                    fh.close()
        for w in caught:
            notes.append(str(w.message))
            print("recognition-mode replay: warning: %s" % w.message, file=sys.stderr)
        if not res.calls:
            raise ReplayError("%s holds no call" % rec.calls_path)
        if truth is not None:
            unknown = sorted(set(truth.cameras()) - set(res.cameras))
            if unknown:
                note = "the truth file names cameras the recording lacks: %s" % ", ".join(unknown)
                notes.append(note)
                print("recognition-mode replay: warning: %s" % note, file=sys.stderr)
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
        if report_out:
            write_report(
                report_out.tmp,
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
        for out in outputs:
            out.commit()
        outputs = []
        if report_out:
            print("report: %s" % os.path.join(report_out.target, "index.html"), file=sys.stderr)
        if csv_out:
            print("csv: %s" % csv_out.target, file=sys.stderr)
    except (ReplayError, RecordingError, StageError) as exc:
        print("recognition-mode replay: %s" % exc, file=sys.stderr)
        return 1
    finally:
        for out in outputs:
            out.discard()
    return 0
