"""The binding against the simulated controller: every method of Controller."""
import ctypes
import datetime
import json
import math
import os
import subprocess
import threading

import pytest

import qmxlib
from conftest import Simulator


def test_identify_returns_the_objects_in_order_with_their_names(controller):
    objects = controller.identify()
    assert objects[0] == {"id": 0x00, "name": "VendorName", "value": "QMX Controls"}
    assert objects[1] == {"id": 0x01, "name": "ProductCode", "value": "QMX-200"}
    assert {"id": 0x80, "name": "private", "value": "SN 200-000147"} in objects


def _scenario_with_objects(tmp_path, objects, per_answer=0):
    scenario = json.loads(subprocess.run([os.environ["QMX_SIM"], "--print-default-scenario"],
                                         capture_output=True, text=True, check=True).stdout)
    scenario["identification"] = {"perAnswer": per_answer, "objects": objects}
    path = tmp_path / "scenario.json"
    path.write_text(json.dumps(scenario))
    return str(path)


def test_identify_gives_values_with_separators_exactly(tmp_path, settings):
    # "|" and ";" are the joined text's separators: objects come through whole.
    objects = [{"id": "0x00", "value": "QMX; Controls|GmbH"},
               {"id": "0x01", "value": "|;|"},
               {"id": "0x02", "value": ""},
               {"id": "0x81", "value": "a;b"}]
    com_dir = tmp_path / "com"
    com_dir.mkdir()
    sim = Simulator(com_dir, "--scenario", _scenario_with_objects(tmp_path, objects, 2))
    try:
        with qmxlib.Controller("COM1:115200", com_dir=sim.com_dir, settings=settings) as c:
            assert c.identify() == [
                qmxlib.IdentificationObject(0x00, "VendorName", "QMX; Controls|GmbH"),
                qmxlib.IdentificationObject(0x01, "ProductCode", "|;|"),
                qmxlib.IdentificationObject(0x02, "Revision", ""),
                qmxlib.IdentificationObject(0x81, "private", "a;b"),
            ]
            assert c.identify()[3].to_json() == {"id": "0x81", "name": "private",
                                                 "value": "a;b"}
    finally:
        sim.stop()


@pytest.mark.parametrize("value, type_, reason", [
    (70000, "UInt16", 'value "70000" is out of range for UInt16 (0..65535)'),
    ("abc", "Int16", 'value "abc" is not a whole number for Int16 (-32768..32767)'),
    (-1, "UInt8", 'value "-1" is out of range for UInt8 (0..255)'),
    (1.7, "Int32", 'value "1.7" is not a whole number for Int32'),
    (1e39, "Float32", 'value "1e+39" is out of range for Float32'),
    ("x" * 247, "String", "is too long for String (at most 246 bytes)"),
    ("ABC", "Binary", "has an odd number of digits for Binary"),
])
def test_write_refuses_a_value_not_of_its_type_and_sends_nothing(tmp_path, settings, value,
                                                                 type_, reason):
    com_dir = tmp_path / "com"
    com_dir.mkdir()
    frame_log = tmp_path / "frames.txt"
    sim = Simulator(com_dir, "--frame-log", str(frame_log))
    try:
        with qmxlib.Controller("COM1:115200", com_dir=sim.com_dir, settings=settings) as c:
            c.clear_table()
            assert c.read(0x1104) == 300
            before = c.link_statistics()
            with pytest.raises(ValueError) as caught:
                c.write(0x1104, value, type=type_)
            assert reason in str(caught.value)
            with pytest.raises(ValueError):
                c.write_many([(0x1104, type_, value)])
            assert c.link_statistics() == before  # the library sent nothing
            assert c.read(0x1104) == 300
    finally:
        sim.stop()
    # The simulated controller saw the two reads and nothing else.
    requests = [line.split()[2] for line in frame_log.read_text().splitlines()
                if line.split()[1] == "rx"]
    assert len(requests) == 2 and all(r.startswith("F74101") for r in requests), requests


@pytest.mark.parametrize("value, type_, canonical", [
    (4000000000, "UInt32", b"0xEE6B2800"), ("ON", "Bool", b"true"), (False, "Bool", b"false"),
    (float("inf"), "Float64", b"inf"), (b"\x01\xab", "Binary", b"01AB"),
])
def test_check_value_gives_the_text_the_library_writes(controller, value, type_, canonical):
    assert controller.check_value(value, type_) == canonical


@pytest.mark.parametrize("var_id, expected", [
    (0x1100, True),
    (0x1101, -5),
    (0x1102, 200),
    (0x1103, -300),
    (0x1104, 300),
    (0x1105, -70000),
    (0x1106, 4000000000),
    (0x1107, 1.25),
    (0x1109, 3),
    (0x110A, "QMX-200"),
    (0x110B, b"\x00\xff\x10"),
])
def test_read_gives_a_python_value_of_the_variables_type(controller, var_id, expected):
    value = controller.read(var_id)
    assert type(value) is type(expected)
    assert value == expected


def test_read_float64_and_the_type_name(controller):
    assert controller.read(0x1108) == pytest.approx(3.14159, abs=1e-5)
    assert controller.read_text(0x1104) == ("UInt16", "300")


@pytest.mark.parametrize("var_id, value, type_", [
    (0x1104, 301, "UInt16"),
    (0x1103, -2, "Int16"),
    (0x1100, False, "Bool"),
    (0x1107, 2.5, "Float32"),
    (0x110A, "pump 2", "String"),
    (0x110B, b"\x01\x02\xab", "Binary"),
])
def test_write_then_read_back(controller, var_id, value, type_):
    controller.write(var_id, value, type=type_)
    assert controller.read(var_id) == value
    # The written value is also in the library's table.
    assert controller.value(var_id) == value


def test_write_takes_the_type_from_the_table(controller):
    controller.read(0x1105)
    controller.write(0x1105, 12345)
    assert controller.read(0x1105) == 12345
    with pytest.raises(ValueError):
        controller.write(0x7001, 1)


def test_store_and_value_use_the_table_without_an_exchange(controller):
    controller.store(0x0042, 7, "UInt8")
    assert controller.value(0x0042) == 7
    assert controller.value_type(0x0042) == "UInt8"
    assert controller.value(0x0043, default="none") == "none"
    with pytest.raises(ValueError):
        controller.store(0x0042, 1, "NoSuchType")


def test_a_controller_exception_raises_with_status_and_name(controller):
    # 0x1200 is read-only on the simulated controller.
    with pytest.raises(qmxlib.ModbusExceptionError) as caught:
        controller.write(0x1200, 1, type="UInt16")
    error = caught.value
    assert error.status & 0xFF00 == 0x8000 and error.status > 0x8000
    assert error.code == error.status - 0x8000
    assert error.name.startswith(f"exception {error.code}")
    assert isinstance(error, qmxlib.QmxError)


def test_reading_an_unknown_variable_raises(controller):
    with pytest.raises(qmxlib.ModbusExceptionError):
        controller.read(0x7777)


def test_eval_over_the_table_and_online(controller):
    controller.read(0x1104)
    controller.read(0x1103)
    assert controller.eval("V4356==300&&V4355<0") == 1
    assert controller.eval("V4356>300") == 0
    controller.store(0x1104, 5, "UInt16")
    # Online evaluation reads the controller's 300, not the table's 5.
    assert controller.eval("V4356==300", online=True) == 1
    assert controller.variables_in("V4356>1&&V17<2||V4356") == [4356, 17, 4356]


def test_clock_set_and_get_with_datetime(controller):
    when = datetime.datetime(2021, 6, 1, 8, 5, 0)
    controller.clock = when
    read = controller.clock
    assert isinstance(read, datetime.datetime)
    assert datetime.timedelta(0) <= read - when < datetime.timedelta(seconds=30)
    controller.clock = None  # the computer's time now
    assert abs(controller.clock - datetime.datetime.now()) < datetime.timedelta(seconds=30)


def test_alarms_as_named_tuples(controller):
    pending = controller.alarms()
    assert [a.number for a in pending] == [17, 42]
    first = pending[0]
    assert first == qmxlib.Alarm(17, "Ack'ed", "W", datetime.datetime(2021, 6, 1, 8, 15),
                                 datetime.datetime(2021, 6, 1, 8, 20, 30), None)
    assert pending[1].state == "Occurred" and pending[1].alarm_class == "A"
    historical = controller.alarms(historical=True)
    assert [a.number for a in historical] == [5, 9]
    assert historical[1].acknowledged is None and historical[1].cleared is not None
    assert first.to_json() == {"number": 17, "class": "W", "state": "Ack'ed",
                               "occurred": "2021-06-01 08:15:00",
                               "acknowledged": "2021-06-01 08:20:30", "cleared": None}


def test_acknowledge_and_delete_history(controller):
    controller.acknowledge(42)
    assert {a.number: a.state for a in controller.alarms()}[42] == "Ack'ed"
    controller.acknowledge()  # all of them
    controller.delete_alarm_history()
    assert controller.alarms(historical=True) == []


def test_reboot_then_the_controller_answers_again(controller):
    controller.reboot()
    # The simulated controller is silent while it boots (about 2 s).
    deadline = 50
    while deadline:
        try:
            controller.identify()
            break
        except qmxlib.NoAnswerError:
            deadline -= 1
    assert deadline, "no answer after the reboot"


def test_bulk_read_job_with_progress(controller):
    for var_id, type_ in [(0x1103, "Int16"), (0x1104, "UInt16"), (0x1107, "Float32")]:
        controller.store(var_id, 0, type_)
    seen = []
    job = controller.read_all()
    states = []
    job.wait(timeout=20, progress=lambda percent, state: (seen.append(percent),
                                                          states.append(state)))
    # States by name, never the library's codes.
    assert set(states) <= {"running", "complete"} and states[-1] == "complete"
    assert job.progress() == 100
    assert seen[-1] == 100 and seen == sorted(seen)
    assert controller.value(0x1104) == 300 and controller.value(0x1107) == 1.25
    assert controller.transfer_error_count() == 0


def test_bulk_write_job_counts_refused_items(controller):
    controller.write_many([(0x1104, "UInt16", 77), (0x1200, "UInt16", 1)]).wait(timeout=20)
    assert controller.read(0x1104) == 77
    assert controller.transfer_error_count() == 1
    # The refused item is named, with the controller's status, by both lists.
    refused = controller.write_errors()
    assert [(e.id, e.type) for e in refused] == [(0x1200, "UInt16")]
    assert refused[0].status & 0xFF00 == 0x8000
    assert [e.id for e in controller.transfer_errors()] == [0x1200]
    controller.write_many({0x1103: ("Int16", -9)}).wait(timeout=20)
    assert controller.read(0x1103) == -9
    assert controller.write_errors() == []


def test_transfer_errors_list_the_variables_that_failed(controller):
    controller.store(0x1104, 0, "UInt16")
    controller.store(0x1201, 0, "UInt16")  # unreadable on the simulated controller
    controller.read_all().wait(timeout=20)
    errors = controller.transfer_errors()
    assert [e.id for e in errors] == [0x1201]
    assert errors[0].status != 0
    assert controller.value(0x1104) == 300


def test_function_job_completes(controller):
    controller.run_function(0x3001, stage=1).wait(timeout=20)


def test_a_cancelled_job_raises_job_aborted(controller):
    job = controller.delay(30000)
    assert job.status()[0] in (15, 16)
    threading.Timer(0.2, job.cancel).start()
    with pytest.raises(qmxlib.JobAborted):
        job.wait(timeout=20)
    function = controller.run_function(0x3001, stage=2)  # runs about a second
    controller.cancel()
    with pytest.raises(qmxlib.JobAborted):
        function.wait(timeout=20)


def test_wait_times_out(controller):
    job = controller.delay(30000)
    with pytest.raises(qmxlib.QmxTimeout) as caught:
        job.wait(timeout=0.2)
    assert isinstance(caught.value, TimeoutError)
    job.cancel()


def test_delay_job_completes_with_full_progress(controller):
    percents = []
    controller.delay(300).wait(timeout=20, progress=lambda p, s: percents.append(p))
    assert percents[-1] == 100


def test_watch_yields_changes(controller):
    seen = []
    for var_id, value in controller.watch([0x1000, 0x1104], timeout=20):
        seen.append((var_id, value))
        if len([v for i, v in seen if i == 0x1000]) >= 3:
            break
    counter = [v for i, v in seen if i == 0x1000]
    assert counter == sorted(counter) and len(set(counter)) == 3
    assert (0x1104, 300) in seen
    # Closing the generator stopped the polling.
    assert controller.transfer_status()[0] != 17


def test_record_yields_data_set_records(controller):
    records = []
    for record in controller.record([0x1001, 0x1002], counter=0x1000, timeout=20):
        records.append(record)
        if len(records) == 3:
            break
    assert len(records) == 3
    assert all(len(r) == 2 and 0 <= r[1] <= 40 and -1 <= r[0] <= 101 for r in records)
    assert controller.transfer_status()[0] != 14
    with pytest.raises(ValueError):
        next(controller.record([], counter=0x1000))


def test_download_firmware_reports_progress(controller, tmp_path):
    image = tmp_path / "source" / "image.bin"
    image.parent.mkdir()
    image.write_bytes(bytes(range(256)) * 8)
    percents = []
    count = controller.download_firmware(image, 3, progress=lambda p, s: percents.append(p),
                                         timeout=60)
    assert count == 1
    assert percents[-1] == 100 and percents == sorted(percents)
    with pytest.raises(qmxlib.RefusedError):
        controller.download_firmware(image, 0)  # selection 0 needs an .s19 file


def test_download_firmware_without_waiting_gives_a_job(controller, tmp_path):
    image = tmp_path / "source" / "data.bin"
    image.parent.mkdir()
    image.write_bytes(b"\x5a" * 1000)
    job = controller.download_firmware(image, 3, wait=False)
    assert isinstance(job, qmxlib.Job)
    assert job.wait(timeout=60) is job and job.progress() == 100


def test_threads_share_one_controller(controller):
    expected = {0x1103: -300, 0x1104: 300, 0x1105: -70000, 0x110A: "QMX-200"}
    failures = []

    def reader(var_id):
        for _ in range(15):
            value = controller.read(var_id)
            if value != expected[var_id]:
                failures.append((var_id, value))

    threads = [threading.Thread(target=reader, args=(var_id,)) for var_id in expected]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert failures == []


def test_link_statistics_count_the_exchanges(controller):
    controller.reset_link_statistics()
    for _ in range(3):
        controller.read(0x1104)
    statistics = controller.link_statistics()
    keys = ["exchanges", "attempts", "answers", "timeouts", "crc_errors", "wrong_address",
            "discarded", "echoes", "exceptions", "reopen_attempts", "reopens", "rtt_p50_us",
            "rtt_p90_us", "rtt_max_us"]
    assert all(isinstance(statistics[key], int) for key in keys)
    # Three reads were answered: a library that counted none of them is broken.
    assert statistics["exchanges"] >= 3 and statistics["answers"] >= 3, statistics
    assert statistics["timeouts"] == 0
    controller.reset_link_statistics()
    assert controller.link_statistics()["answers"] == 0


def test_comm_status_and_log_lines(controller):
    controller.read(0x1104)
    status = controller.comm_status()
    assert isinstance(status, qmxlib.CommStatus)
    assert status.link in (0, 1, 2)
    lines = controller.log_lines()
    assert any("Read var 0x1104" in line for line in lines)


def test_a_device_path_opens_through_a_com_folder_of_its_own(sim, settings):
    device = os.path.realpath(os.path.join(sim.com_dir, "COM1"))
    with qmxlib.Controller(device + ":115200@247", settings=settings) as c:
        assert c.read(0x1104) == 300


def test_the_frame_entry_has_the_headers_layout():
    frame = qmxlib._library.Frame
    assert ctypes.sizeof(frame) == 280
    offsets = {name: getattr(frame, name).offset for name, _ in frame._fields_}
    assert offsets == {"timeUs": 0, "sequence": 8, "kind": 12, "port": 14, "attempt": 16,
                       "length": 18, "detail": 20, "reserved": 22, "bytes": 24}


def test_frames_give_each_request_and_answer_with_the_log_off(controller):
    controller.set("Enable Log", 0)
    controller.frames()
    controller.log_lines()
    controller.read(0x1104)
    frames, lost = controller.frames()
    assert lost == 0
    # One exchange; on a loaded machine an attempt may time out before the answer.
    assert frames[0].kind == "request" and frames[0].attempt == 1
    assert [f.kind for f in frames[-2:]] == ["request", "answer"]
    request, answer = frames[-2:]
    assert request.data[:2] == bytes([0xF7, 0x41])
    assert answer.data[0] == 0xF7 and answer.detail == 0
    assert answer.sequence == request.sequence + 1
    assert answer.time_us >= request.time_us
    assert controller.log_lines() == []


def test_wait_for_change_wakes_on_a_value_and_times_out_with_zero(controller):
    controller.wait_for_change(qmxlib.CHANGE_ALL, 0)
    assert controller.wait_for_change(qmxlib.CHANGE_VALUE, 0.1) == 0
    controller.store(0x1104, 17, "UInt16")
    assert controller.wait_for_change(qmxlib.CHANGE_VALUE, 5.0) == qmxlib.CHANGE_VALUE
