"""The undo journal of ``recognition-mode install``: what a drop-in added to one host tree
and what it moved aside, kept in ``object_detection/.recognition-mode-dropin/``.

    state.json   "added" maps each path we created (relative to object_detection/, in
                 creation order) to the sha256 of what we wrote, "dir" for a folder, None
                 when the older script wrote it; "backup" lists the host's paths held in
                 backup/; "pending" is the run under way, saved before its first step
    backup/      the host's files we replaced, until an uninstall puts them back
    prev/        our earlier files that a run replaces, until it commits
    stage/       the new files, written before anything in the tree changes
    lock         one run at a time per tree

Every change to the host tree goes through a Journal. A run records what it is about to
do, makes its steps, and commits by saving the record without "pending"; a run killed
half-way leaves "pending" for the next one, which undoes an install from the record and
makes an uninstall again (each of its steps does nothing once done).
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import os
import shutil
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional

try:
    import fcntl
except ImportError:  # Windows: no lock, one run at a time is up to the caller
    fcntl = None  # type: ignore[assignment]

# Not an identifier, so never importable; inside object_detection/ so that every path
# reaching the same tree (symlinks included) shares one record.
STATE_DIR = ".recognition-mode-dropin"
MODULE_DIR = "post_processing/recognition_mode"  # inside object_detection/
LEGACY_LIST = ".dropin-files"  # in MODULE_DIR: the names the older script wrote
# The text of an __init__.py we write where the host has none (the older script's too).
INIT_TEXT = '"""Recognition-mode post-processing (compiled modules dropped in)."""\n'

_STEP_SIZES = {"mkdir": 2, "put": 3, "move": 2}  # install steps as the record keeps them
_PRIORS = ("none", "ours", "host")


class DropInError(Exception):
    """A refusal or failure of install or uninstall; its text is what the user reads."""


class Step(NamedTuple):
    """One change to the tree.

    Install: mkdir, put (prior: what was at the path, "none", "ours" or "host"), move (a
    host file to the backup). Uninstall: restore, remove, rmdir.
    """

    kind: str
    rel: str
    prior: str = ""

    def as_json(self) -> List[str]:
        return [self.kind, self.rel] + ([self.prior] if self.prior else [])


class Journal:
    """The record of one host tree, and the only code that changes the tree."""

    def __init__(self, host_root: str) -> None:
        self.host_root = os.path.abspath(host_root)
        self.pkg = os.path.realpath(os.path.join(self.host_root, "object_detection"))
        self.folder = os.path.join(self.pkg, STATE_DIR)
        self.file = os.path.join(self.folder, "state.json")
        self.added: Dict[str, Optional[str]] = {}
        self.backup: List[str] = []
        self.pending: Optional[Dict[str, Any]] = None

    def path(self, rel: str) -> str:
        return os.path.join(self.pkg, *rel.split("/"))

    def held(self, area: str, rel: str) -> str:
        """Where a file of the tree waits: backup (the host's), prev (ours, until the commit), stage."""
        return os.path.join(self.folder, area, *rel.split("/"))

    @property
    def empty(self) -> bool:
        """True when the record holds nothing: no file of ours, no backup, no run under way."""
        return not (self.added or self.backup or self.pending)

    # -- the record

    @contextlib.contextmanager
    def session(self, dry_run: bool) -> Iterator[None]:
        """The tree locked and its record loaded. A dry run writes nothing; any other run
        makes the state folder and removes it at the end when the record holds nothing."""
        if os.path.islink(self.folder):
            raise DropInError("%s is a symbolic link this command did not make; nothing done" % self.folder)
        if not os.path.isdir(self.folder):
            if dry_run:
                self.load()
                yield
                return
            try:
                os.mkdir(self.folder)  # never its parents: no object_detection/ of our making
            except FileExistsError:
                pass
        fh = open(os.path.join(self.folder, "lock"), "a")
        try:
            if fcntl is not None:
                try:
                    fcntl.flock(fh.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    raise DropInError("another install or uninstall is running on %s" % self.pkg)
            try:
                self.load()
                yield
            finally:
                # Only the lock's holder tidies: the folder may hold another run's stage.
                if not dry_run and _record_is_empty(self.file):
                    shutil.rmtree(self.folder, ignore_errors=True)
        finally:
            fh.close()

    def load(self) -> None:
        try:
            with open(self.file, encoding="utf-8") as fh:
                state = json.load(fh)
        except FileNotFoundError:
            self.added, self.backup, self.pending = self._legacy_files(), [], None
            return
        except ValueError as exc:
            raise DropInError("%s is damaged (%s); nothing done" % (self.file, exc))
        if not _well_formed(state):
            raise DropInError("%s is not a record this command wrote; nothing done" % self.file)
        self.added = state.get("added", {})
        self.backup = state.get("backup", [])
        self.pending = state.get("pending") or None

    def _legacy_files(self) -> Dict[str, Optional[str]]:
        """A drop-in of the older script, taken over: the names in its list, the list, and
        the __init__.py files it made (it did not list them; their text tells them apart)."""
        listing = self.path(MODULE_DIR + "/" + LEGACY_LIST)
        if not os.path.isfile(listing):
            return {}
        with open(listing, encoding="utf-8") as fh:
            names = [line.strip() for line in fh if line.strip()] + [LEGACY_LIST]
        added: Dict[str, Optional[str]] = {}
        for folder in (MODULE_DIR, "post_processing"):
            init = self.path(folder + "/__init__.py")
            if os.path.isfile(init):
                with open(init, "rb") as fh_init:
                    if fh_init.read() == INIT_TEXT.encode():
                        added[folder + "/__init__.py"] = None
        for name in names:
            rel = MODULE_DIR + "/" + name
            if os.path.basename(name) == name and _safe_rel(rel):
                added[rel] = None
        return added

    def save(self) -> None:
        state = {"format": 1, "added": self.added, "backup": self.backup, "pending": self.pending}
        tmp = self.file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as fh:
            json.dump(state, fh, indent=1)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, self.file)
        _sync_dir(self.folder)

    def is_ours(self, rel: str) -> bool:
        """A path we added that nobody has changed since (folders and the older script's files count)."""
        if rel not in self.added:
            return False
        sha = self.added[rel]
        if sha is None or sha == "dir":
            return True
        path = self.path(rel)
        return os.path.isfile(path) and not os.path.islink(path) and sha256_of(path) == sha

    def check_paths(self, steps: List[Step]) -> None:
        """Refuse, changing nothing, steps whose paths pass a symbolic link, in the tree or in
        the state folder: the command makes none, so one there leads where it must not act.
        A link as the last part is acted on itself (moved or removed), never followed."""
        for step in steps:
            places = [(self.pkg, step.rel)] + [
                (self.folder, area + "/" + step.rel) for area in ("stage", "prev", "backup")
            ]
            for base, rel in places:
                path, parts = base, rel.split("/")
                for i, part in enumerate(parts):
                    path = os.path.join(path, part)
                    last = i == len(parts) - 1
                    if os.path.islink(path) and (not last or (base == self.pkg and step.kind in ("mkdir", "rmdir"))):
                        raise DropInError(
                            "%s is a symbolic link this command did not make; %s %s would pass it, so nothing is "
                            "done" % (path, step.kind, self.path(step.rel))
                        )
                    if not os.path.lexists(path):
                        break

    def pending_steps(self) -> List[Step]:
        """The steps of the install under way ([] when none is)."""
        if self.pending is None or self.pending["op"] != "install":
            return []
        return [Step(*step) for step in self.pending["steps"]]

    # -- install

    def install(self, steps: List[Step], writes: Dict[str, bytes], load_check: Optional[Callable[[], None]]) -> None:
        """Make the steps as one run: what they write staged, the run recorded, the steps
        made, load_check called, then the commit. If a step or the check fails, the run is
        undone before the error goes on (an OSError as a DropInError)."""
        self.check_paths(steps)
        for step in steps:  # staged first: nothing of the host's tree has changed yet
            if step.kind == "put":
                staged = self.held("stage", step.rel)
                os.makedirs(os.path.dirname(staged), exist_ok=True)
                with open(staged, "wb") as fh:
                    fh.write(writes[step.rel])
                    fh.flush()
                    os.fsync(fh.fileno())
                os.chmod(staged, 0o755 if staged.endswith((".so", ".pyd")) else 0o644)
        self.pending = {"op": "install", "steps": [step.as_json() for step in steps]}
        self.save()
        try:
            for step in steps:
                self._make(step)
            if load_check is not None:
                load_check()
        except BaseException as exc:
            try:
                self._undo_all(steps)
            except Exception:  # the record keeps the run under way; the next run undoes it
                raise exc
            if isinstance(exc, OSError):
                raise DropInError("writing into %s failed (%s); undone, the tree is as it was" % (self.pkg, exc))
            raise
        for step in steps:
            if step.kind == "mkdir":
                self.added[step.rel] = "dir"
            elif step.kind == "put":
                self.added[step.rel] = hashlib.sha256(writes[step.rel]).hexdigest()
            if step.kind == "move" or step.prior == "host":
                self.backup.append(step.rel)
        self.pending = None
        self.save()  # the commit: from here on the run stands
        self._clear_scratch()

    def recover(self, actions: List[str]) -> None:
        """Undo an interrupted install, or finish an interrupted uninstall."""
        if self.pending is None:
            return
        if self.pending["op"] == "install":
            self.roll_back()
            actions.append("undone  an interrupted install")
        else:
            self.uninstall(actions)
            actions.append("done    an interrupted uninstall")

    def roll_back(self) -> None:
        """Undo the install under way."""
        assert self.pending is not None and self.pending["op"] == "install"
        steps = self.pending_steps()
        self.check_paths(steps)
        self._undo_all(steps)

    def _undo_all(self, steps: List[Step]) -> None:
        for step in reversed(steps):
            self._undo(step)
        self.pending = None
        self.save()
        self._clear_scratch()

    # -- uninstall

    def check_uninstall(self) -> None:
        """Refuse, changing nothing, while a file we wrote has changed or the backup lacks one."""
        changed = [
            self.path(rel)
            for rel, sha in self.added.items()
            if sha not in (None, "dir") and os.path.isfile(self.path(rel)) and sha256_of(self.path(rel)) != sha
        ]
        if changed:
            raise DropInError(
                "%s changed since this command wrote it; move it away (or put back what "
                "was written) and run --uninstall again" % ", ".join(changed)
            )
        lost = [rel for rel in self.backup if not os.path.lexists(self.held("backup", rel))]
        if lost:
            raise DropInError("the backup lacks %s; nothing done" % ", ".join(lost))

    def uninstall_steps(self) -> List[Step]:
        added = list(self.added)
        steps = [Step("restore", rel) for rel in self.backup]
        steps += [Step("remove", rel) for rel in reversed(added) if self.added[rel] != "dir" and rel not in self.backup]
        steps += [Step("rmdir", rel) for rel in reversed(added) if self.added[rel] == "dir"]
        return steps

    def uninstall(self, actions: List[str]) -> None:
        """Put the backup back, remove what we added, then the record; notes go to actions."""
        self.check_paths(self.uninstall_steps())
        self.pending = {"op": "uninstall"}
        self.save()
        for step in self.uninstall_steps():
            note = self._make(step)
            if note:
                actions.append(note)
        for area in ("stage", "prev", "backup"):
            _remove_any(os.path.join(self.folder, area))
        os.remove(self.file)  # the last step: until here a rerun finishes the uninstall
        self.added, self.backup, self.pending = {}, [], None

    # -- the steps

    def _make(self, step: Step) -> Optional[str]:
        """Make one step; returns a note for the user or None."""
        path = self.path(step.rel)
        if step.kind == "mkdir":
            os.mkdir(path)
        elif step.kind == "put":
            if step.prior != "none":
                _link_aside(path, self.held("prev" if step.prior == "ours" else "backup", step.rel))
            _move(self.held("stage", step.rel), path)
        elif step.kind == "move":
            _move(path, self.held("backup", step.rel))
        elif step.kind == "restore":
            if os.path.lexists(self.held("backup", step.rel)):
                _move(self.held("backup", step.rel), path)
        elif step.kind == "remove":
            _remove_ours(path)
        elif step.kind == "rmdir":
            return _remove_dir(path)
        return None

    def _undo(self, step: Step) -> None:
        """Undo an install step, made or not (each undoes only what is there to undo)."""
        path = self.path(step.rel)
        if step.kind == "mkdir":
            _remove_dir(path)
        elif step.kind == "put":
            aside = self.held("prev" if step.prior == "ours" else "backup", step.rel)
            if step.prior == "none":
                _remove_ours(path)
            elif os.path.lexists(aside):  # else the step had not begun
                _move(aside, path)
        elif step.kind == "move":
            if os.path.lexists(self.held("backup", step.rel)) and not os.path.lexists(path):
                _move(self.held("backup", step.rel), path)

    def _clear_scratch(self) -> None:
        for area in ("stage", "prev"):
            _remove_any(os.path.join(self.folder, area))


# --- what a record may hold --------------------------------------------------------------


def _safe_rel(rel: Any) -> bool:
    """A path inside object_detection/ and outside the state folder, in our spelling."""
    if not isinstance(rel, str) or not rel or os.path.isabs(rel):
        return False
    parts = rel.split("/")
    return parts[0] != STATE_DIR and all(p not in ("", ".", "..") and "\\" not in p for p in parts)


def _well_formed(state: Any) -> bool:
    if not isinstance(state, dict) or state.get("format") != 1:
        return False
    added, backup, pending = state.get("added", {}), state.get("backup", []), state.get("pending")
    if not isinstance(added, dict) or not all(sha is None or isinstance(sha, str) for sha in added.values()):
        return False
    if not isinstance(backup, list):
        return False
    rels = list(added) + backup
    if pending:
        if not isinstance(pending, dict) or pending.get("op") not in ("install", "uninstall"):
            return False
        if pending["op"] == "install":
            steps = pending.get("steps")
            if not isinstance(steps, list):
                return False
            for step in steps:
                if not (
                    isinstance(step, list)
                    and step
                    and isinstance(step[0], str)
                    and len(step) == _STEP_SIZES.get(step[0])
                    and (step[0] != "put" or step[2] in _PRIORS)
                ):
                    return False
                rels.append(step[1])
    return all(_safe_rel(rel) for rel in rels)


def _record_is_empty(state_file: str) -> bool:
    """True when the record on disk holds nothing (a damaged or unknown one is kept)."""
    try:
        with open(state_file, encoding="utf-8") as fh:
            state = json.load(fh)
    except FileNotFoundError:
        return True
    except ValueError:
        return False
    if not isinstance(state, dict) or state.get("format") != 1:
        return False
    return not (state.get("added") or state.get("backup") or state.get("pending"))


# --- moving files ------------------------------------------------------------------------


def sha256_of(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _sync_dir(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _move(src: str, dst: str) -> None:
    """Rename src to dst, replacing it; across file systems, a copy renamed into place."""
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    try:
        os.replace(src, dst)
    except OSError as exc:
        if exc.errno != errno.EXDEV:
            raise
        tmp = dst + ".dropin-tmp"
        _remove_any(tmp)
        if os.path.isdir(src) and not os.path.islink(src):
            shutil.copytree(src, tmp, symlinks=True)
        else:
            shutil.copy2(src, tmp, follow_symlinks=False)
        os.replace(tmp, dst)
    # A rename between two links of one file does nothing; the second link must go.
    if os.path.lexists(src):
        _remove_any(src)


def _link_aside(path: str, aside: str) -> None:
    """A second link (or a copy) of path at aside, so the old file outlives its replacement."""
    os.makedirs(os.path.dirname(aside), exist_ok=True)
    tmp = aside + ".tmp"
    _remove_any(tmp)
    try:
        os.link(path, tmp, follow_symlinks=False)
    except (OSError, NotImplementedError):
        shutil.copy2(path, tmp, follow_symlinks=False)
    os.replace(tmp, aside)


def _remove_any(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def _remove_ours(path: str) -> None:
    """Remove a file we wrote, with the bytecode Python cached for it."""
    if os.path.lexists(path):
        os.remove(path)
    folder, name = os.path.split(path)
    cache = os.path.join(folder, "__pycache__")
    if name.endswith(".py") and os.path.isdir(cache):
        for entry in os.listdir(cache):
            if entry.startswith(name[:-3] + ".") and entry.endswith(".pyc"):
                os.remove(os.path.join(cache, entry))


def _remove_dir(path: str) -> Optional[str]:
    """Remove a folder we made, unless someone put something in it. Returns a note or None."""
    if not os.path.isdir(path):
        return None
    cache = os.path.join(path, "__pycache__")
    if os.path.isdir(cache) and not os.listdir(cache):
        os.rmdir(cache)
    if os.listdir(path):
        return "kept    %s: not empty (%s)" % (path, ", ".join(sorted(os.listdir(path))))
    os.rmdir(path)
    return None
