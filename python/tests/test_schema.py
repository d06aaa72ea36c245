"""The binding's objects give the shapes of doc/schema.json (checked with
Debian's python3-jsonschema) against the simulator."""
import json
import os

import jsonschema
import pytest

import qmxlib

_SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc",
                            "schema.json")


def _validate(document, definition):
    with open(_SCHEMA_PATH, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator(
        {"$ref": "#/$defs/" + definition, "$defs": schema["$defs"]}).validate(document)


def test_objects_follow_the_schema(controller):
    _validate([o.to_json() for o in controller.identify()], "identification")
    alarms = controller.alarms() + controller.alarms(historical=True)
    assert alarms
    _validate([a.to_json() for a in alarms], "alarms")
    _validate(controller.link_statistics().to_json(), "linkStatistics")
    controller.store(0x1104, 0, "UInt16")
    job = controller.read_all()
    seen = []
    job.wait(timeout=20, progress=lambda percent, state: seen.append(job.progress_now()))
    for progress in seen + [job.progress_now()]:
        _validate(progress.to_json(), "jobProgress")


@pytest.mark.parametrize("code, percent, expected", [
    (0, 0, {"state": "idle", "percent": 0}),
    (9, 40, {"state": "running", "step": "bulk read", "percent": 40}),
    (6, 70, {"state": "running", "step": "transfer block", "percent": 70}),
    (1, 100, {"state": "complete", "percent": 100}),
    (2, 30, {"state": "error", "percent": 30}),
    (3, 50, {"state": "aborted", "percent": 50}),
])
def test_job_states_have_names(code, percent, expected):
    progress = qmxlib.JobProgress.from_status(code, percent)
    assert progress.to_json() == expected
    _validate(progress.to_json(), "jobProgress")
