"""Loading the shared library and declaring the C signatures of its exports."""
import ctypes
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates():
    explicit = os.environ.get("QMXLIB_LIBRARY")
    if explicit:
        yield explicit
        return
    try:
        from . import _install_paths  # written by the build when installed
    except ImportError:
        _install_paths = None
    if _install_paths is not None:
        yield os.path.normpath(os.path.join(_HERE, _install_paths.LIBRARY_FROM_PACKAGE))
    if os.name == "nt":
        yield "QMXLIB.dll"
    else:
        yield "libqmxlib.so.1"


def load():
    """The library: $QMXLIB_LIBRARY, else the one installed beside this
    package, else whatever the system's loader finds by its soname."""
    errors = []
    for name in _candidates():
        if os.sep in name and not os.path.exists(name):
            errors.append(f"{name}: no such file")
            continue
        try:
            # 32-bit Windows exports use __stdcall.
            if os.name == "nt" and sys.maxsize <= 2**32:
                lib = ctypes.WinDLL(name)
            else:
                lib = ctypes.CDLL(name)
        except OSError as error:
            errors.append(str(error))
            continue
        _declare(lib)
        lib._qmx_path = name
        return lib
    raise OSError("cannot load QMXLIB: " + "; ".join(errors))


I32, U16, U32 = ctypes.c_int32, ctypes.c_uint16, ctypes.c_uint32
U8, U64 = ctypes.c_uint8, ctypes.c_uint64


class QMX_FRAME(ctypes.Structure):
    """One entry of the frame tap (QMX_ReadFrames), 280 bytes on every host."""
    _fields_ = [("timeUs", U64), ("sequence", U32), ("kind", U16), ("port", U16),
                ("attempt", U16), ("length", U16), ("detail", U16), ("reserved", U16),
                ("bytes", U8 * 256)]


assert ctypes.sizeof(QMX_FRAME) == 280

CHARP, CCHARP = ctypes.c_char_p, ctypes.c_char_p
PU16, PU32, PFLOAT = ctypes.POINTER(U16), ctypes.POINTER(U32), ctypes.POINTER(ctypes.c_float)
PU8, PI32, PFRAME = ctypes.POINTER(U8), ctypes.POINTER(I32), ctypes.POINTER(QMX_FRAME)

# The name the binding's frames() uses.
Frame = QMX_FRAME


FRAME_TAP_ENTRIES = 1024

# name: (result, argument types), in the header's order.
SIGNATURES = {
    "QMX_AutoScan": (I32, [CHARP, PU16, PU32]),
    "QMX_ReadDateTime": (I32, [CHARP]),
    "QMX_WriteDateTime": (I32, [CCHARP]),
    "QMX_GetLogData": (I32, [CHARP]),
    "QMX_GetUtcTime": (I32, [I32]),
    "QMX_GetTransferStatus": (I32, [PU16, PU16]),
    "QMX_DownloadFirmware": (I32, [CCHARP, U16, CCHARP, CCHARP, I32]),
    "QMX_ReadValue": (I32, [I32, PU16, CHARP]),
    "QMX_WriteValue": (I32, [I32, I32, CCHARP]),
    "QMX_GetLastError": (I32, [PU16]),
    "QMX_ReadPendingAlarmList": (I32, [CHARP]),
    "QMX_ReadHistoricalAlarmList": (I32, [CHARP]),
    "QMX_DeleteAllHistoricalAlarms": (I32, []),
    "QMX_AcknowledgePendingAlarm": (I32, [I32]),
    "QMX_Reboot": (I32, []),
    "QMX_Open": (I32, [CCHARP]),
    "QMX_Close": (I32, []),
    "QMX_ReadValues": (I32, []),
    "QMX_WriteValues": (I32, [CCHARP]),
    "QMX_GetVarValue": (I32, [I32, PU16, CHARP]),
    "QMX_EvalExpr": (I32, [CCHARP]),
    "QMX_ReadDeviceId": (I32, [CHARP]),
    "QMX_SetVarValue": (I32, [I32, I32, CCHARP, I32]),
    "QMX_SetIniVar": (I32, [CCHARP, CCHARP]),
    "ConvertToDouble": (ctypes.c_double, [CCHARP]),
    "FormatDouble": (I32, [CHARP, ctypes.c_double, I32]),
    "QMX_AbortFileTransfer": (I32, []),
    "QMX_GetCommStatus": (I32, [PU16, PU16, PU16]),
    "QMX_Terminate": (I32, []),
    "QMX_GetDirtyFlag": (I32, []),
    "QMX_ResetDirtyFlag": (I32, []),
    "QMX_GetTransferErrorList": (I32, [CHARP]),
    "QMX_GetTransferErrorCount": (I32, []),
    "QMX_FindVarInExpr": (I32, [I32, CCHARP]),
    "QMX_GetVarsInExpr": (I32, [CCHARP, CHARP]),
    "QMX_ReadDataSet": (I32, [CCHARP, I32]),
    "QMX_GetDataSet": (I32, [PFLOAT]),
    "QMX_Delay": (I32, [I32]),
    "QMX_GetLocalTime": (I32, [CHARP]),
    "QMX_SetDataSource": (I32, [U16]),
    "QMX_ReadDataFilePage": (I32, [PFLOAT]),
    "QMX_SetDataFilePage": (I32, [I32, I32, I32]),
    "QMX_CheckTrackFile": (I32, [I32]),
    "QMX_ExportTrackFile": (I32, [CCHARP, CCHARP]),
    "QMX_DeleteTrackFile": (I32, []),
    "QMX_ReadSupervisionData": (I32, [CCHARP]),
    "QMX_SuspendSupervisionCommunication": (I32, []),
    "QMX_StartSupervisionCommunication": (I32, []),
    "QMX_AddToSupervisionCommunication": (I32, [CCHARP]),
    "QMX_DeleteFromSupervisionCommunication": (I32, [CCHARP, I32]),
    "QMX_EvalExprOnline": (I32, [CCHARP]),
    "QMX_GetLinkStatistics": (I32, [CHARP, I32]),
    "QMX_ResetLinkStatistics": (I32, []),
    "QMX_GetErrorText": (I32, [CHARP, I32]),
    "QMX_CheckValue": (I32, [I32, CCHARP, CHARP, I32]),
    "QMX_CheckFirmwareFile": (I32, [CCHARP]),
    "QMX_ReadFrames": (I32, [PFRAME, I32, PU32]),
    "QMX_WaitForChange": (I32, [I32, I32]),
    "QMX_ReadDeviceObjects": (I32, [PU8, I32, PI32]),
    "QMX_GetWriteErrorList": (I32, [CHARP, I32]),
}


def _declare(lib):
    for name, (result, arguments) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
