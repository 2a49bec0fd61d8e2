"""Reading a call's decisions: the regions the module visits, in its order, with the figure
behind each decision, on fresh instances and on a host's own instance in threads."""

import json
import sys
import threading
import time

import numpy as np
import pytest

from recognition_mode_tools.decisions import (
    KEPT,
    NO_ALARM,
    REMOVED_MOTION,
    REMOVED_STILL,
    DecisionsUnreadable,
    Watch,
)

H, W = 120, 160
JOIN_TIMEOUT = 60


def rect_roi(l, t, r, b):
    return [[l, t], [r, t], [r, b], [l, b]]


def entry(number, regions):
    desc = {"behavior_info": "B", "info_name": "N", "info_ftime": "T", "info_type": "Y"}
    return {"behavior_number": number, "result": regions, "alarm_info_dict": desc, "alarm_info": ""}


def busy_document(motion, shift):
    """Duplicate names, unnamed regions, regions without boxes, an empty entry and (where the
    mode allows it) one without "result"; a number repeated across entries."""
    box = lambda i: [10 + i + shift, 10, 20 + i + shift, 30]
    doc = {
        "alarmBehavior": [
            entry(
                5,
                [
                    {"roi_name": "door", "roi": rect_roi(0, 0, 60, 50), "boxes": [box(0), box(1)]},
                    {"roi_name": "door", "roi": rect_roi(40, 30, 110, 90), "boxes": []},
                    {"roi": rect_roi(0, 60, 50, 119), "boxes": [box(2)]},
                    {"roi_name": "yard", "roi": rect_roi(90, 0, 159, 60), "boxes": [box(3), box(4), box(5)]},
                ],
            ),
            entry(6, []),
            entry(5, [{"roi_name": "door", "roi": rect_roi(20, 20, 90, 100), "boxes": [box(6)]}]),
            entry("7", [{"roi_name": "", "roi": rect_roi(100, 60, 159, 119), "boxes": [box(7), box(8)]}]),
        ]
    }
    if not motion:
        doc["alarmBehavior"].insert(2, {"behavior_number": "not a number"})
    return doc


def frames(seed):
    rng = np.random.RandomState(seed)
    first = rng.randint(0, 255, (H, W, 3)).astype(np.uint8)
    changed = first.copy()
    changed[0:60, 0:80] = rng.randint(0, 255, (60, 80, 3))
    return [first, first.copy(), changed]


class MotionModel:
    """Hashes compared per (behaviour, name) in document order, 100 with none stored."""

    def __init__(self, rm, move_thr):
        self.rm, self.move_thr, self.stored = rm, move_thr, {}

    def call(self, im, doc):
        out = []
        for k, behaviour in enumerate(doc["alarmBehavior"]):
            for v, region in enumerate(behaviour["result"]):
                (l, t), (r, b) = region["roi"][0], region["roi"][2]
                new = self.rm.phash(im[t:b, l:r])
                key = (behaviour["behavior_number"], region.get("roi_name"))
                d = self.rm.distance(new, self.stored[key]) if key in self.stored else 100
                self.stored[key] = new
                code = NO_ALARM if not region["boxes"] else REMOVED_MOTION if d < self.move_thr else KEPT
                out.append((k, v, region.get("roi_name"), len(region["boxes"]), code, d, None, new))
        return out


class StillScript:
    """Stands in for the tracker: each association reports the next scripted number of still
    targets (counted per thread), and nothing new or gone."""

    def __init__(self):
        self.local = threading.local()

    def calls(self):
        return getattr(self.local, "n", 0)

    @staticmethod
    def value(n):
        return n * n % 5

    def tracker_class(self):
        script = self

        class SpyTarget:
            def __init__(self, *args):
                pass

            @staticmethod
            def association(state_list, mea_list, classes):
                n = script.local.n = script.calls() + 1
                return [], [object()] * script.value(n - 1), []

        return SpyTarget


def still_model(doc, first, tol):
    """Still when at least boxes - tol targets are still (a lone box: its own); an unnamed
    still region clears its whole entry. Trackers run for entries with regions only."""
    visits = [(k, v, r) for k, b in enumerate(doc["alarmBehavior"]) for v, r in enumerate(b.get("result") or ())]
    stills = [StillScript.value(first + i) for i in range(len(visits))]
    need = lambda n: 1 if n == 1 else n - tol
    is_still = [len(r["boxes"]) > 0 and s >= need(len(r["boxes"])) for (_, _, r), s in zip(visits, stills)]
    cleared = {k for (k, _, r), st in zip(visits, is_still) if st and not r.get("roi_name")}
    return [
        (
            k,
            v,
            r.get("roi_name"),
            len(r["boxes"]),
            NO_ALARM if not r["boxes"] else REMOVED_STILL if st or k in cleared else KEPT,
            None,
            s,
            None,
        )
        for (k, v, r), s, st in zip(visits, stills, is_still)
    ]


def run_camera(mod, inst, camera, motion, seed, script, barrier=None):
    """Three watched calls for one camera: [(what was read, what the models expect)]."""
    model = MotionModel(mod.RecognitionMode(), mod.move_thr)
    script.local.n = 7 * seed  # each thread its own still figures
    pairs = []
    for i, im in enumerate(frames(seed)):
        doc = busy_document(motion, shift=i)
        before = json.loads(json.dumps(doc))
        first = script.calls()
        if barrier is not None:
            barrier.wait(JOIN_TIMEOUT)
        # Of two threads, one keeps hashes and the other not: the hooks it needs go on for it.
        hashes = motion and (barrier is None or seed % 2 == 1)
        seen = Watch(inst, doc, "MoveDetect" if motion else "TargetRadius", hashes=hashes)
        out = seen.main(im, camera)
        got = [(r.k, r.v, r.name, r.box_count, r.code, r.distance, r.still, r.new_hash) for r in seen.read(out)]
        expected = model.call(im, before) if motion else still_model(before, first, mod.still_tol)
        pairs.append((got, expected if hashes or not motion else [e[:7] + (None,) for e in expected]))
    return pairs


def hand_over(frame, event, arg):
    if event == "call":
        time.sleep(0)  # lets the other thread in at every Python-level call


def in_threads(n, target):
    """target(i, barrier) in n threads at once, handing over at every Python-level call when
    there are several; their results by index."""
    barrier, results, errors = threading.Barrier(n), {}, []

    def body(i):
        if n > 1:
            sys.setprofile(hand_over)
        try:
            results[i] = target(i, barrier)
        except BaseException as exc:  # re-raised on the test's thread
            errors.append(exc)
            barrier.abort()
        finally:
            sys.setprofile(None)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    if errors:
        raise errors[0]
    return results


@pytest.mark.parametrize("threads", [1, 2], ids=["fresh-instance", "host-instance-two-threads"])
@pytest.mark.parametrize("motion", [True, False], ids=["motion", "still"])
def test_decisions_follow_the_module_walk(mod, monkeypatch, motion, threads):
    script = StillScript()
    monkeypatch.setattr(mod, "TargetRadius", script.tracker_class())

    class Host(mod.RecognitionMode):
        def phash(self, img):
            return super().phash(img)

    inst = mod.RecognitionMode() if threads == 1 else Host()
    results = in_threads(threads, lambda i, barrier: run_camera(mod, inst, "cam%d" % i, motion, i, script, barrier))
    for pairs in results.values():
        for got, expected in pairs:
            if threads > 1 and not motion:
                # A still figure read while the other thread's call was tracking is withheld.
                got = [g[:6] + (e[6] if g[6] is None else g[6],) + g[7:] for g, e in zip(got, expected)]
            assert got == expected
    assert sorted(vars(inst)) == sorted(vars(mod.RecognitionMode()))


class Refused(Exception):
    pass


REFUSED = Refused("the host's split refuses")


def host_classes(mod):
    """name -> (class, whether decisions can be read): subclasses a host might run."""

    class Refusing(mod.RecognitionMode):
        def split(self, behavior_boxes, behavior_number):
            raise REFUSED

    class OwnWalk(mod.RecognitionMode):
        def move_detect(self, im, dev_id, out_result_dict):
            return self.check_boxes(out_result_dict)

    class OwnHash(mod.RecognitionMode):
        def __init__(self):
            super().__init__()
            self.phash = lambda img: mod.RecognitionMode.phash(self, img[::-1])

    return {"plain": mod.RecognitionMode, "refusing": Refusing, "own-walk": OwnWalk, "own-hash": OwnHash}


def outcome(call):
    try:
        return call(), None
    except Exception as exc:
        return None, exc


@pytest.mark.parametrize("mode", ["MoveDetect", "TargetRadius"])
@pytest.mark.parametrize("host", ["plain", "refusing", "own-walk", "own-hash"])
def test_a_watch_changes_nothing_the_call_does(mod, host, mode):
    cls = host_classes(mod)[host]
    watched, twin = cls(), cls()
    own_attributes = dict(vars(watched))
    motion = mode != "TargetRadius"
    for i, im in enumerate(frames(3)):
        doc, twin_doc, other_doc, twin_other_doc = (busy_document(motion, i) for _ in range(4))
        visits = sum(len(b.get("result") or ()) for b in doc["alarmBehavior"])
        seen = Watch(watched, doc, mode)
        with seen:
            # Another thread's call on the instance meanwhile is not watched, and goes as usual.
            other_out, other_exc = in_threads(1, lambda *_: outcome(lambda: watched.main(im, "b", other_doc, mode)))[0]
            out, exc = outcome(lambda: watched.main(im, "a", doc, mode))
        twin_other_out, twin_other_exc = outcome(lambda: twin.main(im, "b", twin_other_doc, mode))
        twin_out, twin_exc = outcome(lambda: twin.main(im, "a", twin_doc, mode))
        assert (other_doc, repr(other_exc), other_out is other_doc) == (
            twin_other_doc,
            repr(twin_other_exc),
            twin_other_out is twin_other_doc,
        )
        assert (doc, repr(exc), out is doc) == (twin_doc, repr(twin_exc), twin_out is twin_doc)
        if exc is not None:
            assert exc is REFUSED and seen.visiting() is not None
        elif host == "own-walk" and motion:
            with pytest.raises(DecisionsUnreadable):
                seen.read(out)
        else:
            assert len(seen.read(out)) == visits
        assert vars(watched).keys() == own_attributes.keys()
        assert vars(watched).get("phash") is own_attributes.get("phash")
    assert watched.move_id == twin.move_id
