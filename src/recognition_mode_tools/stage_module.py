"""The stage module seen from outside: loading it (installed, or from a host tree) and binding
its thresholds and clock for a replayed setting.

The module reads its thresholds and clock from its namespace at each use, so rebinding
those names between calls is all it takes to replay another setting at another time.
"""

from __future__ import annotations

import importlib
import os
import sys
from types import ModuleType
from typing import Any, Dict, Optional, Tuple

from .recording import MAIN


class StageError(Exception):
    pass


def load_stage(host_root: Optional[str] = None) -> ModuleType:
    """The stage module: from host_root's object_detection tree, or the installed one."""
    root = None
    if host_root is not None:
        root = os.path.realpath(host_root)
        if not os.path.isfile(os.path.join(root, "object_detection", "__init__.py")):
            raise StageError("--host-root %s has no object_detection/__init__.py" % host_root)
        loaded = sys.modules.get("object_detection")
        if loaded is not None and not _inside(getattr(loaded, "__file__", None), root):
            raise StageError(
                "object_detection is already loaded from %s in this process; run the "
                "replay in a process of its own" % getattr(loaded, "__file__", "?")
            )
        sys.path.insert(0, root)
    try:
        mod = importlib.import_module(MAIN)
    except ImportError as exc:
        where = " from %s" % host_root if host_root else ""
        raise StageError("cannot load %s%s: %s" % (MAIN, where, exc))
    if root is not None and not _inside(mod.__file__, root):
        raise StageError(
            "--host-root %s: the module came from %s instead; drop it into the host "
            "tree first (recognition-mode install)" % (host_root, mod.__file__)
        )
    return mod


def _inside(path: Optional[str], root: str) -> bool:
    return bool(path) and os.path.realpath(str(path)).startswith(root + os.sep)


THRESHOLDS = ("move_thr", "iou_thr", "pix_thr", "still_tol")
STILL_TOL_DEFAULT = 1  # what a build without the setting does


def module_thresholds(mod: ModuleType) -> Tuple[Any, Any, Any, Any]:
    """The module's (move_thr, iou_thr, pix_thr, still_tol) as bound now; still_tol 1 for a
    build that has none."""
    return mod.move_thr, mod.iou_thr, mod.pix_thr, getattr(mod, "still_tol", STILL_TOL_DEFAULT)


class SettingBinding:
    """Binds one setting's thresholds and the recorded clock on the module for its calls;
    puts the module's own back on leaving."""

    def __init__(self, mod: ModuleType) -> None:
        self.mod: Any = mod  # a module: its names are set at run time
        self.now: float = 0.0
        self.names = [name for name in THRESHOLDS if hasattr(mod, name)] + ["get_current_time"]
        self._saved: Dict[str, Any] = {}

    def clock(self) -> float:
        return self.now

    def __enter__(self) -> SettingBinding:
        self._saved = {name: getattr(self.mod, name) for name in self.names}
        self.mod.get_current_time = self.clock
        return self

    def use(self, move_thr: Any, iou_thr: Any, pix_thr: Any, still_tol: Any, now: float) -> None:
        mod = self.mod
        mod.move_thr = move_thr
        mod.iou_thr = iou_thr
        mod.pix_thr = pix_thr
        if "still_tol" in self._saved:  # else a build without it, replayed at its fixed 1
            mod.still_tol = still_tol
        self.now = now

    def __exit__(self, *exc: Any) -> None:
        for name, value in self._saved.items():
            setattr(self.mod, name, value)
