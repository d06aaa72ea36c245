"""Python binding of QMXLIB over ctypes: operate one QMX field controller
over a serial line.

    from qmxlib import Controller
    with Controller("COM3:115200", com_dir="/tmp/com") as c:
        print(c.identify())
        c.write(0x1104, 301, type="UInt16")
        print(c.read(0x1104))

The library is loaded from $QMXLIB_LIBRARY, else from beside this package
when installed, else by its soname (libqmxlib.so.1; QMXLIB.dll on Windows)."""
from .controller import (ABORTED, CHANGE_ALL, CHANGE_DATA_SET, CHANGE_FRAME, CHANGE_JOB,
                         CHANGE_LINK, CHANGE_LOG, CHANGE_VALUE, COMPLETE, ERROR, IDLE, JOB_STEPS,
                         TYPE_CODES, TYPE_NAMES, Alarm, CommStatus, Controller, Frame,
                         IdentificationObject, Job, JobProgress, LinkStatistics, TransferError,
                         library, parse_link_statistics, terminate)
from .errors import (JobAborted, JobError, LockTimeoutError, ModbusExceptionError,
                     NoAnswerError, PortClosedError, QmxError, QmxTimeout, RefusedError,
                     RequestRefusedError, status_name)

try:
    from ._install_paths import VERSION as __version__
except ImportError:
    __version__ = "source"

__all__ = [
    "Controller", "Job", "JobProgress", "Alarm", "IdentificationObject", "LinkStatistics",
    "JOB_STEPS", "CommStatus", "TransferError", "Frame", "library", "terminate",
    "CHANGE_VALUE", "CHANGE_LINK", "CHANGE_JOB", "CHANGE_FRAME", "CHANGE_LOG", "CHANGE_DATA_SET",
    "CHANGE_ALL",
    "parse_link_statistics", "status_name", "TYPE_NAMES", "TYPE_CODES", "IDLE", "COMPLETE",
    "ERROR", "ABORTED", "QmxError", "NoAnswerError", "PortClosedError", "LockTimeoutError",
    "RequestRefusedError", "ModbusExceptionError", "RefusedError", "JobError", "JobAborted",
    "QmxTimeout",
]
