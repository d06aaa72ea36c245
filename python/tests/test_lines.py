"""One Controller per process, and several lines through one process each."""
import pytest

import qmxlib
from qmxlib.lines import LineProcess

from conftest import Simulator

PORT = "COM1:115200,E,8,1@0xF7"


def test_a_second_controller_in_one_process_is_refused(sim, settings):
    first = qmxlib.Controller(PORT, com_dir=sim.com_dir, settings=settings)
    try:
        with pytest.raises(qmxlib.QmxError, match="one line per process"):
            qmxlib.Controller(PORT, com_dir=sim.com_dir, settings=settings)
        assert first.read(0x1104) == 300
    finally:
        first.close()
    # Once the first is closed another may open.
    with qmxlib.Controller(PORT, com_dir=sim.com_dir, settings=settings) as second:
        assert second.read(0x1104) == 300


def test_calls_on_a_closed_controller_raise(sim, settings):
    c = qmxlib.Controller(PORT, com_dir=sim.com_dir, settings=settings)
    assert c.read(0x1104) == 300
    c.close()
    for call in (lambda: c.read(0x1104), lambda: c.write(0x1104, 5, type="UInt16"),
                 c.identify, c.alarms, lambda: c.clock, c.read_all):
        with pytest.raises(qmxlib.PortClosedError):
            call()
    # The library's table is still there, without an exchange.
    assert c.value(0x1104) == 300


def read_twice(controller, var_id):
    return [controller.read(var_id), controller.read(var_id)]


def test_two_lines_each_in_its_process(tmp_path, settings):
    sims = []
    try:
        for name in ("a", "b"):
            folder = tmp_path / name
            folder.mkdir()
            sims.append(Simulator(folder))
        with LineProcess(PORT, com_dir=sims[0].com_dir, settings=settings) as one, \
                LineProcess(PORT, com_dir=sims[1].com_dir, settings=settings) as two:
            one.write(0x1104, 11, type="UInt16")
            two.write(0x1104, 22, type="UInt16")
            assert one.read(0x1104) == 11 and two.read(0x1104) == 22
            assert one.run(read_twice, 0x1104) == [11, 11]
            with pytest.raises(qmxlib.ModbusExceptionError):
                two.read(0x9999)
    finally:
        for simulator in sims:
            simulator.stop()
