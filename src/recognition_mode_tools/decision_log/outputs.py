"""--csv and --report: checked before anything runs, written under temporary names, put in
place only when the run succeeds, and never over something this tool did not write."""

from __future__ import annotations

import os
import shutil
import tempfile
from typing import IO, Any, List, Optional, Sequence

# A report folder holds this file; only such a folder (or an empty one) is replaced.
MARKER = ".recognition-mode-report"


class OutputError(Exception):
    pass


def _inside(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


class Plan:
    """The outputs of one run. csv_header: the first line a CSV this tool wrote starts with
    (an existing file without it is refused); protected: files the run reads."""

    def __init__(
        self,
        csv_path: Optional[str] = None,
        report_dir: Optional[str] = None,
        protected: Sequence[str] = (),
        csv_header: Optional[str] = None,
    ):
        self.csv_path = os.path.abspath(csv_path) if csv_path else None
        self.report_dir = os.path.abspath(report_dir) if report_dir else None
        self.csv_header = csv_header
        self.csv_file: Optional[IO[str]] = None
        self.report_tmp: Optional[str] = None
        self._csv_tmp: Optional[str] = None
        self._done: List[str] = []
        reads = [os.path.realpath(p) for p in protected for p in (p, p + "-wal", p + "-shm")]
        if self.csv_path:
            real = os.path.realpath(self.csv_path)
            if os.path.isdir(real):
                raise OutputError("--csv %s is a folder" % csv_path)
            if self.report_dir and _inside(real, os.path.realpath(self.report_dir)):
                raise OutputError("--csv %s lies inside the --report folder, which the report replaces" % csv_path)
            if real in reads:
                raise OutputError("--csv %s is what this run reads" % csv_path)
            if os.path.exists(real) and not self._ours(real):
                raise OutputError("--csv %s exists and was not written by this tool; give a new file" % csv_path)
        if self.report_dir:
            real = os.path.realpath(self.report_dir)
            if os.path.exists(real) and not os.path.isdir(real):
                raise OutputError("--report %s is not a folder" % report_dir)
            if any(_inside(p, real) for p in reads):
                raise OutputError("--report %s holds what this run reads" % report_dir)
            if os.path.isdir(real) and os.listdir(real) and not os.path.isfile(os.path.join(real, MARKER)):
                raise OutputError(
                    "--report %s holds files this tool did not write; give a new or empty folder" % report_dir
                )

    def _ours(self, path: str) -> bool:
        if self.csv_header is None:
            return False
        try:
            with open(path, encoding="utf-8", newline="") as fh:
                return fh.readline().rstrip("\r\n") == self.csv_header
        except (OSError, UnicodeDecodeError):
            return False

    def __enter__(self) -> "Plan":
        if self.csv_path:
            folder = os.path.dirname(self.csv_path)
            os.makedirs(folder, exist_ok=True)
            fd, self._csv_tmp = tempfile.mkstemp(prefix="." + os.path.basename(self.csv_path) + ".", dir=folder)
            self.csv_file = os.fdopen(fd, "w", newline="", encoding="utf-8")
        if self.report_dir:
            parent = os.path.dirname(self.report_dir)
            os.makedirs(parent, exist_ok=True)
            self.report_tmp = tempfile.mkdtemp(prefix="." + os.path.basename(self.report_dir) + ".", dir=parent)
        return self

    def commit(self) -> None:
        if self.csv_file is not None and self._csv_tmp is not None and self.csv_path:
            self.csv_file.close()
            os.chmod(self._csv_tmp, 0o644)
            os.replace(self._csv_tmp, self.csv_path)
            self._csv_tmp = None
            self._done.append("csv: %s" % self.csv_path)
        if self.report_tmp is not None and self.report_dir:
            with open(os.path.join(self.report_tmp, MARKER), "w") as fh:
                fh.write("written by recognition-mode; the folder is replaced by the next report\n")
            os.chmod(self.report_tmp, 0o755)
            old = None
            if os.path.exists(self.report_dir):
                old = tempfile.mkdtemp(
                    prefix="." + os.path.basename(self.report_dir) + ".old.", dir=os.path.dirname(self.report_dir)
                )
                os.rmdir(old)
                os.rename(self.report_dir, old)
            os.rename(self.report_tmp, self.report_dir)
            self.report_tmp = None
            if old:
                shutil.rmtree(old, ignore_errors=True)
            self._done.append("report: %s" % os.path.join(self.report_dir, "index.html"))

    def __exit__(self, *exc: Any) -> None:
        if self.csv_file is not None and not self.csv_file.closed:
            self.csv_file.close()
        if self._csv_tmp and os.path.exists(self._csv_tmp):
            os.remove(self._csv_tmp)
        if self.report_tmp:
            shutil.rmtree(self.report_tmp, ignore_errors=True)

    def written(self) -> List[str]:
        return list(self._done)
