"""Exceptions: every failure of the library raises a QmxError subclass that
carries the status code (0 when the library gave none) and its name."""

# The library's statuses (QMX_STATUS_* and QMX_STATUSES in qmxlib.h; a test
# holds these equal to the header).
STATUS_EXCEPTION = 0x8000
STATUS_UNREADABLE = 0x8010
STATUS_TYPE_MISMATCH = 0x8099
STATUS_BAD_DATE = 0x80FB
STATUS_REQUEST_TOO_LONG = 0x80FC
STATUS_LOCK_TIMEOUT = 0x80FD
STATUS_PORT_CLOSED = 0x80FE
STATUS_NO_ANSWER = 0x80FF
# The older names of two of them.
STATUS_REQUEST_REFUSED = STATUS_REQUEST_TOO_LONG
STATUS_CLOCK_TEXT_REFUSED = STATUS_BAD_DATE

STATUS_WORDS = {
    STATUS_UNREADABLE: "unreadable",
    STATUS_TYPE_MISMATCH: "type mismatch",
    STATUS_BAD_DATE: "not a whole date and time",
    STATUS_REQUEST_TOO_LONG: "request too long for a frame",
    STATUS_LOCK_TIMEOUT: "line busy",
    STATUS_PORT_CLOSED: "port not open",
    STATUS_NO_ANSWER: "no answer",
}

MODBUS_EXCEPTIONS = {
    0x01: "Illegal Function",
    0x02: "Illegal Data Address",
    0x03: "Illegal Data Value",
    0x04: "Server Device Failure",
    0x05: "Acknowledge",
    0x06: "Server Device Busy",
    0x08: "Memory Parity Error",
    0x0A: "Gateway Path Unavailable",
    0x0B: "Gateway Target Device Failed to Respond",
}


def status_name(status):
    """The name of a status code, e.g. 'no answer' or 'exception 2 (Illegal Data Address)'."""
    if status == 0:
        return "success"
    if status in STATUS_WORDS:
        return STATUS_WORDS[status]
    if STATUS_EXCEPTION < status < STATUS_CLOCK_TEXT_REFUSED:
        code = status - STATUS_EXCEPTION
        name = MODBUS_EXCEPTIONS.get(code)
        return f"exception {code}" + (f" ({name})" if name else "")
    return f"status 0x{status:04X}"


class QmxError(Exception):
    """A call failed. status: the library's status code (0 when none);
    name: its name; text: the library's reason in words, when it gave one."""

    def __init__(self, message, status=0, text=""):
        self.status = status
        self.name = status_name(status) if status else "refused"
        self.text = text
        super().__init__(message)


class NoAnswerError(QmxError):
    """No valid answer: nothing in time, too short, wrong address or checksum."""


class PortClosedError(QmxError):
    """No port is open; nothing was sent."""


class LockTimeoutError(QmxError):
    """The transaction lock was not obtained in time; nothing was sent."""


class RequestRefusedError(QmxError):
    """The library refused the request before sending it."""


class ModbusExceptionError(QmxError):
    """The controller answered with a Modbus exception (code, exception_name)."""

    def __init__(self, message, status=0, text=""):
        super().__init__(message, status, text)
        self.code = status - STATUS_EXCEPTION
        self.exception_name = MODBUS_EXCEPTIONS.get(self.code, f"exception {self.code}")


class RefusedError(QmxError):
    """The library refused the call without an exchange (no status)."""


class JobError(QmxError):
    """A job ended in the Error state."""


class JobAborted(QmxError):
    """A job ended in the Aborted state, or was cancelled or replaced."""


class QmxTimeout(QmxError, TimeoutError):
    """A wait ran out of time."""


def error_for(status):
    """The exception class for a status code."""
    if status == STATUS_NO_ANSWER:
        return NoAnswerError
    if status == STATUS_PORT_CLOSED:
        return PortClosedError
    if status == STATUS_LOCK_TIMEOUT:
        return LockTimeoutError
    if status in (STATUS_REQUEST_REFUSED, STATUS_CLOCK_TEXT_REFUSED):
        return RequestRefusedError
    if STATUS_EXCEPTION < status < STATUS_CLOCK_TEXT_REFUSED:
        return ModbusExceptionError
    if status == 0:
        return RefusedError
    return QmxError
