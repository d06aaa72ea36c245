"""The wheel of the binding, carrying the shared library beside the modules
(make wheel builds it offline: python3 -m build --wheel --no-isolation)."""
import os
import re

from setuptools import setup
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building without wheel: an sdist, say
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    text = open(os.path.join(HERE, "qmxlib", "_install_paths.py")).read()
    return re.search(r'VERSION = "([^"]+)"', text)[1]


class BinaryDistribution(Distribution):
    """The package holds a compiled library: the wheel is for this platform."""

    def has_ext_modules(self):
        return True


commands = {}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        # Any Python 3 on this platform: the library is loaded through ctypes,
        # not built against one Python's ABI.
        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(
    name="qmxlib",
    version=version(),
    description="Operate a QMX field controller over a serial line (Modbus RTU)",
    long_description=open(os.path.join(HERE, "README.txt")).read(),
    long_description_content_type="text/plain",
    packages=["qmxlib"],
    package_data={"qmxlib": ["libqmxlib.so.*", "py.typed"]},
    python_requires=">=3.9",
    distclass=BinaryDistribution,
    cmdclass=commands,
    zip_safe=False,
)
