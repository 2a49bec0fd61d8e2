"""The load check of ``recognition-mode install``, made with the host's Python once our
files are in place.

``install`` runs this file's text with the host's Python (``python -c ... HOST_ROOT PKG``,
PKG the resolved object_detection folder). It imports the module from HOST_ROOT and prints
where the module, HYPER_PARA with its thresholds, the clock, the logger and the tracking
modules came from; it fails when any part of object_detection came from elsewhere.
"""

import os
import sys


def main(root: str, pkg: str) -> None:
    sys.path.insert(0, root)
    import object_detection.post_processing.recognition_mode.main as m
    import object_detection.utils.base_utils as clock
    import object_detection.utils.logger as logger
    import object_detection.utils.parametar as parametar

    here = os.path.join(root, "object_detection") + os.sep

    def inside(path: str) -> bool:
        return os.path.abspath(path).startswith(here) or os.path.realpath(path).startswith(pkg + os.sep)

    outside = sorted(
        name
        for name, mod in list(sys.modules.items())
        if name.split(".")[0] == "object_detection"
        and getattr(mod, "__file__", None)
        and not inside(mod.__file__ or "")
    )
    if outside:
        sys.exit("not from the host tree: %s" % ", ".join(outside))
    print("  module          %s" % m.__file__)
    print(
        "  HYPER_PARA      %s (iou_thr=%r, pix_thr=%r, move_thr=%r, still_tol=%r)"
        % (parametar.__file__, m.iou_thr, m.pix_thr, m.move_thr, getattr(m, "still_tol", 1))
    )
    print("  clock           %s" % clock.__file__)
    print("  logger          %s" % logger.__file__)
    for name in (m.TargetRadius.__module__, m.box2meas.__module__):
        print("  tracking        %s" % getattr(sys.modules.get(name), "__file__", name))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
