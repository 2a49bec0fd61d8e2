"""What the host's Python accepts, asked before ``recognition-mode install`` writes anything.

``install`` runs this file's text with the host's Python (``python -c``, never imported
there). The last line printed is JSON: the extension suffixes in that Python's import
order, its version, and which of numpy and cv2 it cannot import, with why.
"""

import importlib.machinery
import json
import sys


def main() -> None:
    missing = []  # plain syntax: an older host Python must still get this far
    for name in ("numpy", "cv2"):
        try:
            __import__(name)
        except Exception as exc:
            missing.append("%s (%s: %s)" % (name, type(exc).__name__, exc))
    # A line of its own: whatever the imports printed comes before it.
    found = {"suffixes": importlib.machinery.EXTENSION_SUFFIXES, "version": sys.version.split()[0], "missing": missing}
    print("\n" + json.dumps(found))


if __name__ == "__main__":
    main()
