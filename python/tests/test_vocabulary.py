"""The binding's tables are the published headers' (qmxlib.h,
qmxlib_protocol.h): type names, statuses, job states, object names."""
import ctypes
import os
import re

import pytest

import qmxlib
from qmxlib import _library, controller, errors

_INCLUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")


def _entries(header, macro):
    """The X(code, NAME, "text") entries of one list macro of a header."""
    path = os.path.join(_INCLUDE, header)
    # The tests run from the source tree, where the headers always are.
    assert os.path.exists(path), f"{header} not beside the binding's sources"
    text = open(path).read()
    start = text.index(f"#define {macro}(X)")
    body = []
    for line in text[start:].splitlines():
        body.append(line)
        if not line.rstrip().endswith("\\"):
            break
    return [(int(code, 0), name, words) for code, name, words in
            re.findall(r'X\((0x[0-9A-Fa-f]+|\d+), (\w+), "([^"]*)"\)', " ".join(body))]


def test_type_names_are_the_headers():
    types = _entries("qmxlib.h", "QMX_VALUE_TYPES")
    assert len(types) == 13
    assert qmxlib.TYPE_NAMES == [""] + [words for code, name, words in types]
    assert all(qmxlib.TYPE_CODES[words] == code for code, name, words in types)


def test_statuses_are_the_headers():
    statuses = _entries("qmxlib.h", "QMX_STATUSES")
    assert errors.STATUS_WORDS == {code: words for code, name, words in statuses}
    for code, name, words in statuses:
        assert getattr(errors, "STATUS_" + name) == code
        assert qmxlib.status_name(code) == words
    assert errors.STATUS_EXCEPTION == 0x8000


def test_job_states_are_the_headers():
    states = {name: code for code, name, words in _entries("qmxlib.h", "QMX_JOB_STATES")}
    assert (qmxlib.IDLE, qmxlib.COMPLETE, qmxlib.ERROR, qmxlib.ABORTED) == (
        states["IDLE"], states["COMPLETE"], states["ERROR"], states["ABORTED"])
    steps = {code: words for code, name, words in _entries("qmxlib.h", "QMX_JOB_STATES")}
    assert qmxlib.JOB_STEPS == {code: words for code, words in steps.items() if code > 3}
    assert controller._SUPERVISION == states["SUPERVISION"]
    assert controller._DATA_SET == states["DATA_SET"]


def test_object_names_are_the_headers():
    objects = _entries("qmxlib_protocol.h", "QMX_IDENTIFICATION_OBJECTS")
    assert controller.OBJECT_NAMES == {code: words for code, name, words in objects}


def test_every_export_of_the_header_is_declared():
    header = open(os.path.join(_INCLUDE, "qmxlib.h")).read()
    exported = re.findall(r"QMX_API [\w ]+?\**QMX_CALL (\w+)\(", header)
    assert len(exported) == 60
    assert sorted(exported) == sorted(_library.SIGNATURES)
    assert ctypes.sizeof(_library.QMX_FRAME) == 280
