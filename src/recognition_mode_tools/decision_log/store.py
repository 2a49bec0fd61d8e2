"""Where the decision log keeps its rows: one SQLite file, or a PostgreSQL database.

Both hold the same tables, made and upgraded by the numbered migrations below; the
versions applied are rows of ``schema_version``. Values the module treats as keys (camera
ids, behaviour numbers, region names, modes, thresholds) are interned as JSON texts in
small tables, so 1002001 and "1002001" stay two values and a visit row holds small
integers: a region visit costs some 50 bytes in SQLite. A region picture is stored once
however many thumbnails show it (a parked car removed on every frame has one).

    schema_version  version, applied
    runs            one per (log, host instance): started, host, pid, recognizer, hashes
    cameras         value (dev_id as JSON)
    places          behavior, region (as JSON): a region of a behaviour
    modes           value (the mode as JSON)
    settings        move_thr, iou_thr, pix_thr, still_tol (as JSON): the values in force
    calls           run, camera, frame (the camera's call index in its run), time (the
                    module's get_current_time just before the call), wall (time.time()),
                    mode, setting
    visits          call, seq (visit order), place, entry (behaviour position), nboxes,
                    boxes (see pack_boxes), code (0 no alarm, 1 kept, 2 removed: motion,
                    3 removed: still), distance, still, hash (50 bytes, or null)
    thumbs          call, seq, prev (0 the visit's crop, 1 the previous visit's), picture
                    (the JPEG's row in pictures; schema 1 rows hold their own in jpeg)
    pictures        last_call (the newest call whose thumbnail shows it), jpeg
    drops           wall, run, cause, calls, rows: what the log lost, and why
"""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import sys
import time
from array import array
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

SCHEMA_VERSION = 2


class LogError(Exception):
    """A target that is not a decision log, or one this version cannot read."""


# ---------------------------------------------------------------- values as stored


def _plain(value: Any) -> Any:
    # numpy numbers (a detector's boxes often are) as the Python numbers they stand for
    item = getattr(value, "item", None)
    if item is not None:
        return item()
    raise TypeError(type(value).__name__)


def key_text(value: Any) -> str:
    """A key value as JSON: its kind survives (1, 1.0, "1", true and null all differ).

    A value JSON cannot hold is kept as '~' and its repr: shown, never replayed."""
    if value is None or type(value) in (str, int, float, bool):
        try:
            return json.dumps(value, ensure_ascii=False, allow_nan=False)
        except ValueError:
            pass
    return "~" + repr(value)


def key_value(text: str) -> Any:
    if text.startswith("~"):
        raise LogError("%s was not a JSON value when it was logged" % text[1:])
    return json.loads(text)


def shown(text: Optional[str]) -> str:
    """A key as people read it: texts without quotes, null as empty."""
    if text is None or text == "null":
        return ""
    if text.startswith('"'):
        return json.loads(text)
    return text.lstrip("~")


BOX_JSON, BOX_I16, BOX_I32 = 0, 1, 2


def pack_boxes(boxes: Any) -> Optional[bytes]:
    """A region's "boxes" value, exactly: lists of four ints as a tag byte and packed
    little-endian integers (8 bytes a box from -32768 to 32767), anything else as JSON."""
    if boxes is None:
        return None
    if type(boxes) is list:
        flat: List[int] = []
        for box in boxes:
            if type(box) is not list or len(box) != 4:
                break
            for v in box:
                if type(v) is not int:
                    break
                flat.append(v)
            else:
                continue
            break
        else:
            lo, hi = (min(flat), max(flat)) if flat else (0, 0)
            if -32768 <= lo and hi <= 32767:
                a = array("h", flat)
                tag = BOX_I16
            elif -(2**31) <= lo and hi < 2**31:
                a = array("i", flat)
                tag = BOX_I32
            else:
                a = None
            if a is not None:
                if a.itemsize > 1 and _big_endian():
                    a.byteswap()
                return bytes((tag,)) + a.tobytes()
    text = json.dumps(boxes, ensure_ascii=False, allow_nan=True, separators=(",", ":"), default=_plain)
    return bytes((BOX_JSON,)) + text.encode("utf-8")


def unpack_boxes(blob: Optional[bytes]) -> Any:
    if blob is None:
        return None
    blob = bytes(blob)
    tag = blob[0]
    if tag == BOX_JSON:
        return json.loads(blob[1:].decode("utf-8"))
    a = array("h" if tag == BOX_I16 else "i")
    a.frombytes(blob[1:])
    if _big_endian():
        a.byteswap()
    flat = a.tolist()
    return [flat[i : i + 4] for i in range(0, len(flat), 4)]


def _big_endian() -> bool:
    return sys.byteorder == "big"


_HEX = frozenset("0123456789abcdef")


def pack_hash(text: Any) -> Optional[bytes]:
    """A module hash (100 lowercase hex digits) in 50 bytes; None for anything else."""
    if type(text) is str and len(text) == 100 and _HEX.issuperset(text):
        return bytes.fromhex(text)
    return None


# ---------------------------------------------------------------- schema

# Per dialect: {id} an auto-numbered key, {real}, {blob}, {norowid} (SQLite's WITHOUT ROWID).
MIGRATIONS: List[Tuple[int, List[str]]] = [
    (
        1,
        [
            "CREATE TABLE runs (id {id}, started {real}, host TEXT, pid INTEGER, recognizer TEXT, "
            "module TEXT, hashes INTEGER)",
            "CREATE TABLE cameras (id {id}, value TEXT NOT NULL UNIQUE)",
            "CREATE TABLE places (id {id}, behavior TEXT NOT NULL, region TEXT NOT NULL, UNIQUE (behavior, region))",
            "CREATE TABLE modes (id {id}, value TEXT NOT NULL UNIQUE)",
            "CREATE TABLE settings (id {id}, move_thr TEXT NOT NULL, iou_thr TEXT NOT NULL, pix_thr TEXT NOT NULL, "
            "still_tol TEXT NOT NULL, UNIQUE (move_thr, iou_thr, pix_thr, still_tol))",
            "CREATE TABLE calls (id {id}, run INTEGER NOT NULL, camera INTEGER NOT NULL, frame INTEGER NOT NULL, "
            "time {real}, wall {real} NOT NULL, mode INTEGER NOT NULL, setting INTEGER NOT NULL)",
            "CREATE INDEX calls_wall ON calls (wall)",
            "CREATE TABLE visits (call BIGINT NOT NULL, seq INTEGER NOT NULL, place INTEGER NOT NULL, "
            "entry INTEGER NOT NULL, nboxes INTEGER NOT NULL, boxes {blob}, code INTEGER NOT NULL, "
            "distance INTEGER, still INTEGER, hash {blob}, PRIMARY KEY (call, seq)){norowid}",
            "CREATE TABLE thumbs (call BIGINT NOT NULL, seq INTEGER NOT NULL, prev INTEGER NOT NULL, "
            "jpeg {blob} NOT NULL, PRIMARY KEY (call, seq, prev)){norowid}",
            "CREATE TABLE drops (id {id}, wall {real} NOT NULL, run INTEGER, cause TEXT NOT NULL, "
            "calls INTEGER NOT NULL, rows INTEGER NOT NULL)",
        ],
    ),
    (
        2,
        [
            # Added columns only: an upgrade is instant whatever the log holds.
            "CREATE TABLE pictures (id {id}, last_call BIGINT NOT NULL, jpeg {blob} NOT NULL)",
            "CREATE INDEX pictures_last_call ON pictures (last_call)",
            "ALTER TABLE thumbs ADD COLUMN picture BIGINT",
        ],
    ),
]

DIALECTS = {
    "sqlite": {"id": "INTEGER PRIMARY KEY", "real": "REAL", "blob": "BLOB", "norowid": " WITHOUT ROWID"},
    "postgresql": {
        "id": "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY",
        "real": "DOUBLE PRECISION",
        "blob": "BYTEA",
        "norowid": "",
    },
}

TABLES = ("runs", "cameras", "places", "modes", "settings", "calls", "visits", "thumbs", "pictures", "drops")


# ---------------------------------------------------------------- targets


def parse_target(target: str) -> Tuple[str, str]:
    """('sqlite', path) or ('postgresql', url) for a path or a sqlite:/// or postgresql:// URL."""
    target = os.fspath(target)
    if target.startswith(("postgresql://", "postgres://")):
        return "postgresql", target
    if target.startswith("sqlite:///"):
        return "sqlite", target[len("sqlite:///") :]
    if "://" in target.split("/", 1)[0] + "/" and not os.path.exists(target):
        raise LogError("%s: a log is a file path, a sqlite:/// URL or a postgresql:// URL" % target)
    return "sqlite", target


def looks_like_log(target: str) -> bool:
    """True for a URL the log takes, or an existing SQLite file (a replay's TARGET)."""
    if str(target).startswith(("postgresql://", "postgres://", "sqlite:///")):
        return True
    try:
        with open(target, "rb") as fh:
            return fh.read(16) == b"SQLite format 3\x00"
    except OSError:
        return False


def describe(target: str) -> str:
    """The target without a password, for messages."""
    kind, where = parse_target(target)
    if kind == "sqlite":
        return where
    import re

    return re.sub(r"://([^:/@]*):[^@/]*@", r"://\1:***@", where)


# ---------------------------------------------------------------- stores


class Store:
    """One connection to a log, used by one thread at a time.

    ``create``: make the tables (and upgrade older ones) when missing; readers pass False
    and get LogError for a target that holds no log."""

    dialect = ""

    def __init__(self, target: str, create: bool = True):
        self.target = target
        self.create = create
        self.conn: Any = None
        self._ids: Dict[Tuple[str, str], int] = {}
        self.connect()

    # -- dialect hooks

    def _open(self) -> Any:
        raise NotImplementedError

    def _sql(self, sql: str) -> str:
        return sql

    def _migration_lock(self) -> None:
        pass

    def begin(self) -> None:
        self.conn.execute("BEGIN")

    def used_bytes(self) -> int:
        raise NotImplementedError

    def reclaim(self) -> None:
        """Give space freed by deletions back (SQLite) or let the server reuse it."""

    def classify(self, exc: BaseException) -> str:
        return "database error"

    # -- common

    def connect(self) -> None:
        self.close()
        self.conn = self._open()
        self._ids.clear()
        self._migrate()

    def close(self) -> None:
        if self.conn is not None:
            conn, self.conn = self.conn, None
            with contextlib.suppress(Exception):
                conn.close()

    @contextlib.contextmanager
    def transaction(self) -> Iterator["Store"]:
        self.begin()
        try:
            yield self
        except BaseException:
            with contextlib.suppress(Exception):
                self.conn.execute("ROLLBACK")
            raise
        self.conn.execute("COMMIT")

    def execute(self, sql: str, params: Sequence[Any] = ()) -> Any:
        return self.conn.execute(self._sql(sql), tuple(params))

    def executemany(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            self.conn.cursor().executemany(self._sql(sql), rows)

    def query(self, sql: str, params: Sequence[Any] = ()) -> List[tuple]:
        return list(self.execute(sql, params).fetchall())

    def stream(self, sql: str, params: Sequence[Any] = (), size: int = 20000) -> Iterator[tuple]:
        cur = self.conn.cursor()
        cur.execute(self._sql(sql), tuple(params))
        while True:
            rows = cur.fetchmany(size)
            if not rows:
                return
            yield from rows

    def version(self) -> int:
        try:
            rows = self.query("SELECT max(version) FROM schema_version")
        except Exception:
            self._recover()
            return 0
        return rows[0][0] or 0

    def _recover(self) -> None:
        with contextlib.suppress(Exception):
            self.conn.execute("ROLLBACK")

    def _migrate(self) -> None:
        have = self.version()
        if have > SCHEMA_VERSION:
            raise LogError(
                "%s holds a decision log of schema %d; this version reads up to %d"
                % (describe(self.target), have, SCHEMA_VERSION)
            )
        if have == SCHEMA_VERSION:
            return
        if not self.create:
            raise LogError(
                "%s holds no decision log" % describe(self.target)
                if have == 0
                else "%s holds a decision log of schema %d: open it once with DecisionLog to upgrade it"
                % (describe(self.target), have)
            )
        if have == 0 and self.dialect == "sqlite" and self.query("SELECT count(*) FROM sqlite_master")[0][0]:
            raise LogError("%s is a database of something else: give a new file" % describe(self.target))
        words = DIALECTS[self.dialect]
        with self.transaction():
            self._migration_lock()
            self.execute(
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied %s)" % words["real"]
            )
            have = self.query("SELECT coalesce(max(version), 0) FROM schema_version")[0][0]
            for version, statements in MIGRATIONS:
                if version <= have:
                    continue
                for statement in statements:
                    self.execute(statement.format(**words))
                self.execute("INSERT INTO schema_version (version, applied) VALUES (?, ?)", (version, time.time()))

    def intern(self, table: str, columns: Sequence[str], values: Sequence[str]) -> int:
        """The id of a row of a small table of unique values, added when missing."""
        key = (table, "\x00".join(values))
        found = self._ids.get(key)
        if found is not None:
            return found
        where = " AND ".join("%s = ?" % c for c in columns)
        rows = self.query("SELECT id FROM %s WHERE %s" % (table, where), values)
        if not rows:
            self.execute(
                "INSERT INTO %s (%s) VALUES (%s) ON CONFLICT DO NOTHING"
                % (table, ", ".join(columns), ", ".join("?" for _ in columns)),
                values,
            )
            rows = self.query("SELECT id FROM %s WHERE %s" % (table, where), values)
        self._ids[key] = rows[0][0]
        return rows[0][0]

    def forget_ids(self) -> None:
        """After a rolled-back transaction: ids it interned may not exist."""
        self._ids.clear()

    def insert_id(self, sql: str, params: Sequence[Any]) -> int:
        raise NotImplementedError

    def call_ids(self, n: int) -> List[int]:
        """n new ids for calls, increasing, inside the writer's transaction."""
        raise NotImplementedError


class SQLiteStore(Store):
    """One file, several processes (WAL, a busy timeout, short transactions)."""

    dialect = "sqlite"
    busy_timeout = 2.0

    def __init__(self, target: str, create: bool = True):
        self.path = parse_target(target)[1]
        if not create and not os.path.isfile(self.path):
            raise LogError("%s: no such file" % self.path)
        if create:
            folder = os.path.dirname(os.path.abspath(self.path))
            os.makedirs(folder, exist_ok=True)
        Store.__init__(self, target, create)

    def _open(self) -> Any:
        conn = sqlite3.connect(self.path, timeout=self.busy_timeout, isolation_level=None, check_same_thread=False)
        try:
            new = conn.execute("PRAGMA page_count").fetchone()[0] == 0
            ours = conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'schema_version'").fetchone()[0]
            if self.create and new:
                # Only a new file takes it: freed pages can then be given back to the disk.
                conn.execute("PRAGMA auto_vacuum = INCREMENTAL")
            if self.create and (new or ours):  # another program's database stays as it is
                conn.execute("PRAGMA journal_mode = WAL")
            conn.execute("PRAGMA synchronous = NORMAL")
        except sqlite3.DatabaseError as exc:
            conn.close()
            raise LogError("%s is not a decision log: %s" % (self.path, exc))
        return conn

    def begin(self) -> None:
        # Take the write lock up front: a reader-turned-writer could not wait for it.
        self.conn.execute("BEGIN IMMEDIATE")

    def insert_id(self, sql: str, params: Sequence[Any]) -> int:
        return self.execute(sql, params).lastrowid

    def call_ids(self, n: int) -> List[int]:
        # Under the write lock BEGIN IMMEDIATE took: no other process adds calls meanwhile.
        first = (self.query("SELECT coalesce(max(id), 0) FROM calls")[0][0] or 0) + 1
        return list(range(first, first + n))

    def used_bytes(self) -> int:
        page = self.query("PRAGMA page_size")[0][0]
        count = self.query("PRAGMA page_count")[0][0]
        free = self.query("PRAGMA freelist_count")[0][0]
        return (count - free) * page

    def reclaim(self) -> None:
        self.execute("PRAGMA incremental_vacuum")
        self.execute("PRAGMA wal_checkpoint(TRUNCATE)")

    def classify(self, exc: BaseException) -> str:
        text = str(exc).lower()
        if "full" in text or getattr(exc, "sqlite_errorcode", None) == 13:
            return "disk full"
        if "locked" in text or "busy" in text:
            return "database locked"
        if isinstance(exc, (sqlite3.OperationalError, OSError)):
            return "database unwritable"
        return "database error"


class PostgresStore(Store):
    """A PostgreSQL database (psycopg 3: pip install "object-detection-recognition-mode[postgres]")."""

    dialect = "postgresql"

    def _open(self) -> Any:
        try:
            import psycopg
        except ImportError:
            raise LogError(
                'a postgresql:// log needs psycopg 3: pip install "object-detection-recognition-mode[postgres]"'
            )
        url = self.target.replace("postgres://", "postgresql://", 1)
        try:
            return psycopg.connect(url, autocommit=True, connect_timeout=5)
        except psycopg.Error as exc:
            if not self.create:
                raise LogError("%s: %s" % (describe(self.target), str(exc).strip()))
            raise

    def _sql(self, sql: str) -> str:
        return sql.replace("?", "%s")

    def _migration_lock(self) -> None:
        # Two hosts starting at once: one makes the tables, the other waits and finds them.
        self.execute("SELECT pg_advisory_xact_lock(7226551)")

    def insert_id(self, sql: str, params: Sequence[Any]) -> int:
        return self.execute(sql + " RETURNING id", params).fetchone()[0]

    def call_ids(self, n: int) -> List[int]:
        # Taken from the identity's sequence: no other writer gets them.
        rows = self.query("SELECT nextval(pg_get_serial_sequence('calls', 'id')) FROM generate_series(1, ?)", (n,))
        return sorted(r[0] for r in rows)

    def executemany(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            with self.conn.cursor() as cur:
                cur.executemany(self._sql(sql), rows)

    def used_bytes(self) -> int:
        total = 0
        for table in TABLES:
            total += self.query("SELECT pg_total_relation_size(?)", (table,))[0][0] or 0
        return total

    def classify(self, exc: BaseException) -> str:
        try:
            import psycopg
        except ImportError:  # pragma: no cover
            return "database error"
        if isinstance(exc, psycopg.OperationalError) or self.conn is None or self.conn.closed:
            return "database unreachable"
        if "no space" in str(exc).lower() or "disk full" in str(exc).lower():
            return "disk full"
        return "database error"


def open_store(target: str, create: bool = True) -> Store:
    kind, _ = parse_target(target)
    return (PostgresStore if kind == "postgresql" else SQLiteStore)(target, create)
