"""Fixtures: a simulated controller (qmx-sim) on a pseudo-terminal, published
as COM1 of a fresh COM folder, and a Controller opened on it."""
import os
import subprocess
import sys
import time

import pytest

# The binding from the source tree, unless the installed one is under test
# (QMXLIB_PYTHON=installed, with PYTHONPATH naming the installed folder).
if os.environ.get("QMXLIB_PYTHON") != "installed":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import qmxlib  # noqa: E402


def simulator_path():
    path = os.environ.get("QMX_SIM")
    if not path:
        pytest.fail("QMX_SIM must name the qmx-sim program")
    return path


class Simulator:
    def __init__(self, com_dir, *arguments):
        self.com_dir = str(com_dir)
        self.output = os.path.join(self.com_dir, "sim.out")
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(
                [simulator_path(), "--com-dir", self.com_dir, "--port", "1", *arguments],
                stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "listening" not in open(self.output).read():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("qmx-sim did not start: " + open(self.output).read())
            time.sleep(0.02)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def sim(tmp_path):
    com_dir = tmp_path / "com"
    com_dir.mkdir()
    simulator = Simulator(com_dir)
    yield simulator
    simulator.stop()


@pytest.fixture
def settings(tmp_path):
    return {"Log Directory": str(tmp_path), "Temp Directory": str(tmp_path),
            "Max Response Timeout": 500, "Poll Period": 0}


@pytest.fixture
def controller(sim, settings):
    c = qmxlib.Controller("COM1:115200,E,8,1@0xF7", com_dir=sim.com_dir, settings=settings)
    # The library's table outlives a Controller: start each test from an empty one.
    c.clear_table()
    yield c
    c.cancel()
    c.close()
