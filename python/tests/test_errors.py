"""Failures without a working controller: time-outs, a closed port, refusals."""
import pytest

import qmxlib
from qmxlib.controller import parse_link_statistics, parse_value


def test_no_answer_raises_after_the_time_out(sim, settings):
    settings["Max Response Timeout"] = 50
    # Nobody answers address 0x10 on this line.
    with qmxlib.Controller("COM1:115200,E,8,1@0x10", com_dir=sim.com_dir,
                           settings=settings) as c:
        with pytest.raises(qmxlib.NoAnswerError) as caught:
            c.read(0x1104)
        assert caught.value.status == 0x80FF
        assert caught.value.name == "no answer"
        statistics = c.link_statistics()
        if any(statistics.values()):  # a library that counts
            assert statistics["timeouts"] >= 1 and statistics["answers"] == 0


def test_without_a_port_device_calls_raise_port_closed(sim, settings):
    c = qmxlib.Controller("COM1:115200", com_dir=sim.com_dir, settings=settings)
    c.close()
    with pytest.raises(qmxlib.PortClosedError) as caught:
        c.identify()
    assert caught.value.status == 0x80FE and caught.value.name == "port not open"


def test_opening_a_missing_port_raises_with_the_librarys_reason(sim, settings):
    with pytest.raises(qmxlib.QmxError) as caught:
        qmxlib.Controller("COM9:115200", com_dir=sim.com_dir, settings=settings)
    assert "COM9" in str(caught.value)


def test_unknown_setting_raises_key_error(sim):
    with pytest.raises(KeyError):
        qmxlib.Controller(settings={"No Such Setting": 1})


@pytest.mark.parametrize("status, name, cls", [
    (0x80FF, "no answer", qmxlib.NoAnswerError),
    (0x80FE, "port not open", qmxlib.PortClosedError),
    (0x80FD, "line busy", qmxlib.LockTimeoutError),
    (0x80FC, "request too long for a frame", qmxlib.RequestRefusedError),
    (0x80FB, "not a whole date and time", qmxlib.RequestRefusedError),
    (0x8002, "exception 2 (Illegal Data Address)", qmxlib.ModbusExceptionError),
    (0x8006, "exception 6 (Server Device Busy)", qmxlib.ModbusExceptionError),
])
def test_status_names_and_classes(status, name, cls):
    assert qmxlib.status_name(status) == name
    from qmxlib.errors import error_for
    assert error_for(status) is cls


@pytest.mark.parametrize("text, expected", [
    ("exchanges=4;attempts=5;answers=4;timeouts=1;exception_2=3;rtt_p50_us=812",
     {"exchanges": 4, "attempts": 5, "answers": 4, "timeouts": 1, "exception_2": 3,
      "rtt_p50_us": 812}),
    ("", {}),
    ("a=1;;junk;b=x;=3", {"a": 1, "b": "x"}),
])
def test_link_statistics_text_parsing(text, expected):
    assert parse_link_statistics(text) == expected


@pytest.mark.parametrize("type_code, text, expected", [
    (1, "true", True), (1, "false", False), (4, "-1", -1), (7, "4294967295", 4294967295),
    (8, "1.25", 1.25), (11, "AB", "AB"), (12, "", b""), (12, "00FF10", b"\x00\xff\x10"),
])
def test_value_texts_to_python_values(type_code, text, expected):
    assert parse_value(type_code, text) == expected
