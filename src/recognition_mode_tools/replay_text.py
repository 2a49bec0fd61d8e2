"""The replay's words and tables, shared by the printed summary and the HTML report."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence

from .replay_engine import Counts, ReplayResult, Setting, share

COUNT_HEADER = ["alarms in", "kept", "removed: motion", "removed: still"]
TRUTH_HEADER = ["real alarms lost", "nuisance alarms kept"]


def pct(value: Optional[float]) -> str:
    return "-" if value is None else "%.1f%%" % (100.0 * value)


def threshold_label(s: Setting) -> str:
    """The thresholds of a setting; '-' for one its mode never reads."""
    return " ".join("%s=%s" % (name, value if s.reads(name, s.mode) else "-") for name, value in s.thresholds())


def failed_text(res: ReplayResult, index: int) -> str:
    """How many calls of a setting raised, against the recording's ('' when none did)."""
    if not (res.failed[index] or res.failed_live):
        return ""
    return "calls that raised: %d (live: %d)" % (res.failed[index], res.failed_live)


def setting_label(s: Setting) -> str:
    mode = "recorded" if s.mode is None else s.mode
    return "%s every=%d mode=%s" % (threshold_label(s), s.every, mode)


def format_counts_row(cols: Sequence[Any], c: Counts, truth: bool) -> List[Any]:
    row = list(cols) + [c.alarms, c.kept, c.motion, c.still]
    if truth:
        row += [
            "%d/%d %s" % (c.real_lost, c.real, pct(share(c.real_lost, c.real))),
            "%d/%d %s" % (c.nuisance_kept, c.nuisance, pct(share(c.nuisance_kept, c.nuisance))),
        ]
    return row


def table(header: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """Plain-text columns: the first three left-aligned, the rest right-aligned."""
    cells = [[str(x) for x in r] for r in rows]
    widths = [max(len(header[i]), *(len(r[i]) for r in cells)) if cells else len(header[i]) for i in range(len(header))]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    for r in cells:
        lines.append("  ".join(x.ljust(w) if i < 3 else x.rjust(w) for i, (x, w) in enumerate(zip(r, widths))).rstrip())
    return "\n".join(lines)


def summary_text(res: ReplayResult, truth: bool, regions: bool = True) -> str:
    out = []
    settings = res.settings
    header = ["setting", "", ""] + COUNT_HEADER + (TRUTH_HEADER if truth else [])
    if len(settings) > 1:
        out.append("Settings (all cameras)")
        out.append(
            table(
                header,
                [format_counts_row([setting_label(s), "", ""], res.totals(i), truth) for i, s in enumerate(settings)],
            )
        )
        if res.failed_live or any(res.failed):
            same = len(set(res.failed)) == 1
            out.append(
                "calls that raised: %d live; replayed, %s"
                % (
                    res.failed_live,
                    "%d under every setting" % res.failed[0]
                    if same
                    else "per setting in turn: %s" % ", ".join(map(str, res.failed)),
                )
            )
        out.append("")
    if not regions and len(settings) > 1:
        return "\n".join(out)
    for i, s in enumerate(settings):
        out.append("Setting %s" % setting_label(s))
        rows = []
        for cam, total in res.per_camera(i).items():
            for (c_cam, beh, region), c in res.counts[i].items():
                if c_cam == cam:
                    rows.append(format_counts_row([cam, beh, region or "(unnamed)"], c, truth))
            rows.append(format_counts_row([cam, "(all)", ""], total, truth))
        rows.append(format_counts_row(["(all cameras)", "", ""], res.totals(i), truth))
        out.append(table(["camera", "behaviour", "region"] + COUNT_HEADER + (TRUTH_HEADER if truth else []), rows))
        if failed_text(res, i):
            out.append(failed_text(res, i))
        out.append("")
    return "\n".join(out)


def suggestion_text(res: ReplayResult, suggestions: List[Dict[str, Any]], bound: float) -> str:
    lines = []
    for entry in suggestions:
        head = "every %d: " % entry["every"] if len(suggestions) > 1 else ""
        if entry.get("note"):
            lines.append("%s%s; nothing to suggest" % (head, entry["note"]))
            continue
        if entry["setting"] is not None:
            i = entry["setting"]
            t = res.totals(i)
            lines.append(
                "%ssuggested: %s (real alarms lost %s, at most %s on any camera; nuisance alarms "
                "kept %d of %d)"
                % (
                    head,
                    setting_label(res.settings[i]),
                    pct(share(t.real_lost, t.real)),
                    pct(bound),
                    t.nuisance_kept,
                    t.nuisance,
                )
            )
        else:
            i = entry["closest"]
            lines.append(
                "%sno setting keeps real alarms lost at or under %s on every camera; closest: %s"
                % (head, pct(bound), setting_label(res.settings[i]))
            )
            for b in entry["blocking"]:
                lines.append(
                    "  camera %s holds it back: %s lost there%s"
                    % (
                        b["camera"],
                        pct(b["at_closest"]),
                        ", and no setting gets it under %s (best %s at %s)"
                        % (pct(bound), pct(b["best"]), setting_label(res.settings[b["at"]]))
                        if b["never"]
                        else "",
                    )
                )
        if entry.get("no_nuisance"):
            lines.append(
                "  no nuisance span of the truth file covers an alarm, so nuisance alarms kept cannot be weighed: "
                "the setting named keeps real alarms lost low, nothing more; add nuisance spans to choose"
            )
    return "\n".join(lines)
