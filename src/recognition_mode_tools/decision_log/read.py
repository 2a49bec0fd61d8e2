"""Reading a decision log: its small tables, the rows a query selects, and what it holds."""

from __future__ import annotations

import datetime
import re
import time
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from .store import LogError, Store, describe, open_store, shown


class _Logged(str):
    """A threshold taken, call by call, from the values the log recorded."""


LOGGED = _Logged("logged")


class Row(NamedTuple):
    """One logged region visit with its call."""

    call: int
    run: int
    camera: str  # as JSON
    frame: int
    time: Optional[float]
    wall: float
    mode: str  # as JSON
    setting: Tuple[str, str, str, str]  # move_thr, iou_thr, pix_thr, still_tol as JSON
    seq: int
    behavior: str  # as JSON
    region: str  # as JSON
    entry: int
    nboxes: int
    code: int
    distance: Optional[int]
    still: Optional[int]


class Filters(NamedTuple):
    cameras: Optional[List[str]] = None  # camera ids as people write them
    regions: Optional[List[str]] = None
    since: Optional[float] = None  # wall clock, seconds
    until: Optional[float] = None
    codes: Optional[Sequence[int]] = None  # decision codes; None: every alarm (1, 2, 3)
    reason: Optional[str] = None


def parse_when(text: str, flag: str, now: Optional[float] = None) -> float:
    """Seconds since the epoch for --since/--until: a number of seconds, an ISO date and time
    (local), a time of day (its latest past occurrence), or N s|m|h|d before now (2h, -30m)."""
    now = time.time() if now is None else now
    t = text.strip()
    m = re.fullmatch(r"-?(\d+(?:\.\d+)?)\s*([smhd])", t)
    if m:
        return now - float(m.group(1)) * {"s": 1, "m": 60, "h": 3600, "d": 86400}[m.group(2)]
    try:
        return float(t)
    except ValueError:
        pass
    m = re.fullmatch(r"(\d{1,2}):(\d{2})(?::(\d{2}(?:\.\d+)?))?", t)
    if m:
        today = datetime.datetime.fromtimestamp(now)
        sec = float(m.group(3) or 0)
        at = today.replace(
            hour=int(m.group(1)), minute=int(m.group(2)), second=int(sec), microsecond=int(round(sec % 1 * 1e6))
        )
        if at.timestamp() > now:
            at -= datetime.timedelta(days=1)
        return at.timestamp()
    try:
        return datetime.datetime.fromisoformat(t.replace(" ", "T", 1) if " " in t else t).timestamp()
    except ValueError:
        raise LogError(
            "%s %s: give seconds since the epoch, a local date and time (2024-05-01T03:12), "
            "a time of day (03:12) or a span before now (2h, 30m)" % (flag, text)
        )


def wall_text(wall: float) -> str:
    return datetime.datetime.fromtimestamp(wall).isoformat(sep=" ", timespec="milliseconds")


class LogReader:
    """A decision log opened for reading (nothing is written to it)."""

    def __init__(self, target: str):
        self.target = target
        self.where = describe(target)
        self.store: Store = open_store(target, create=False)
        q = self.store.query
        self.cameras: Dict[int, str] = dict(q("SELECT id, value FROM cameras"))
        self.places: Dict[int, Tuple[str, str]] = {
            r[0]: (r[1], r[2]) for r in q("SELECT id, behavior, region FROM places")
        }
        self.modes: Dict[int, str] = dict(q("SELECT id, value FROM modes"))
        self.settings: Dict[int, Tuple[str, str, str, str]] = {
            r[0]: tuple(r[1:]) for r in q("SELECT id, move_thr, iou_thr, pix_thr, still_tol FROM settings")
        }
        self.runs: Dict[int, tuple] = {r[0]: tuple(r[1:]) for r in q("SELECT id, started, host, pid, hashes FROM runs")}

    def close(self) -> None:
        self.store.close()

    def __enter__(self) -> "LogReader":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _where(self, f: Filters, alarms_only: bool = True) -> Tuple[str, List[Any]]:
        clauses: List[str] = []
        params: List[Any] = []
        if f.cameras is not None:
            ids = [i for i, v in self.cameras.items() if shown(v) in f.cameras or v in f.cameras]
            clauses.append("c.camera IN (%s)" % (",".join(str(i) for i in ids) or "NULL"))
        if f.regions is not None:
            ids = [i for i, (_, r) in self.places.items() if shown(r) in f.regions or r in f.regions]
            clauses.append("v.place IN (%s)" % (",".join(str(i) for i in ids) or "NULL"))
        if f.since is not None:
            clauses.append("c.wall >= ?")
            params.append(f.since)
        if f.until is not None:
            clauses.append("c.wall < ?")
            params.append(f.until)
        codes = set(f.codes) if f.codes is not None else ({1, 2, 3} if alarms_only else None)
        if f.reason is not None:
            codes = (codes if codes is not None else {0, 1, 2, 3}) & {"motion": {2}, "still": {3}}[f.reason]
        if codes is not None:
            clauses.append("v.code IN (%s)" % (",".join(str(c) for c in sorted(codes)) or "NULL"))
        return (" WHERE " + " AND ".join(clauses) if clauses else ""), params

    def rows(self, f: Filters, alarms_only: bool = True) -> Iterator[Row]:
        where, params = self._where(f, alarms_only)
        sql = (
            "SELECT c.id, c.run, c.camera, c.frame, c.time, c.wall, c.mode, c.setting, v.seq, v.place, v.entry, "
            "v.nboxes, v.code, v.distance, v.still FROM calls c JOIN visits v ON v.call = c.id%s "
            "ORDER BY c.id, v.seq" % where
        )
        for r in self.store.stream(sql, params):
            beh, region = self.places[r[9]]
            yield Row(
                r[0],
                r[1],
                self.cameras[r[2]],
                r[3],
                r[4],
                r[5],
                self.modes[r[6]],
                self.settings[r[7]],
                r[8],
                beh,
                region,
                r[10],
                r[11],
                r[12],
                r[13],
                r[14],
            )

    def thumbnails(self, call: int, seq: int) -> Dict[int, bytes]:
        """{0: the visit's JPEG, 1: the previous visit's} as far as they were kept."""
        rows = self.store.query(
            "SELECT t.prev, CASE WHEN t.picture IS NULL THEN t.jpeg ELSE p.jpeg END FROM thumbs t "
            "LEFT JOIN pictures p ON p.id = t.picture WHERE t.call = ? AND t.seq = ?",
            (call, seq),
        )
        return {prev: bytes(jpeg) for prev, jpeg in rows if jpeg is not None}

    def summary(self) -> Dict[str, Any]:
        q = self.store.query
        out: Dict[str, Any] = {"target": self.where, "schema": self.store.version()}
        out["cameras"] = [
            (shown(self.cameras[cam]), n, lo, hi)
            for cam, n, lo, hi in q(
                "SELECT camera, count(*), min(wall), max(wall) FROM calls GROUP BY camera ORDER BY camera"
            )
        ]
        out["calls"], out["first"], out["last"] = q("SELECT count(*), min(wall), max(wall) FROM calls")[0]
        out["visits"] = dict(q("SELECT code, count(*) FROM visits GROUP BY code"))
        out["thumbnails"] = q("SELECT count(*) FROM thumbs")[0][0]
        out["pictures"] = (
            q("SELECT count(*) FROM pictures")[0][0] + q("SELECT count(*) FROM thumbs WHERE picture IS NULL")[0][0]
        )
        out["hashes"] = q("SELECT count(*) FROM visits WHERE hash IS NOT NULL")[0][0]
        out["runs"] = len(self.runs)
        out["drops"] = q(
            "SELECT cause, sum(calls), sum(rows), min(wall), max(wall) FROM drops GROUP BY cause ORDER BY cause"
        )
        out["settings"] = [
            (self.settings[s], n) for s, n in q("SELECT setting, count(*) FROM calls GROUP BY setting ORDER BY setting")
        ]
        return out
