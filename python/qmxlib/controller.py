"""The Controller object over the library's exports."""
import atexit
import collections
import collections.abc
import ctypes
import dataclasses
import datetime
import functools
import math
import os
import tempfile
import threading
import time
import weakref
from typing import Any, Dict, Iterator, Optional

from . import _library
from .errors import (JobAborted, JobError, PortClosedError, QmxError, QmxTimeout, RefusedError,
                     error_for, status_name)

# The value types, job states and identification object names as qmxlib.h
# and qmxlib_protocol.h publish them (a test holds them equal to the headers).
TYPE_NAMES = ["", "Bool", "Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Float32",
              "Float64", "Enum", "String", "Binary", "Function"]
TYPE_CODES = {name: code for code, name in enumerate(TYPE_NAMES) if name}
_INTEGER_TYPES = {"Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Enum", "Function"}

# Job states as QMX_GetTransferStatus reports them.
IDLE, COMPLETE, ERROR, ABORTED = 0, 1, 2, 3
# The steps of a running job (QMX_JOB_STATES); a test holds them equal to the header.
JOB_STEPS = {4: "transfer posted", 5: "transfer open", 6: "transfer block", 7: "transfer close",
             9: "bulk read", 10: "bulk write", 11: "bulk read (lists)", 12: "function start",
             13: "function poll", 14: "data set", 15: "delay start", 16: "delay wait",
             17: "supervision"}
_STATE_NAMES = {IDLE: "idle", COMPLETE: "complete", ERROR: "error", ABORTED: "aborted"}
OBJECT_NAMES = {0x00: "VendorName", 0x01: "ProductCode", 0x02: "Revision", 0x03: "VendorUrl",
                0x04: "ProductName", 0x05: "ModelName", 0x06: "UserApplication"}
_FIRST_PRIVATE_OBJECT = 0x80
_TERMINAL = (COMPLETE, ERROR, ABORTED)
_SUPERVISION = 17
_SUPERVISION, _DATA_SET = 17, 14

# Buffer sizes. The library is not told how big a buffer is, so each one holds
# the longest text the export can write: a value text is at most 510 hex digits
# (a 255-byte Binary) or 316 characters (a Float64); lists grow with the
# controller's data (82 bytes an alarm, 21 a transfer error, 3000 table entries).
_VALUE_SIZE = 1024
_LIST_SIZE = 1 << 18
_OBJECTS_SIZE = 256 * 257        # object ids are one byte; at most 257 bytes an object
_ALARM_LIST_SIZE = 82 * 65536    # alarm indices are 16-bit
_LOG_LINE_SIZE = 800
_TEXT_SIZE = 4096

def _time_json(when: Optional[datetime.datetime]) -> Optional[str]:
    return when.strftime("%Y-%m-%d %H:%M:%S") if when is not None else None


@dataclasses.dataclass(frozen=True)
class Alarm:
    """One alarm: number, state ('Not Pending', 'Occurred', "Ack'ed", 'Cleared'),
    class letter ('I', 'W', 'A') and when it occurred, was acknowledged and
    was cleared (the controller's local time; None while not yet)."""
    number: int
    state: str
    alarm_class: str
    occurred: Optional[datetime.datetime] = None
    acknowledged: Optional[datetime.datetime] = None
    cleared: Optional[datetime.datetime] = None

    def to_json(self) -> Dict[str, Any]:
        """The alarm as doc/schema.json has it."""
        return {"number": self.number, "class": self.alarm_class, "state": self.state,
                "occurred": _time_json(self.occurred),
                "acknowledged": _time_json(self.acknowledged),
                "cleared": _time_json(self.cleared)}


@dataclasses.dataclass(frozen=True, eq=False)
class IdentificationObject:
    """One identification object: id (0x00..0xFF), name ("VendorName", ...,
    "private" from 0x80) and value (the bytes as Latin-1). obj["value"] works
    as it did when these were dicts."""
    id: int
    name: str
    value: str

    def __getitem__(self, key: str) -> Any:
        if key not in ("id", "name", "value"):
            raise KeyError(key)
        return getattr(self, key)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, dict):
            return other == {"id": self.id, "name": self.name, "value": self.value}
        if isinstance(other, IdentificationObject):
            return (self.id, self.name, self.value) == (other.id, other.name, other.value)
        return NotImplemented

    def __hash__(self) -> int:
        return hash((self.id, self.name, self.value))

    def to_json(self) -> Dict[str, Any]:
        return {"id": f"0x{self.id:02X}", "name": self.name, "value": self.value}


@dataclasses.dataclass(frozen=True)
class LinkStatistics(collections.abc.Mapping):
    """Link statistics since the port opened (or the last reset): the named
    counts, and every count the library gave in counts. stats["timeouts"]
    works as it did when this was a dict."""
    exchanges: int = 0
    attempts: int = 0
    answers: int = 0
    timeouts: int = 0
    counts: Dict[str, Any] = dataclasses.field(default_factory=dict)

    @classmethod
    def from_counts(cls, counts: Dict[str, Any]) -> "LinkStatistics":
        named = {f: counts[f] for f in ("exchanges", "attempts", "answers", "timeouts")
                 if isinstance(counts.get(f), int)}
        return cls(counts=dict(counts), **named)

    def __getitem__(self, key: str) -> Any:
        return self.counts[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.counts)

    def __len__(self) -> int:
        return len(self.counts)

    def to_json(self) -> Dict[str, Any]:
        merged = {"exchanges": self.exchanges, "attempts": self.attempts,
                  "answers": self.answers, "timeouts": self.timeouts}
        merged.update({k: v for k, v in self.counts.items() if isinstance(v, int)})
        return merged


@dataclasses.dataclass(frozen=True)
class JobProgress:
    """A job's state by name ("idle", "running", "complete", "error",
    "aborted"), what a running job is doing (step: "bulk read", "transfer
    block", ...; None otherwise), its percent and the library's state code."""
    state: str
    percent: int
    step: Optional[str] = None
    code: int = 0

    @classmethod
    def from_status(cls, code: int, percent: int) -> "JobProgress":
        if code in _STATE_NAMES:
            return cls(_STATE_NAMES[code], percent, None, code)
        return cls("running", percent, JOB_STEPS.get(code, f"state {code}"), code)

    def to_json(self) -> Dict[str, Any]:
        result: Dict[str, Any] = {"state": self.state, "percent": self.percent}
        if self.step is not None:
            result["step"] = self.step
        return result


CommStatus = collections.namedtuple("CommStatus", "link transmit receive")
TransferError = collections.namedtuple("TransferError", "id type status")
Frame = collections.namedtuple("Frame", "time_us sequence kind port attempt detail data")
Frame.__doc__ = ("One frame on the line from the library's frame tap: a monotonic time stamp "
                 "in microseconds, its number, kind ('request', 'answer', 'dropped', 'echo', "
                 "'timeout'), the COM number, the attempt, the detail (an answer's status, why "
                 "a frame was dropped: 'crc', 'wrong address', 'other request', 'noise') and "
                 "the exact bytes.")
FRAME_KINDS = {1: "request", 2: "answer", 3: "dropped", 4: "echo", 5: "timeout"}
DROPPED_REASONS = {1: "crc", 2: "wrong address", 3: "other request", 4: "noise"}
# What wait_for_change waits for (QMX_CHANGE_*).
CHANGE_VALUE, CHANGE_LINK, CHANGE_JOB, CHANGE_FRAME, CHANGE_LOG, CHANGE_DATA_SET = (
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20)
CHANGE_ALL = 0x3F

_library_lock = threading.Lock()
_lib = None


def library():
    """The loaded library (loaded on first use; terminated at interpreter exit)."""
    global _lib
    with _library_lock:
        if _lib is None:
            _lib = _library.load()
            atexit.register(terminate)
        return _lib


def terminate():
    """Stop the library's worker and close its port and log (QMX_Terminate).
    Runs by itself at interpreter exit."""
    if _lib is not None:
        _lib.QMX_Terminate()


def _b(text):
    return text.encode("latin-1") if isinstance(text, str) else text


def _s(raw):
    return raw.decode("latin-1")


def _type_code(type_):
    if isinstance(type_, int):
        return type_
    try:
        return TYPE_CODES[type_]
    except KeyError:
        raise ValueError(f"unknown value type {type_!r}; one of {', '.join(TYPE_CODES)}") from None


def parse_value(type_code, text):
    """A value text of the library as a Python value of its type."""
    name = TYPE_NAMES[type_code] if 0 <= type_code < len(TYPE_NAMES) else ""
    if name == "Bool":
        return text == "true"
    if name in _INTEGER_TYPES:
        return int(text)
    if name in ("Float32", "Float64"):
        return math.nan if text == "#nan#" else float(text)
    if name == "Binary":
        return bytes.fromhex(text)
    return text


def format_value(value, type_code):
    """A Python value as the text the library parses for that type."""
    name = TYPE_NAMES[type_code] if 0 <= type_code < len(TYPE_NAMES) else ""
    if isinstance(value, str):
        return value  # a text is the library's to judge ("false" stays false)
    if name == "Bool":
        return "1" if value else "0"
    if name == "Binary" and isinstance(value, (bytes, bytearray)):
        return value.hex().upper()
    if isinstance(value, float):
        return repr(value)
    return str(value)


def object_name(object_id):
    """The name of an identification object as the qmx tool names it."""
    if object_id in OBJECT_NAMES:
        return OBJECT_NAMES[object_id]
    return "private" if object_id >= _FIRST_PRIVATE_OBJECT else "reserved"


def check_value(lib, value, type_code):
    """The library's strict check of a value for a type code: the canonical
    text to write (bytes), or ValueError with its reason."""
    text = _b(format_value(value, type_code))
    canonical = ctypes.create_string_buffer(len(text) + 64)
    if lib.QMX_CheckValue(type_code, text, canonical, len(canonical)) != 1:
        reason = ctypes.create_string_buffer(512)
        lib.QMX_GetErrorText(reason, len(reason))
        raise ValueError(_s(reason.value) or f"value {value!r} refused for type {type_code}")
    return canonical.value


def parse_link_statistics(text: str) -> Dict[str, Any]:
    """The "key=value;..." statistics text as a dict of ints (other values kept as text)."""
    result = {}
    for item in text.split(";"):
        key, sep, value = item.partition("=")
        if not sep or not key:
            continue
        try:
            result[key] = int(value)
        except ValueError:
            result[key] = value
    return result


def _parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S") if text else None


def _parse_alarms(text):
    alarms = []
    for entry in filter(None, text.split("|")):
        fields = entry.split(";")
        fields += [""] * (7 - len(fields))
        alarms.append(Alarm(int(fields[0]), fields[1], fields[2][:1], _parse_time(fields[4]),
                            _parse_time(fields[5]), _parse_time(fields[6])))
    return alarms


def _needs_open(method):
    """A call that talks to the controller: refused on a closed Controller
    (the library itself would answer from its table, without an error)."""
    @functools.wraps(method)
    def checked(self, *args, **kwargs):
        if not self._open:
            raise PortClosedError(f"{method.__name__}: the controller is closed (open it first)",
                                  status=0x80FE)
        return method(self, *args, **kwargs)
    return checked


# The library drives one line per process: the Controller that has it open.
_open_controller = None


class Job:
    """A job the library's worker runs. progress() gives its percentage,
    wait() blocks until it ends and raises JobError or JobAborted."""

    def __init__(self, controller, kind, states):
        self._controller = controller
        self.kind = kind
        self._states = set(states)
        self._cancelled = False
        self._outcome = None

    def status(self):
        """(state code, percent) as the library reports them now."""
        return self._controller.transfer_status()

    def progress_now(self) -> JobProgress:
        """The job's state by name, its step and percent now."""
        return JobProgress.from_status(*self.status())

    def progress(self):
        """The job's progress in percent (100 once complete)."""
        if self._outcome == COMPLETE:
            return 100
        return self.status()[1]

    def cancel(self):
        """Stop the job (QMX_AbortFileTransfer); wait() then raises JobAborted."""
        self._cancelled = True
        self._controller._lib.QMX_AbortFileTransfer()

    def wait(self, timeout=None, progress=None, poll=0.02):
        """Wait until the job ends. Returns on Complete; raises JobError on Error,
        JobAborted on Aborted (or when the job was cancelled or replaced) and
        QmxTimeout when timeout seconds pass first. progress(percent, state) is
        called whenever either changes, state by name ("running", "complete",
        "error", "aborted")."""
        deadline = None if timeout is None else time.monotonic() + timeout
        last = None
        while True:
            state, percent = self.status()
            if progress is not None and (percent, state) != last:
                last = (percent, state)
                progress(percent, JobProgress.from_status(state, percent).state)
            if state in _TERMINAL or state not in self._states or self._cancelled:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise QmxTimeout(f"{self.kind} job still running after {timeout} s (state {state}, "
                                 f"{percent}%)")
            time.sleep(poll)
        self._outcome = state
        if state == COMPLETE:
            return self
        if state == ERROR:
            raise JobError(f"{self.kind} job ended in Error", text=self._controller.error_text())
        if state == ABORTED or self._cancelled:
            raise JobAborted(f"{self.kind} job aborted")
        raise JobAborted(f"{self.kind} job ended without a result (state {state}: cancelled or "
                         "replaced)")


class Controller:
    """One controller on one serial line. The library's state is process-wide:
    make one Controller per process.

    port: "COM3:115200" (COMn is $QMX_COM_DIR/COMn on POSIX, or com_dir/COMn),
    a full specification "COM1:115200,E,8,1@0xF7", or a device path with an
    optional baud rate and address ("/dev/ttyUSB0:38400@247").
    settings: library settings applied before opening, {"Max Response Timeout": 500}.

    Methods may be called from several threads to the degree the library
    allows: every exchange is serialised by the library's lock; the status
    behind an exception is the calling thread's last one only as far as the
    library keeps it per thread (the reason text is per thread, the status
    is process-wide)."""

    def __init__(self, port=None, com_dir=None, settings=None, open=True):
        self._lib = library()
        self._link_dir = None
        self._open = False
        self.port = port
        if com_dir is not None:
            os.environ["QMX_COM_DIR"] = str(com_dir)
        for name, value in (settings or {}).items():
            self.set(name, value)
        if open and port is not None:
            self.open()

    # ---- connection -------------------------------------------------------
    def _specification(self):
        port = self.port
        if self._link_dir is not None:
            self._link_dir.cleanup()
            self._link_dir = None
        if port.upper().startswith("COM"):
            return port
        # A device path: publish it as COM1 of a COM folder of our own.
        path, suffix = port, ""
        for separator in ("@", ":"):
            head, sep, tail = path.rpartition(separator)
            if sep and os.sep not in tail:
                path, suffix = head, sep + tail + suffix
        if not suffix.startswith(":"):
            suffix = ":115200" + suffix
        self._link_dir = tempfile.TemporaryDirectory(prefix="qmx-com-")
        os.symlink(os.path.abspath(path), os.path.join(self._link_dir.name, "COM1"))
        os.environ["QMX_COM_DIR"] = self._link_dir.name
        return "COM1" + suffix

    def open(self):
        """Open the port (QMX_Open). One Controller per process: while
        another one is open this raises QmxError (see qmxlib.lines for
        several lines, one process each)."""
        global _open_controller
        other = _open_controller() if _open_controller is not None else None
        if other is not None and other is not self and other._open:
            raise QmxError(f"cannot open {self.port}: this process already drives {other.port}; "
                           "the library drives one line per process (close the other Controller, "
                           "or run one process per line with qmxlib.lines.LineProcess)")
        if not self._lib.QMX_Open(_b(self._specification())):
            self._raise(f"cannot open {self.port}")
        self._open = True
        _open_controller = weakref.ref(self)
        return self

    def close(self):
        """Close the port (QMX_Close); the library's worker keeps running."""
        global _open_controller
        if self._open:
            self._lib.QMX_Close()
            self._open = False
            if _open_controller is not None and _open_controller() is self:
                _open_controller = None
        if self._link_dir is not None:
            self._link_dir.cleanup()
            self._link_dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def set(self, name, value):
        """Set a library setting by name (QMX_SetIniVar)."""
        if not self._lib.QMX_SetIniVar(_b(name), _b(str(value))):
            raise KeyError(f"unknown setting {name!r}")

    # ---- errors -----------------------------------------------------------
    def last_status(self):
        """The status of the last failed exchange, then cleared (QMX_GetLastError)."""
        status = ctypes.c_uint16()
        self._lib.QMX_GetLastError(ctypes.byref(status))
        return status.value

    def error_text(self):
        """The reason of this thread's last failed or refused call, or ''."""
        buffer = ctypes.create_string_buffer(512)
        length = self._lib.QMX_GetErrorText(buffer, len(buffer))
        return _s(buffer.value) if length > 0 else ""

    def _raise(self, what, status=None):
        if status is None:
            status = self.last_status()
        text = self.error_text()
        detail = (text or status_name(status)) if (status or text) else "refused"
        raise error_for(status)(f"{what}: {detail}", status=status, text=text)

    # ---- identification and variables -----------------------------------
    @_needs_open
    def identify(self) -> "list[IdentificationObject]":
        """The identification objects in the order the controller gave them,
        each {"id": 0x00, "name": "VendorName", "value": "QMX Controls"}: the
        value's bytes exactly, as Latin-1 ("|" and ";" included)."""
        buffer = (ctypes.c_uint8 * _OBJECTS_SIZE)()
        count = ctypes.c_int32()
        length = self._lib.QMX_ReadDeviceObjects(buffer, len(buffer), ctypes.byref(count))
        if length <= 0:
            self._raise("identification")
        raw = bytes(buffer[:length])
        objects, at = [], 0
        while at + 2 <= len(raw):
            object_id, size = raw[at], raw[at + 1]
            objects.append(IdentificationObject(object_id, object_name(object_id),
                                                _s(raw[at + 2:at + 2 + size])))
            at += 2 + size
        return objects

    def check_value(self, value, type):
        """The text the library writes for value as type (QMX_CheckValue);
        raises ValueError with the library's reason when the value is not one
        of the type ("value \"300\" is out of range for UInt8 (0..255)")."""
        return check_value(self._lib, value, _type_code(type))

    @_needs_open
    def read_text(self, var_id):
        """(type name, value text) of one variable read from the controller."""
        type_ = ctypes.c_uint16()
        buffer = ctypes.create_string_buffer(_VALUE_SIZE)
        if not self._lib.QMX_ReadValue(var_id, ctypes.byref(type_), buffer):
            self._raise(f"read 0x{var_id:04X}")
        return TYPE_NAMES[type_.value] if type_.value < len(TYPE_NAMES) else str(type_.value), \
            _s(buffer.value)

    @_needs_open
    def read(self, var_id):
        """One variable read from the controller, as a Python value of its type
        (bool, int, float, str or bytes)."""
        type_ = ctypes.c_uint16()
        buffer = ctypes.create_string_buffer(_VALUE_SIZE)
        if not self._lib.QMX_ReadValue(var_id, ctypes.byref(type_), buffer):
            self._raise(f"read 0x{var_id:04X}")
        return parse_value(type_.value, _s(buffer.value))

    def value(self, var_id, default=None):
        """A variable's value from the library's table, without an exchange
        (default when it has none)."""
        type_ = ctypes.c_uint16()
        buffer = ctypes.create_string_buffer(_VALUE_SIZE)
        if not self._lib.QMX_GetVarValue(var_id, ctypes.byref(type_), buffer):
            return default
        return parse_value(type_.value, _s(buffer.value))

    def value_type(self, var_id):
        """The type name of a variable in the library's table, or None."""
        type_ = ctypes.c_uint16()
        buffer = ctypes.create_string_buffer(_VALUE_SIZE)
        if not self._lib.QMX_GetVarValue(var_id, ctypes.byref(type_), buffer):
            return None
        return TYPE_NAMES[type_.value]

    def clear_table(self):
        """Empty the library's variable table."""
        self._lib.QMX_SetVarValue(0, 0, b"", 0)

    def store(self, var_id, value, type):
        """Store a value in the library's table without an exchange."""
        code = _type_code(type)
        if not self._lib.QMX_SetVarValue(var_id, code, _b(format_value(value, code)), 0):
            self._raise(f"store 0x{var_id:04X}", status=0)

    @_needs_open
    def write(self, var_id, value, type=None, timeout=5.0):
        """Write one variable. type: a name ("UInt16") or code; by default the
        type the table knows for the variable. A value that is not one of the
        type (70000 for a UInt16, "abc" for an Int16, 1.7 for an Int32) raises
        ValueError with the library's reason before anything is sent. Retries
        while the worker is inside a periodic poll, for at most timeout seconds."""
        if type is None:
            type = self.value_type(var_id)
            if type is None:
                raise ValueError(f"the type of 0x{var_id:04X} is not known: pass type=")
        code = _type_code(type)
        # Nothing is sent for a value that is not one of the type.
        text = check_value(self._lib, value, code)
        deadline = time.monotonic() + timeout
        while True:
            result = self._lib.QMX_WriteValue(var_id, code, text)
            if result != 2:
                break
            if time.monotonic() >= deadline:
                raise QmxTimeout(f"write 0x{var_id:04X}: the worker stayed busy for {timeout} s")
            time.sleep(0.01)
        if result != 1:
            self._raise(f"write 0x{var_id:04X}")

    def eval(self, expression, online=False):
        """Evaluate a condition (QMX_EvalExpr; online=True reads every variable
        afresh, QMX_EvalExprOnline). Variables are V and the decimal id: "V4356>5"."""
        function = self._lib.QMX_EvalExprOnline if online else self._lib.QMX_EvalExpr
        return function(_b(expression))

    def variables_in(self, expression):
        """The variable ids an expression refers to."""
        buffer = ctypes.create_string_buffer(max(_TEXT_SIZE, 11 * len(expression) + 1))
        self._lib.QMX_GetVarsInExpr(_b(expression), buffer)
        return [int(item) for item in filter(None, _s(buffer.value).split("|"))]

    # ---- clock, alarms, reboot -------------------------------------------
    @property
    @_needs_open
    def clock(self):
        """The controller's clock as a naive local datetime; assign a datetime
        (or None for the computer's time now) to set it."""
        buffer = ctypes.create_string_buffer(64)
        if not self._lib.QMX_ReadDateTime(buffer):
            self._raise("read clock")
        return _parse_time(_s(buffer.value))

    @clock.setter
    @_needs_open
    def clock(self, when):
        text = b"" if when is None else _b(when.strftime("%Y-%m-%d %H:%M:%S"))
        if not self._lib.QMX_WriteDateTime(text):
            self._raise("set clock")

    @_needs_open
    def alarms(self, historical: bool = False) -> "list[Alarm]":
        """The pending (or historical) alarms as a list of Alarm tuples."""
        buffer = ctypes.create_string_buffer(_ALARM_LIST_SIZE)
        function = (self._lib.QMX_ReadHistoricalAlarmList if historical
                    else self._lib.QMX_ReadPendingAlarmList)
        if not function(buffer):
            self._raise("alarm list")
        return _parse_alarms(_s(buffer.value))

    @_needs_open
    def acknowledge(self, number=None):
        """Acknowledge one pending alarm, or all of them when number is None."""
        if not self._lib.QMX_AcknowledgePendingAlarm(0xFFFF if number is None else number):
            self._raise("acknowledge")

    @_needs_open
    def delete_alarm_history(self):
        """Delete the controller's alarm history."""
        if not self._lib.QMX_DeleteAllHistoricalAlarms():
            self._raise("delete alarm history")

    @_needs_open
    def reboot(self):
        """Reboot the controller."""
        if not self._lib.QMX_Reboot():
            self._raise("reboot")

    # ---- jobs ---------------------------------------------------------------
    def transfer_status(self):
        """(job state, percent) now."""
        state, percent = ctypes.c_uint16(), ctypes.c_uint16()
        self._lib.QMX_GetTransferStatus(ctypes.byref(state), ctypes.byref(percent))
        return state.value, percent.value

    def _wait_until_idle(self, timeout=3.0):
        # A finished job stays visible for about a second before the worker idles.
        deadline = time.monotonic() + timeout
        while self.transfer_status()[0] in _TERMINAL and time.monotonic() < deadline:
            time.sleep(0.02)

    @_needs_open
    def read_all(self):
        """Read every variable of the library's table as a job (QMX_ReadValues)."""
        self._wait_until_idle()
        if not self._lib.QMX_ReadValues():
            self._raise("bulk read", status=0)
        return Job(self, "bulk read", (9, 11))

    @_needs_open
    def write_many(self, items):
        """Write (id, type, value) items, or {id: (type, value)}, as a job.
        Every value is checked first, as write() checks it."""
        if isinstance(items, dict):
            items = [(key, type_, value) for key, (type_, value) in items.items()]
        items = list(items)
        parts = []
        for var_id, type_, value in items:
            code = _type_code(type_)
            parts.append(f"{var_id};{code};{_s(check_value(self._lib, value, code))}")
        self._last_write_types = {var_id & 0xFFFF: _type_code(type_)
                                  for var_id, type_, _ in items}
        self._wait_until_idle()
        if not self._lib.QMX_WriteValues(_b("|".join(parts))):
            self._raise("bulk write", status=0)
        return Job(self, "bulk write", (10,))

    @_needs_open
    def run_function(self, function_id, stage=0):
        """Start a device function as a job."""
        if self._lib.QMX_WriteValue(function_id, TYPE_CODES["Function"], _b(str(stage))) != 1:
            self._raise(f"function 0x{function_id:04X}")
        return Job(self, "function", (12, 13))

    def delay(self, ms):
        """A delay job of ms milliseconds."""
        self._wait_until_idle()
        # Refused while another job runs: say so rather than hand back a job
        # that never ran.
        if not self._lib.QMX_Delay(int(ms)):
            self._raise("delay", status=0)
        return Job(self, "delay", (15, 16))

    def cancel(self):
        """Stop whatever job runs and switch logging back on."""
        self._lib.QMX_AbortFileTransfer()

    def transfer_errors(self):
        """The variables whose last read or write failed, as TransferError
        tuples: those the table marks, then the items of the last bulk write
        that the controller refused (a refused write leaves no mark in the
        table)."""
        buffer = ctypes.create_string_buffer(_LIST_SIZE)
        self._lib.QMX_GetTransferErrorList(buffer)
        errors = []
        for entry in filter(None, _s(buffer.value).split("|")):
            var_id, type_name, code = (entry.split(";") + ["", ""])[:3]
            errors.append(TransferError(int(var_id, 0), type_name, int(code, 0) if code else 0))
        listed = {error.id for error in errors}
        for error in self.write_errors():
            if error.id not in listed:
                errors.append(error)
        return errors

    def write_errors(self):
        """The items of the last bulk write that failed, as TransferError
        tuples with the status the controller gave."""
        buffer = ctypes.create_string_buffer(_LIST_SIZE)
        self._lib.QMX_GetWriteErrorList(buffer, len(buffer))
        types = getattr(self, "_last_write_types", {})
        errors = []
        for entry in filter(None, _s(buffer.value).split("|")):
            var_id, status = (int(field, 0) for field in entry.split(";"))
            code = types.get(var_id, 0)
            name = TYPE_NAMES[code] if 0 < code < len(TYPE_NAMES) else ""
            errors.append(TransferError(var_id, name, status))
        return errors

    def transfer_error_count(self):
        """Number of items that failed in the last bulk job."""
        return self._lib.QMX_GetTransferErrorCount()

    @_needs_open
    def download_firmware(self, path, selection, progress=None, file_id=0, selector_name="",
                          extension="", timeout=None, wait=True):
        """Send a firmware or data file (QMX_DownloadFirmware). With wait (the
        default) blocks until the transfer ends, calling progress(percent, state)
        on every change, and returns the library's count (1 for a copy, the
        number of data records of an S-record file); raises on Error.
        With wait=False returns the Job."""
        # The library takes the file's name from after the last separator: a
        # bare "app.bin" must name its folder.
        count = self._lib.QMX_DownloadFirmware(_b(os.path.abspath(os.fspath(path))), file_id,
                                               _b(selector_name),
                                               _b(extension), selection)
        if count <= 0:
            self._raise(f"firmware download of {path}", status=0)
        job = Job(self, "file transfer", (4, 5, 6, 7))
        if not wait:
            return job
        job.wait(timeout=timeout, progress=progress)
        return count

    # ---- supervision and data sets --------------------------------------
    @_needs_open
    def watch(self, ids, timeout=None, interval=0.05):
        """Poll the variables ids (supervision) and yield (id, value) each time
        one changes, the first value of each included. Ends after timeout
        seconds (None: never); closing the generator stops the polling."""
        ids = list(ids)
        self._start_watch(ids)
        deadline = None if timeout is None else time.monotonic() + timeout
        last = {}
        try:
            while deadline is None or time.monotonic() < deadline:
                yield from self._watch_changes(ids, last)
                time.sleep(interval)
        finally:
            self._stop_watch()

    def _start_watch(self, ids):
        # Polling sizes its batches by the types the table knows: read unknown ones once.
        for var_id in ids:
            if self.value_type(var_id) is None:
                try:
                    self.read(var_id)
                except QmxError:
                    pass
        text = _b("|".join(str(i) for i in ids))
        self._wait_until_idle()
        if not self._lib.QMX_ReadSupervisionData(text):
            self._raise("supervision list (the controller does not read lists)")
        if not self._lib.QMX_StartSupervisionCommunication():
            self._raise("supervision", status=0)

    def _watch_changes(self, ids, last):
        """The (id, value) pairs that changed since last (updated), as a list."""
        changes = []
        if self._lib.QMX_GetDirtyFlag() or len(last) < len(ids):
            self._lib.QMX_ResetDirtyFlag()
            for var_id in ids:
                value = self.value(var_id)
                if value is None:
                    continue
                if var_id not in last or not _same(last[var_id], value):
                    last[var_id] = value
                    changes.append((var_id, value))
        return changes

    def _stop_watch(self):
        # Suspending ends whatever job runs: a generator closed late (an
        # async one is finalised after the loop that broke out of it) must
        # not end a job posted since.
        if self.transfer_status()[0] == _SUPERVISION:
            self._lib.QMX_SuspendSupervisionCommunication()

    @_needs_open
    def record(self, channels, counter, timeout=None, interval=0.02):
        """Acquire a data set (QMX_ReadDataSet) and yield one tuple of floats
        per record, one value per channel. Ends after timeout seconds (None:
        never); closing the generator stops the acquisition."""
        channels = list(channels)
        if not 1 <= len(channels) <= 8:
            raise ValueError("a data set has 1 to 8 channels")
        self._wait_until_idle()
        self._lib.QMX_ReadDataSet(_b("|".join(str(c) for c in channels)), counter)
        values = (ctypes.c_float * 8)()
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while deadline is None or time.monotonic() < deadline:
                while self._lib.QMX_GetDataSet(values):
                    yield tuple(values[i] for i in range(len(channels)))
                time.sleep(interval)
        finally:
            self._lib.QMX_AbortFileTransfer()

    # ---- link and log ------------------------------------------------------
    def comm_status(self):
        """Link state and the transmit/receive activity indicators."""
        link, transmit, receive = ctypes.c_uint16(), ctypes.c_uint16(), ctypes.c_uint16()
        self._lib.QMX_GetCommStatus(ctypes.byref(link), ctypes.byref(transmit),
                                    ctypes.byref(receive))
        return CommStatus(link.value, transmit.value, receive.value)

    def link_statistics(self) -> LinkStatistics:
        """Link statistics since the port opened, as {name: count}."""
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        self._lib.QMX_GetLinkStatistics(buffer, len(buffer))
        return LinkStatistics.from_counts(parse_link_statistics(_s(buffer.value)))

    def reset_link_statistics(self):
        """Set every link statistic back to zero."""
        self._lib.QMX_ResetLinkStatistics()

    def frames(self):
        """Take the unread entries of the frame tap, oldest first, as Frame tuples,
        and how many the tap overwrote unread since the last call: (frames, lost).
        One reader per process."""
        entries = (_library.Frame * _library.FRAME_TAP_ENTRIES)()
        lost = ctypes.c_uint32()
        frames, lost_total = [], 0
        while True:
            count = self._lib.QMX_ReadFrames(entries, len(entries), ctypes.byref(lost))
            lost_total += lost.value
            for entry in entries[:count]:
                detail = entry.detail
                if entry.kind == 3:
                    detail = DROPPED_REASONS.get(detail, detail)
                frames.append(Frame(entry.timeUs, entry.sequence,
                                    FRAME_KINDS.get(entry.kind, entry.kind), entry.port,
                                    entry.attempt, detail, bytes(entry.bytes[:entry.length])))
            if count < len(entries):
                return frames, lost_total

    def wait_for_change(self, mask=CHANGE_ALL, timeout=1.0):
        """Wait up to timeout seconds until one of the CHANGE_* kinds in mask happens;
        the kinds that happened since this thread's previous call, 0 after the time-out."""
        return self._lib.QMX_WaitForChange(mask, max(0, int(timeout * 1000)))

    def log_lines(self):
        """Take the unread lines of the library's log ring."""
        buffer = ctypes.create_string_buffer(_LOG_LINE_SIZE + 224)
        lines = []
        while self._lib.QMX_GetLogData(buffer):
            lines.append(_s(buffer.value))
        return lines


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b
