"""Recognition-mode post-processing: drops alarms of still targets and of unchanged regions.

The compiled module ``main`` carries only its own documentation texts; this is how to use it.

    from object_detection.post_processing.recognition_mode.main import RecognitionMode
    recognizer = RecognitionMode()          # one instance for every camera
    result = recognizer.main(im, dev_id, out_result_dict, mode)

Call ``main`` once per analysed frame; it edits ``out_result_dict`` in place and returns it.

* mode ``"TargetRadius"`` (exactly that text): static-target removal. A region whose
  targets stand still, as its tracker sees them, loses its alarm. ``im`` is not used.
* any other mode: region motion detection. A region whose crop of ``im`` (a BGR ``uint8``
  array) has a hash distance below ``move_thr`` from its crop in the camera's previous
  frame loses its alarm.

The settings ``iou_thr``, ``pix_thr``, ``move_thr`` and ``still_tol`` are attributes of
``main``, copied at load from ``object_detection.utils.parametar.HYPER_PARA`` (in this
package: environment variables ``RM_*``). ``python -m object_detection.post_processing.recognition_mode`` runs the
built-in self-test. The documents, the settings and how to choose them, the guarantees and
the measured figures: README.md and docs/ of the source tree.
"""
