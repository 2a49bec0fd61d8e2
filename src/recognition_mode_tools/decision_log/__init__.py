"""The decision log: every decision of the host's calls, in a SQLite file or PostgreSQL,
queried (``recognition-mode log``) and replayed (``recognition-mode replay LOG``)."""

from .log import DecisionLog
from .store import LogError

__all__ = ["DecisionLog", "LogError"]
