"""The binding as installed: imported from the installed tree (not the
source folder) and loading the installed library by itself."""
import os
import subprocess
import sys


def test_installed_binding_finds_the_installed_library(sim, tmp_path):
    prefix = os.environ.get("QMXLIB_INSTALLED_PREFIX")
    assert prefix, "QMXLIB_INSTALLED_PREFIX must name an installed tree"
    packages = [root for root, dirs, files in os.walk(prefix) if "_install_paths.py" in files]
    assert len(packages) == 1, packages
    script = (
        "import qmxlib, os, sys\n"
        "assert os.path.realpath(qmxlib.__file__).startswith(os.path.realpath(sys.argv[1]))\n"
        "lib = qmxlib.library()._qmx_path\n"
        "assert os.path.realpath(lib).startswith(os.path.realpath(sys.argv[1])), lib\n"
        "c = qmxlib.Controller('COM1:115200', com_dir=sys.argv[2],\n"
        "                      settings={'Log Directory': sys.argv[3]})\n"
        "print(qmxlib.__version__, c.identify()[1]['value'], c.read(0x1104))\n")
    environment = {k: v for k, v in os.environ.items() if k != "QMXLIB_LIBRARY"}
    environment["PYTHONPATH"] = os.path.dirname(packages[0])
    result = subprocess.run([sys.executable, "-c", script, prefix, sim.com_dir, str(tmp_path)],
                            env=environment, capture_output=True, text=True, cwd=str(tmp_path),
                            timeout=60)
    assert result.returncode == 0, result.stderr
    version, product, value = result.stdout.split()
    assert version.count(".") == 2 and product == "QMX-200" and value == "300"


def test_the_suite_runs_the_binding_it_means_to():
    import qmxlib
    here = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "qmxlib"))
    imported = os.path.dirname(os.path.realpath(qmxlib.__file__))
    if os.environ.get("QMXLIB_PYTHON") == "installed":
        prefix = os.path.realpath(os.environ["QMXLIB_INSTALLED_PREFIX"])
        assert imported.startswith(prefix + os.sep)
        assert os.path.realpath(qmxlib.library()._qmx_path).startswith(prefix + os.sep)
    else:
        assert imported == here
