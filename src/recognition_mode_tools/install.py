"""Drop the compiled recognition-mode module into a host's own object_detection tree, or take it out again.

    recognition-mode install HOST_ROOT [--tracking auto|ours|host] [--self-test] [--replace]
                                        [--source WHEEL_OR_DIR] [--python HOST_PYTHON] [--dry-run]
    recognition-mode install HOST_ROOT --uninstall [--dry-run]

HOST_ROOT is the folder that holds the host's ``object_detection`` package (the folder
the host puts on sys.path). The module imports the host's own
``object_detection.utils.parametar`` (HYPER_PARA), ``base_utils`` (get_current_time) and
``logger`` (setup_logger); this command never writes under ``object_detection/utils``
and refuses to run when the host lacks one of them.

What it writes, into ``HOST_ROOT/object_detection/post_processing/recognition_mode/``:

  * the compiled module ``main`` and its stub ``main.pyi`` (always), and ``py.typed`` where
    the folder has none;
  * our compiled tracking modules ``target`` and ``utils`` with their stubs, as a pair
    (``--tracking``): ``auto`` (default) copies them when the host has neither, keeps the
    host's when it has both; ``ours`` copies them; ``host`` copies none;
  * ``__main__.py`` with ``--self-test``, so that
    ``python -m object_detection.post_processing.recognition_mode`` runs the built-in
    self-test inside the host tree (never over a ``__main__.py`` of the host's);
  * an ``__init__.py`` in ``post_processing/`` and ``recognition_mode/`` only where the
    host has none.

Files are staged first and renamed into place, so a running process keeps the file it
has mapped. A ``main`` of the host's own (any ABI tag, ``main.py``, a package ``main/``),
host tracking modules that ``--tracking ours`` would shadow, and any other host file in
the way are refused unless ``--replace`` is given; then they are moved to
``object_detection/.recognition-mode-dropin/backup/``, a folder no import reaches, and
``--uninstall`` puts them back and removes everything this command added. What a run is
about to do is recorded in that folder before it starts, so a run killed half-way is undone
by the next run (``--uninstall`` included) instead of blocking it.

Before writing, the host's Python (``--python``, default the one running this command)
must import numpy and cv2 and accept the build's ABI tag; afterwards it imports the module
from HOST_ROOT and shows which configuration, clock and logger it picked up. If that load
fails, the run is undone: a refusal leaves the tree as it was.

The files come from this package as installed in the Python running this command (build
it with ``python -m pip install .`` on the host's Python version), or from ``--source``:
a wheel built for the host, or a folder holding ``object_detection/``.

The record of a run and its undoing are the journal's (journal.py); this module plans a
run, asks the host's Python (host_probe.py before, host_load_check.py after) and is the
command line.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.machinery
import json
import os
import subprocess
import sys
import zipfile
from typing import Any, Callable, Dict, List, Optional, Tuple

from .journal import INIT_TEXT, MODULE_DIR, DropInError, Journal, Step, sha256_of

__all__ = ["DropInError", "INIT_TEXT", "install", "uninstall", "configure", "run", "main"]

DISTRIBUTION = "object-detection-recognition-mode"
SOURCE_DIR = "object_detection/post_processing/recognition_mode"  # in a wheel, a folder or the installed copy
HOST_COMPONENTS = ("parametar", "base_utils", "logger")
TRACKING_MODULES = ("target", "utils")

# How each step reads in the list of actions.
ACTION_TEXT = {
    "mkdir": "mkdir   %s",
    "put": "write   %s",
    "move": "backup  %s",
    "restore": "restore %s",
    "remove": "remove  %s",
    "rmdir": "rmdir   %s",
}


def module_files(folder: str, stem: str) -> List[str]:
    """Files in folder that Python could import as module ``stem`` (or its package dir)."""
    if not os.path.isdir(folder):
        return []
    suffixes = tuple(importlib.machinery.all_suffixes()) + (".pyc", ".so", ".pyd")
    out = []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry == stem and os.path.isdir(path):
            out.append(entry)
        elif entry.startswith(stem + ".") and entry.endswith(suffixes):
            out.append(entry)
    return out


def describe(journal: Journal, step: Step) -> str:
    text = ACTION_TEXT[step.kind] % journal.path(step.rel)
    return text + (" (the host's goes to the backup)" if step.prior == "host" else "")


# --- the host's Python -----------------------------------------------------------------


def _host_script(name: str) -> str:
    """The text of a script of ours for the host's Python, which cannot import this package."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), encoding="utf-8") as fh:
        return fh.read()


def probe(python: str, cwd: str) -> Dict[str, Any]:
    """What the host's Python accepts, before anything is written."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    try:
        proc = subprocess.run(
            [python, "-c", _host_script("host_probe.py")],
            cwd=cwd,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )
        found: Dict[str, Any] = json.loads(proc.stdout.strip().splitlines()[-1])
    except (OSError, ValueError, IndexError) as exc:
        raise DropInError("cannot run the host's Python %s: %s" % (python, exc))
    if found["missing"]:
        raise DropInError(
            "the host's Python %s cannot import %s; the module needs both" % (python, " or ".join(found["missing"]))
        )
    return found


def check_load(host_root: str, python: str, pkg: str) -> str:
    """The host's Python loads the module from the tree; returns where each part came from."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run(
        [python, "-c", _host_script("host_load_check.py"), host_root, pkg],
        cwd=host_root,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
    )
    if proc.returncode != 0:
        raise DropInError(
            "the host's Python cannot load the module from %s; undone, the tree is as it "
            "was:\n%s" % (host_root, proc.stdout)
        )
    return proc.stdout


# --- install ---------------------------------------------------------------------------


def read_source(source: Optional[str]) -> Dict[str, bytes]:
    """{file name: bytes} of our package folder (and "py.typed"): installed copy, a wheel, or a folder."""
    files: Dict[str, bytes] = {}
    typed = "object_detection/py.typed"
    if source is None:
        try:
            from importlib import metadata
        except ImportError:  # Python 3.7 and older
            raise DropInError("Python 3.8 or newer is needed to find the installed package")
        try:
            dist = metadata.distribution(DISTRIBUTION)
        except metadata.PackageNotFoundError:
            raise DropInError(
                "%s is not installed in %s; run `python -m pip install .` "
                "first or give --source" % (DISTRIBUTION, sys.executable)
            )
        for f in dist.files or ():
            rel = str(f).replace("\\", "/")
            if os.path.dirname(rel) == SOURCE_DIR or rel == typed:
                with open(str(dist.locate_file(f)), "rb") as fh:
                    files.setdefault(os.path.basename(rel), fh.read())
    elif os.path.isfile(source) and zipfile.is_zipfile(source):
        with zipfile.ZipFile(source) as whl:
            for name in whl.namelist():
                if os.path.dirname(name) == SOURCE_DIR or name == typed:
                    files.setdefault(os.path.basename(name), whl.read(name))
    elif os.path.isdir(os.path.join(source, SOURCE_DIR)):
        folder = os.path.join(source, SOURCE_DIR)
        for path in [os.path.join(folder, e) for e in os.listdir(folder)] + [os.path.join(source, typed)]:
            if os.path.isfile(path):
                with open(path, "rb") as fh:
                    files.setdefault(os.path.basename(path), fh.read())
    else:
        raise DropInError("--source %s is neither a wheel nor a folder holding %s" % (source, SOURCE_DIR))
    return files


def plan_install(
    journal: Journal,
    files: Dict[str, bytes],
    suffixes: List[str],
    tracking: str,
    self_test: bool,
    replace: bool,
) -> Tuple[List[Step], Dict[str, bytes]]:
    """The steps of an install and what its puts write, or DropInError before anything is written."""
    dest = journal.path(MODULE_DIR)

    def host_files(stem: str) -> List[str]:
        return [MODULE_DIR + "/" + n for n in module_files(dest, stem) if not journal.is_ours(MODULE_DIR + "/" + n)]

    host_tracking = [rel for stem in TRACKING_MODULES for rel in host_files(stem)]
    host_stems = {os.path.basename(rel).split(".")[0] for rel in host_tracking}
    # Our TargetRadius reads what our box2meas makes: the two come as a pair.
    if tracking == "auto" and host_tracking and host_stems != set(TRACKING_MODULES):
        raise DropInError(
            "the host has %s but not %s; choose --tracking ours --replace (the host's go "
            "to the backup) or --tracking host"
            % (", ".join(host_tracking), " or ".join(sorted(set(TRACKING_MODULES) - host_stems)))
        )
    stems = ["main"]
    if tracking == "ours" or (tracking == "auto" and not host_tracking):
        stems = list(TRACKING_MODULES) + stems  # main last: when it appears, its tracking modules are there

    writes: Dict[str, bytes] = {}  # in the order they go into place
    for folder in ("post_processing", MODULE_DIR):
        if not os.path.isfile(journal.path(folder + "/__init__.py")):
            writes[folder + "/__init__.py"] = INIT_TEXT.encode()
    if not os.path.lexists(journal.path(MODULE_DIR + "/py.typed")):
        writes[MODULE_DIR + "/py.typed"] = files.get("py.typed", b"")
    if self_test:
        if "__main__.py" not in files:
            raise DropInError("the build has no __main__.py for --self-test")
        writes[MODULE_DIR + "/__main__.py"] = files["__main__.py"]
    for stem in stems:
        name = next((stem + s for s in suffixes if stem + s in files), None)  # the host's import order
        if name is None:
            have = sorted(n for n in files if n.startswith(stem + ".") and n.endswith((".so", ".pyd")))
            raise DropInError(
                "no compiled %s for the host's Python (it wants %s; the build has %s)"
                % (stem, " or ".join(suffixes), ", ".join(have) or "none")
            )
        if stem + ".pyi" in files:
            writes[MODULE_DIR + "/" + stem + ".pyi"] = files[stem + ".pyi"]
        writes[MODULE_DIR + "/" + name] = files[name]

    steps: List[Step] = []
    in_the_way: List[str] = []
    for folder in ("post_processing", MODULE_DIR):
        if not os.path.isdir(journal.path(folder)):
            if os.path.lexists(journal.path(folder)):
                raise DropInError("%s is in the way and not a folder" % journal.path(folder))
            steps.append(Step("mkdir", folder))
    for rel, data in writes.items():
        path = journal.path(rel)
        if not os.path.lexists(path):
            steps.append(Step("put", rel, "none"))
        elif journal.is_ours(rel):
            if os.path.isdir(path) or sha256_of(path) != hashlib.sha256(data).hexdigest():
                steps.append(Step("put", rel, "ours"))
        elif rel.endswith("/__main__.py"):
            raise DropInError("the host has its own recognition_mode/__main__.py; left as it is")
        elif os.path.isdir(path) and not os.path.islink(path):
            raise DropInError("%s is in the way and a folder" % path)
        else:
            in_the_way.append(rel)
            steps.append(Step("put", rel, "host"))
    # What the host has of the same modules under other names: another ABI tag, main.py,
    # a package main/ (which would even be imported first).
    for stem in stems:
        for rel in host_files(stem):
            if rel not in writes:
                in_the_way.append(rel)
                steps.append(Step("move", rel))
    if in_the_way and not replace:
        names = "%s in %s" % (", ".join(os.path.basename(rel) for rel in in_the_way), dest)
        if tracking == "ours" and any(os.path.basename(rel).split(".")[0] in TRACKING_MODULES for rel in in_the_way):
            raise DropInError(
                "the host has its own tracking modules (%s); keep them with --tracking host, "
                "or give --replace to move them to the backup" % names
            )
        raise DropInError(
            "the host has its own %s; this replaces them only with --replace, which moves "
            "them to %s (--uninstall puts them back)" % (names, journal.held("backup", ""))
        )
    backed_up_before = [rel for rel in in_the_way if rel in journal.backup]
    if backed_up_before:
        raise DropInError(
            "the backup already holds the host's earlier %s; run --uninstall first" % ", ".join(backed_up_before)
        )
    return steps, writes


def install(
    host_root: str,
    tracking: str = "auto",
    self_test: bool = False,
    source: Optional[str] = None,
    python: Optional[str] = None,
    dry_run: bool = False,
    replace: bool = False,
    load_check: Optional[Callable[[Journal], None]] = None,
) -> List[str]:
    """Place the module into host_root; returns the list of actions taken.

    load_check(journal) runs once the files are in place; if it raises, the run is undone
    before the error goes on.
    """
    python = python or sys.executable
    journal = Journal(host_root)
    if not os.path.isfile(os.path.join(journal.pkg, "__init__.py")):
        raise DropInError(
            "%s has no object_detection/__init__.py: the host's own package goes "
            "there (a namespace package would lose to an installed copy)" % host_root
        )
    missing = [c for c in HOST_COMPONENTS if not module_files(os.path.join(journal.pkg, "utils"), c)]
    if missing:
        raise DropInError(
            "the host lacks object_detection/utils/%s; the module imports the host's "
            "own configuration, clock and logger from there" % ", ".join(missing)
        )
    files = read_source(source)
    host = probe(python, journal.host_root)
    actions: List[str] = []
    with journal.session(dry_run):
        if journal.pending is not None:
            if dry_run:
                op = journal.pending["op"]
                actions.append(
                    "note    an interrupted %s would be %s first" % (op, "undone" if op == "install" else "finished")
                )
                return actions
            journal.recover(actions)
        steps, writes = plan_install(journal, files, host["suffixes"], tracking, self_test, replace)
        actions += [describe(journal, step) for step in steps]
        if dry_run or not steps:
            return actions
        journal.install(steps, writes, None if load_check is None else lambda: load_check(journal))
    if journal.backup:
        actions.append("note    the host's replaced files are in %s" % journal.held("backup", ""))
    return actions


# --- uninstall -------------------------------------------------------------------------


def uninstall(host_root: str, dry_run: bool = False) -> List[str]:
    """Put back the host's files and remove ours; returns the list of actions."""
    journal = Journal(host_root)
    if not os.path.isdir(journal.pkg):
        raise DropInError("%s has no object_detection/" % host_root)
    actions: List[str] = []
    with journal.session(dry_run):
        if journal.empty:
            actions.append("note    nothing of ours in %s" % journal.pkg)
            return actions
        journal.check_paths(journal.pending_steps() + journal.uninstall_steps())
        if journal.pending is None:
            journal.check_uninstall()
        elif journal.pending["op"] == "install":
            if dry_run:
                actions.append("note    an interrupted install would be undone first")
            else:
                journal.roll_back()
                actions.append("undone  an interrupted install")
        actions += [describe(journal, step) for step in journal.uninstall_steps()]
        if not dry_run:
            journal.uninstall(actions)
    return actions


# --- the command -----------------------------------------------------------------------


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("host_root", help="folder holding the host's object_detection package")
    parser.add_argument(
        "--tracking",
        choices=("auto", "ours", "host"),
        default="auto",
        help="our target/utils tracking modules: where the host has none (auto), always (ours) or never (host)",
    )
    parser.add_argument(
        "--self-test",
        action="store_true",
        help="also copy __main__.py so `python -m ...recognition_mode` runs the self-test",
    )
    parser.add_argument(
        "--replace",
        action="store_true",
        help="move the host's own main (and whatever else is in the way) to the backup instead of refusing",
    )
    parser.add_argument(
        "--uninstall", action="store_true", help="put back the host's files and remove everything the install added"
    )
    parser.add_argument("--source", help="a wheel built for the host, or a folder holding object_detection/")
    parser.add_argument("--python", help="the host's Python (default: this one)")
    parser.add_argument("--dry-run", action="store_true", help="say what would be done, change nothing")


def run(args: argparse.Namespace) -> int:
    host_root = os.path.abspath(args.host_root)
    python = args.python or sys.executable
    shown: List[str] = []

    def load_check(journal: Journal) -> None:
        shown.append(check_load(journal.host_root, python, journal.pkg))

    try:
        if args.uninstall:
            for line in uninstall(host_root, args.dry_run):
                print(line)
            return 0
        for line in install(
            host_root,
            args.tracking,
            args.self_test,
            args.source,
            python,
            args.dry_run,
            args.replace,
            load_check=None if args.dry_run else load_check,
        ):
            print(line)
        if not args.dry_run:
            if not shown:  # nothing to write: the tree as it stands must still load
                load_check(Journal(host_root))
            print("loaded by %s from the host tree:" % python)
            print(shown[0], end="")
            print("undo with: recognition-mode install %s --uninstall" % host_root)
    except DropInError as exc:
        print("recognition-mode install: %s" % exc, file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="recognition-mode install", description=(__doc__ or "").split("\n\n")[0])
    configure(parser)
    return run(parser.parse_args(argv))
