"""Tuning parameters of the recognition-mode stage.

Each value has a default below and can be overridden without editing code through an
environment variable, read and checked once when this module is first imported (a value
out of range stops the import with a ValueError naming the variable):

    RM_IOU_THRESHOLD      -> HYPER_PARA.iou_threshold
    RM_PIX_IOU_THRESHOLD  -> HYPER_PARA.pix_iou_threshold
    RM_MOVE_THRESHOLD     -> HYPER_PARA.move_threshold
    RM_STILL_TOLERANCE    -> HYPER_PARA.still_tolerance

What each one means, its range and how to choose it: the settings table of README.md and
docs/tuning.md in the source tree.
"""

import math
import os

__all__ = ["HYPER_PARA", "HyperParameters"]


def _env_setting(name, default, kind, low, high=None, hint=""):
    """The value of environment variable ``name`` (``default`` when unset or blank).

    ``high`` None leaves it unbounded above. A bad value stops the import here, naming the
    variable, instead of surfacing as an odd error on the first frame that uses it.
    """
    raw = os.environ.get(name)
    if raw is None or raw.strip() == "":
        return default
    if kind is int:
        span = "of %d or more" % low if high is None else "from %d to %d" % (low, high)
        allowed = "a whole number " + span + hint
    else:
        allowed = "a finite number from %g to %g" % (low, high)
    try:
        value = kind(raw)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or value < low or (high is not None and value > high):
        raise ValueError("%s must be %s, got %r" % (name, allowed, raw))
    return value


class HyperParameters:
    """The settings read once by the recognition-mode module when it loads."""

    def __init__(self, iou_threshold, pix_iou_threshold, move_threshold, still_tolerance=1):
        self.iou_threshold = iou_threshold
        self.pix_iou_threshold = pix_iou_threshold
        self.move_threshold = move_threshold
        self.still_tolerance = still_tolerance

    def __repr__(self):
        return "HyperParameters(iou_threshold=%r, pix_iou_threshold=%r, move_threshold=%r, still_tolerance=%r)" % (
            self.iou_threshold,
            self.pix_iou_threshold,
            self.move_threshold,
            self.still_tolerance,
        )


DEFAULT_IOU_THRESHOLD = 0.3
DEFAULT_PIX_IOU_THRESHOLD = 0.75
DEFAULT_MOVE_THRESHOLD = 9
DEFAULT_STILL_TOLERANCE = 1

HYPER_PARA = HyperParameters(
    iou_threshold=_env_setting("RM_IOU_THRESHOLD", DEFAULT_IOU_THRESHOLD, float, 0, 1),
    pix_iou_threshold=_env_setting("RM_PIX_IOU_THRESHOLD", DEFAULT_PIX_IOU_THRESHOLD, float, 0, 1),
    move_threshold=_env_setting(
        "RM_MOVE_THRESHOLD", DEFAULT_MOVE_THRESHOLD, int, 0, 100, " (a hash distance runs 0..100)"
    ),
    still_tolerance=_env_setting("RM_STILL_TOLERANCE", DEFAULT_STILL_TOLERANCE, int, 0),
)
