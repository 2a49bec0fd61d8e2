__all__ = ["HYPER_PARA", "HyperParameters"]

class HyperParameters:
    iou_threshold: float
    pix_iou_threshold: float
    move_threshold: int
    still_tolerance: int
    def __init__(
        self, iou_threshold: float, pix_iou_threshold: float, move_threshold: int, still_tolerance: int = 1
    ) -> None: ...

DEFAULT_IOU_THRESHOLD: float
DEFAULT_PIX_IOU_THRESHOLD: float
DEFAULT_MOVE_THRESHOLD: int
DEFAULT_STILL_TOLERANCE: int

# Defaults above, overridden by RM_IOU_THRESHOLD, RM_PIX_IOU_THRESHOLD, RM_MOVE_THRESHOLD,
# RM_STILL_TOLERANCE.
HYPER_PARA: HyperParameters
