"""Where a run's ``--csv`` file and ``--report`` folder go.

Both are checked before the run starts, written under temporary names beside their place,
and put in place only when the run succeeds. They never replace what this tool did not
write: a CSV is replaced only when its first line is one of our headers, a folder only when
it is empty or holds nothing but what its manifest says we wrote there. A refusal comes
before anything is written.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from typing import IO, Any, Iterable, List, Optional, Sequence

MANIFEST = ".recognition-mode-report"  # in every folder we write: the files we put there


class OutputRefused(Exception):
    pass


def _within(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def _entries(folder: str) -> List[str]:
    """Every file and folder under folder, as relative paths with '/'."""
    out = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    return sorted(out)


def foreign_entries(folder: str) -> List[str]:
    """What a folder holds that its manifest does not list (everything, without one)."""
    try:
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as fh:
            listed = set(json.load(fh)["files"])
    except (OSError, ValueError, KeyError, TypeError):
        listed = set()
    ours = set(listed) | {MANIFEST}
    for rel in listed:  # the folders on the way to a listed file
        parts = rel.split("/")
        ours.update("/".join(parts[:i]) for i in range(1, len(parts)))
    return [rel for rel in _entries(folder) if rel not in ours or os.path.islink(os.path.join(folder, rel))]


def _first_line(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", newline="") as fh:
            return fh.readline(1 << 16).rstrip("\r\n")
    except (OSError, UnicodeDecodeError):
        return None


class Outputs:
    """The outputs of one run: ``with Outputs(...) as out:`` write the CSV to ``out.csv_file``
    and the report into the folder ``out.report_tmp``, then ``out.commit()``; leaving the
    block without the commit removes both, and the folders made for them.

    reads: files and folders the run reads (neither output may be, hold or lie in one);
    csv_headers: first lines of the CSVs this tool writes, now and before.
    """

    def __init__(
        self,
        csv: Optional[str] = None,
        report: Optional[str] = None,
        reads: Iterable[str] = (),
        csv_headers: Sequence[str] = (),
    ) -> None:
        self.csv = os.path.realpath(csv) if csv else None
        self.report = os.path.realpath(report) if report else None
        self.csv_tmp: Optional[str] = None
        self.csv_file: Optional[IO[str]] = None
        self.report_tmp: Optional[str] = None
        self._made: List[str] = []  # folders made for the outputs, innermost last
        self._done = False
        read = [os.path.realpath(p) for p in reads if p]
        for flag, given, real in (("--csv", csv, self.csv), ("--report", report, self.report)):
            if real is None:
                continue
            clash = next((p for p in read if _within(real, p) or _within(p, real)), None)
            if clash:
                raise OutputRefused("%s %s would write over what this run reads (%s)" % (flag, given, clash))
        if self.csv:
            if os.path.isdir(self.csv):
                raise OutputRefused("--csv %s is a folder; give a file" % csv)
            if self.report and _within(self.csv, self.report):
                raise OutputRefused("--csv %s lies in the --report folder, which the report replaces" % csv)
            if os.path.lexists(self.csv) and _first_line(self.csv) not in csv_headers:
                raise OutputRefused("--csv %s exists and is not a CSV this tool wrote; give a new file" % csv)
        if self.report and os.path.lexists(self.report):
            if not os.path.isdir(self.report):
                raise OutputRefused("--report %s exists and is not a folder; give a new or empty folder" % report)
            foreign = foreign_entries(self.report)
            if foreign:
                raise OutputRefused(
                    "--report %s holds what this tool did not write there (%s%s); give a new or empty folder"
                    % (report, ", ".join(foreign[:3]), ", ..." if len(foreign) > 3 else "")
                )

    def __enter__(self) -> Outputs:
        try:
            if self.csv:
                self._make_parent(self.csv)
                fd, self.csv_tmp = tempfile.mkstemp(
                    prefix="." + os.path.basename(self.csv) + ".", dir=os.path.dirname(self.csv)
                )
                self.csv_file = os.fdopen(fd, "w", newline="", encoding="utf-8")
            if self.report:
                self._make_parent(self.report)
                self.report_tmp = tempfile.mkdtemp(
                    prefix="." + os.path.basename(self.report) + ".", dir=os.path.dirname(self.report)
                )
        except BaseException:
            self._discard()
            raise
        return self

    def commit(self) -> List[str]:
        """Put the outputs in place; returns a line per output saying where it is."""
        done = []
        if self.report and self.report_tmp:
            files = [rel for rel in _entries(self.report_tmp) if os.path.isfile(os.path.join(self.report_tmp, rel))]
            with open(os.path.join(self.report_tmp, MANIFEST), "w", encoding="utf-8") as fh:
                json.dump({"written_by": "recognition-mode", "files": files}, fh, indent=1)
                fh.write("\n")
            os.chmod(self.report_tmp, 0o755)
            old = None
            if os.path.lexists(self.report):
                old = tempfile.mkdtemp(
                    prefix="." + os.path.basename(self.report) + ".old.", dir=os.path.dirname(self.report)
                )
                os.rmdir(old)
                os.rename(self.report, old)
            os.rename(self.report_tmp, self.report)
            self.report_tmp = None
            if old:
                shutil.rmtree(old, ignore_errors=True)
            done.append("report: %s" % os.path.join(self.report, "index.html"))
        if self.csv and self.csv_tmp:
            assert self.csv_file is not None  # opened with csv_tmp
            self.csv_file.close()
            os.chmod(self.csv_tmp, 0o644)
            os.replace(self.csv_tmp, self.csv)
            self.csv_tmp = None
            done.append("csv: %s" % self.csv)
        self._done = True
        return done

    def __exit__(self, *exc: Any) -> None:
        if not self._done:
            self._discard()

    def _discard(self) -> None:
        if self.csv_file is not None:
            self.csv_file.close()
        if self.csv_tmp and os.path.lexists(self.csv_tmp):
            os.remove(self.csv_tmp)
        if self.report_tmp:
            shutil.rmtree(self.report_tmp, ignore_errors=True)
        self.csv_tmp = self.report_tmp = None
        for folder in reversed(self._made):
            try:
                os.rmdir(folder)
            except OSError:
                break
        self._made = []

    def _make_parent(self, path: str) -> None:
        missing = []
        folder = os.path.dirname(path)
        while not os.path.isdir(folder) and folder != os.path.dirname(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        for folder in reversed(missing):
            os.mkdir(folder)
            self._made.append(folder)
