/* QMXLIB: operate one field controller over a serial line (Modbus RTU).
 *
 * Every function returns a 32-bit integer: unless stated otherwise 1 means
 * success and 0 failure; the reason of a failed device exchange is read
 * afterwards with QMX_GetLastError, and the reason of any failed or refused
 * call in words with QMX_GetErrorText. Texts are NUL-terminated 8-bit
 * strings; text results go into buffers that the caller owns, and "writes at
 * most N bytes" below counts the NUL. A null pointer for a text or a buffer
 * is refused: the function returns 0 (its failure value) and writes nothing.
 * The first call of any function that uses the settings applies their
 * defaults. The number after each declaration is its export ordinal in
 * QMXLIB.dll. */
#ifndef QMXLIB_H
#define QMXLIB_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QMX_CALL __stdcall
#else
#define QMX_CALL
#endif

#if defined(_WIN32)
#define QMX_API
#else
#define QMX_API __attribute__((visibility("default")))
#endif

/* The value types a variable has (the type codes of QMX_ReadValue and
 * QMX_WriteValue). QMX_VALUE_TYPES(X) lists them as X(code, NAME, "Name"). */
#define QMX_TYPE_BOOL 1
#define QMX_TYPE_INT8 2
#define QMX_TYPE_UINT8 3
#define QMX_TYPE_INT16 4
#define QMX_TYPE_UINT16 5
#define QMX_TYPE_INT32 6
#define QMX_TYPE_UINT32 7
#define QMX_TYPE_FLOAT32 8
#define QMX_TYPE_FLOAT64 9
#define QMX_TYPE_ENUM 10
#define QMX_TYPE_STRING 11
#define QMX_TYPE_BINARY 12
#define QMX_TYPE_FUNCTION 13
// clang-format off
#define QMX_VALUE_TYPES(X) \
  X(1, BOOL, "Bool") \
  X(2, INT8, "Int8") \
  X(3, UINT8, "UInt8") \
  X(4, INT16, "Int16") \
  X(5, UINT16, "UInt16") \
  X(6, INT32, "Int32") \
  X(7, UINT32, "UInt32") \
  X(8, FLOAT32, "Float32") \
  X(9, FLOAT64, "Float64") \
  X(10, ENUM, "Enum") \
  X(11, STRING, "String") \
  X(12, BINARY, "Binary") \
  X(13, FUNCTION, "Function")
// clang-format on

/* The statuses QMX_GetLastError gives: 0, a Modbus exception as
 * QMX_STATUS_EXCEPTION plus its code, or one of the library's own (0x8010
 * and 0x8099 are a variable's, which the library records in place of a value
 * and lists in QMX_GetTransferErrorList).
 * QMX_STATUSES(X) lists the library's own as X(code, NAME, "words"). */
#define QMX_STATUS_OK 0x0000
#define QMX_STATUS_EXCEPTION 0x8000
/* Statuses a variable carries in the table and in the transfer error list. */
#define QMX_STATUS_UNREADABLE 0x8010
#define QMX_STATUS_TYPE_MISMATCH 0x8099
#define QMX_STATUS_BAD_DATE 0x80FB
#define QMX_STATUS_REQUEST_TOO_LONG 0x80FC
#define QMX_STATUS_LOCK_TIMEOUT 0x80FD
#define QMX_STATUS_PORT_CLOSED 0x80FE
#define QMX_STATUS_NO_ANSWER 0x80FF
// clang-format off
#define QMX_STATUSES(X) \
  X(0x8010, UNREADABLE, "unreadable") \
  X(0x8099, TYPE_MISMATCH, "type mismatch") \
  X(0x80FB, BAD_DATE, "not a whole date and time") \
  X(0x80FC, REQUEST_TOO_LONG, "request too long for a frame") \
  X(0x80FD, LOCK_TIMEOUT, "line busy") \
  X(0x80FE, PORT_CLOSED, "port not open") \
  X(0x80FF, NO_ANSWER, "no answer")
// clang-format on

/* The job states QMX_GetTransferStatus gives. QMX_JOB_STATES(X) lists them as
 * X(code, NAME, "name"). */
#define QMX_JOB_IDLE 0
#define QMX_JOB_COMPLETE 1
#define QMX_JOB_ERROR 2
#define QMX_JOB_ABORTED 3
// clang-format off
#define QMX_JOB_STATES(X) \
  X(0, IDLE, "idle") \
  X(1, COMPLETE, "complete") \
  X(2, ERROR, "error") \
  X(3, ABORTED, "aborted") \
  X(4, TRANSFER_POSTED, "transfer posted") \
  X(5, TRANSFER_OPEN, "transfer open") \
  X(6, TRANSFER_BLOCK, "transfer block") \
  X(7, TRANSFER_CLOSE, "transfer close") \
  X(9, BULK_READ, "bulk read") \
  X(10, BULK_WRITE, "bulk write") \
  X(11, BULK_READ_LIST, "bulk read (lists)") \
  X(12, FUNCTION_START, "function start") \
  X(13, FUNCTION_POLL, "function poll") \
  X(14, DATA_SET, "data set") \
  X(15, DELAY_START, "delay start") \
  X(16, DELAY_WAIT, "delay wait") \
  X(17, SUPERVISION, "supervision")
// clang-format on

/* One entry of the frame tap (QMX_ReadFrames). Every field has an explicit
 * width and sits at a multiple of its size, so the layout (280 bytes) is the
 * same for 32- and 64-bit hosts and for ctypes. */
#define QMX_FRAME_REQUEST 1         /* a request sent (attempt 1, 2, ...) */
#define QMX_FRAME_ANSWER 2          /* the answer taken for the request */
#define QMX_FRAME_DROPPED 3         /* bytes received and not taken (detail says why) */
#define QMX_FRAME_ECHO 4            /* the request's own bytes coming back (local echo) */
#define QMX_FRAME_TIMEOUT 5         /* an attempt that ended without its answer */
#define QMX_DROPPED_CRC 1           /* the checksum did not match */
#define QMX_DROPPED_WRONG_ADDRESS 2 /* another unit's address */
#define QMX_DROPPED_OTHER_REQUEST 3 /* a valid answer to another request */
#define QMX_DROPPED_NOISE 4         /* bytes that make no frame, or a late answer */
#define QMX_FRAME_CAPACITY 256
#define QMX_FRAME_TAP_ENTRIES 1024
typedef struct QMX_FRAME {
  uint64_t timeUs;   /* monotonic microseconds: the last byte sent or received */
  uint32_t sequence; /* numbers the entries since start-up, without gaps */
  uint16_t kind;     /* QMX_FRAME_REQUEST ... QMX_FRAME_TIMEOUT */
  uint16_t port;     /* the COM number */
  uint16_t attempt;  /* 1 for the first try of a request, 2 for its repeat, ... */
  uint16_t length;   /* bytes used in bytes[] */
  uint16_t detail;   /* ANSWER: the exchange's status; DROPPED: QMX_DROPPED_* */
  uint16_t reserved; /* 0 */
  uint8_t bytes[QMX_FRAME_CAPACITY];
} QMX_FRAME;

/* What QMX_WaitForChange waits for. */
#define QMX_CHANGE_VALUE 0x01    /* a value in the table changed */
#define QMX_CHANGE_LINK 0x02     /* the link came up or went down */
#define QMX_CHANGE_JOB 0x04      /* the job state or its progress changed */
#define QMX_CHANGE_FRAME 0x08    /* a new entry in the frame tap */
#define QMX_CHANGE_LOG 0x10      /* a new log line */
#define QMX_CHANGE_DATA_SET 0x20 /* a new data-set record */
#define QMX_CHANGE_ALL 0x3F

#ifdef __cplusplus
extern "C" {
#endif

/* Search COM1..COM32 at 115200..9600 baud for the controller; leaves it open.
 * out receives the identification text as QMX_ReadDeviceId writes it. 1 */
QMX_API int32_t QMX_CALL QMX_AutoScan(char* out, uint16_t* port, uint32_t* baud);
/* Read the controller's clock as "YYYY-MM-DD hh:mm:ss" (writes at most 20
 * bytes). 2 */
QMX_API int32_t QMX_CALL QMX_ReadDateTime(char* text);
/* Set the controller's clock from a date text "YYYY-MM-DD hh:mm:ss", or to now
 * when the text is empty. A text without all six numbers, or with a field
 * outside the clock's range (year 1970 to 2105, month 1 to 12, a day of that
 * month, hour 0 to 23, minute and second 0 to 59), is refused with 0 and
 * status 0x80FB; nothing is sent. 3 */
QMX_API int32_t QMX_CALL QMX_WriteDateTime(const char* text);
/* Take the oldest unread log line (writes at most 800 bytes); 0 when none. 4 */
QMX_API int32_t QMX_CALL QMX_GetLogData(char* out);
/* Kept for compatibility; always returns 0. 5 */
QMX_API int32_t QMX_CALL QMX_GetUtcTime(int32_t unused);
/* Current job state and its progress in percent. 6 */
QMX_API int32_t QMX_CALL QMX_GetTransferStatus(uint16_t* state, uint16_t* progress);
/* Prepare a firmware or data file and post its transfer to the controller.
 * Returns 1 for a raw image copied, the number of data records for an
 * S-record file converted, 0 when refused (nothing posted, no copy left in
 * "Temp Directory", the reason logged at level ERR): a source that is missing,
 * not a file or cannot be copied, an S-record file with a damaged line (wrong
 * checksum, not a record, S4/S6; blank lines and CR LF are no damage) or
 * without data, a selection, name or path that does not fit, after
 * QMX_Terminate. 7 */
QMX_API int32_t QMX_CALL QMX_DownloadFirmware(const char* path, uint16_t fileId,
                                              const char* selectorName, const char* extension,
                                              int32_t selection);
/* Read one variable from the controller; its type and value text come back
 * (writes at most 512 bytes). Without a port, the table's value. 8 */
QMX_API int32_t QMX_CALL QMX_ReadValue(int32_t id, uint16_t* type, char* text);
/* Write one variable (or start a device function); 2 = no gap in the worker's
 * poll within 2 x "Max Response Timeout": call again. UInt32 texts are read as
 * unsigned (up to 4294967295). 9 */
QMX_API int32_t QMX_CALL QMX_WriteValue(int32_t id, int32_t type, const char* text);
/* Status of the last failed exchange, then cleared. 10 */
QMX_API int32_t QMX_CALL QMX_GetLastError(uint16_t* status);
/* Pending alarms as a "|"-separated list: at most 82 bytes per alarm the
 * controller lists (81 characters and the "|" or the NUL). 11 */
QMX_API int32_t QMX_CALL QMX_ReadPendingAlarmList(char* text);
/* Historical alarms as a "|"-separated list, sized as the pending ones. 12 */
QMX_API int32_t QMX_CALL QMX_ReadHistoricalAlarmList(char* text);
/* Delete the controller's alarm history. 13 */
QMX_API int32_t QMX_CALL QMX_DeleteAllHistoricalAlarms(void);
/* Acknowledge one pending alarm, or all of them with 0xFFFF or -1. 14 */
QMX_API int32_t QMX_CALL QMX_AcknowledgePendingAlarm(int32_t number);
/* Reboot the controller. 15 */
QMX_API int32_t QMX_CALL QMX_Reboot(void);
/* Open the connection, e.g. "COM1:115200,E,8,1@0xF7". A text of 40 characters
 * or more is refused. On failure QMX_GetLastError gives 0x80FE and
 * QMX_GetErrorText the reason ("COM3: no such file or directory"). After
 * QMX_Terminate it starts the library afresh. 16 */
QMX_API int32_t QMX_CALL QMX_Open(const char* spec);
/* Close the connection; the worker keeps running. 17 */
QMX_API int32_t QMX_CALL QMX_Close(void);
/* Post a job that reads every variable of the table (a previous job's end
 * state gives way at once); 0 while another job runs or after QMX_Terminate. 18 */
QMX_API int32_t QMX_CALL QMX_ReadValues(void);
/* Post a job that writes "id;type;value|..." items; 0 for a list of 8192
 * characters or more, while another job runs or after QMX_Terminate. 19 */
QMX_API int32_t QMX_CALL QMX_WriteValues(const char* text);
/* A variable's value from the library's table, without an exchange (writes at
 * most 512 bytes). 20 */
QMX_API int32_t QMX_CALL QMX_GetVarValue(int32_t id, uint16_t* type, char* text);
/* Evaluate a condition over variables in the table; the result is its value
 * (the empty text gives 1, a null pointer 0). 21 */
QMX_API int32_t QMX_CALL QMX_EvalExpr(const char* text);
/* Read the controller's identification objects as "0xNN;value|...": at most 69
 * bytes per object the controller names (values cut to 63 bytes), and the
 * NUL. 22 */
QMX_API int32_t QMX_CALL QMX_ReadDeviceId(char* out);
/* Store a value in the library's table without an exchange (table commands with type 0). 23 */
QMX_API int32_t QMX_CALL QMX_SetVarValue(int32_t id, int32_t type, const char* text,
                                         int32_t sizeHint);
/* Set a setting by name, e.g. ("Max Response Timeout", "500"). 0 for an
 * unknown name, and refused with 0 (the old value kept): a numeric value that
 * is not a whole decimal number or does not fit its field (0 to 65535;
 * "Function Timeout" 0 to 4294967295), a directory of 120 characters or
 * more. Other texts longer than their field are cut. 24 */
QMX_API int32_t QMX_CALL QMX_SetIniVar(const char* name, const char* value);
/* Convert a number text to a double. 25 */
QMX_API double QMX_CALL ConvertToDouble(const char* text);
/* Format a double with a number of decimals (at most 17: larger precisions,
 * and the low 16 bits of negative ones, count as 17). Returns the length
 * written; writes at most 329 bytes. 26 */
QMX_API int32_t QMX_CALL FormatDouble(char* text, double value, int32_t precision);
/* Stop whatever job runs and switch logging back on. 27 */
QMX_API int32_t QMX_CALL QMX_AbortFileTransfer(void);
/* Link state and the transmit/receive activity indicators. 28 */
QMX_API int32_t QMX_CALL QMX_GetCommStatus(uint16_t* link, uint16_t* transmit, uint16_t* receive);
/* Stop the worker, close the log and the port; call before unloading. 29 */
QMX_API int32_t QMX_CALL QMX_Terminate(void);
/* 1 when a stored value changed since the last reset. 30 */
QMX_API int32_t QMX_CALL QMX_GetDirtyFlag(void);
/* Clear the change flag. 31 */
QMX_API int32_t QMX_CALL QMX_ResetDirtyFlag(void);
/* The variables whose last read or write failed, as a list; returns how many
 * are listed. Writes at most 63 001 bytes. 32 */
QMX_API int32_t QMX_CALL QMX_GetTransferErrorList(char* text);
/* Number of items that failed in the last bulk job. 33 */
QMX_API int32_t QMX_CALL QMX_GetTransferErrorCount(void);
/* 1 when the expression refers to the variable. 34 */
QMX_API int32_t QMX_CALL QMX_FindVarInExpr(int32_t id, const char* text);
/* The variables an expression refers to, as a list; returns how many. Writes
 * at most 6 bytes per character of the text, and the NUL. 35 */
QMX_API int32_t QMX_CALL QMX_GetVarsInExpr(const char* text, char* out);
/* Start continuous acquisition of a data set of up to 8 channels; 0 after
 * QMX_Terminate. 36 */
QMX_API int32_t QMX_CALL QMX_ReadDataSet(const char* channelList, int32_t counterId);
/* Take the oldest acquired data-set record (at most 8 floats). 37 */
QMX_API int32_t QMX_CALL QMX_GetDataSet(float* values);
/* Post a delay job of the given milliseconds; 0 after QMX_Terminate. 38 */
QMX_API int32_t QMX_CALL QMX_Delay(int32_t ms);
/* The computer's local time as "YYYY-MM-DD hh:mm:ss" (writes 20 bytes). The
 * one exception to the null rule: with a null pointer it still returns 1 and
 * writes nothing. 39 */
QMX_API int32_t QMX_CALL QMX_GetLocalTime(char* text);
/* Data source: 0 the controller, 1 the recording file. 40 */
QMX_API int32_t QMX_CALL QMX_SetDataSource(uint16_t source);
/* Read the next record of the current page of the recording file; returns the
 * number of values read (at most 8 floats written), 0 at the page's end. 41 */
QMX_API int32_t QMX_CALL QMX_ReadDataFilePage(float* values);
/* Choose the page of the recording file that QMX_ReadDataFilePage reads.
 * With first -1: announce the layout and return the number of whole records
 * (0 when the recording is missing or no file, or channels are not 1..8). 42 */
QMX_API int32_t QMX_CALL QMX_SetDataFilePage(int32_t first, int32_t pageLength,
                                             int32_t channelCount);
/* Check the recorded track file. 43 */
QMX_API int32_t QMX_CALL QMX_CheckTrackFile(int32_t unused);
/* Export the recorded track to a semicolon-separated text file; returns the
 * number of data rows, 0 on failure. headerValues holds up to three
 * NUL-terminated texts one after the other; an empty one ends them. 44 */
QMX_API int32_t QMX_CALL QMX_ExportTrackFile(const char* outPath, const char* headerValues);
/* Delete the recorded track file. 45 */
QMX_API int32_t QMX_CALL QMX_DeleteTrackFile(void);
/* Set the list of variables that supervision polling watches: up to 3000 ids,
 * from at most 21 000 characters (an item cut there is not taken; the ids not
 * taken are logged at level WRN). Ids above 0xFFFF use their low 16 bits. 46 */
QMX_API int32_t QMX_CALL QMX_ReadSupervisionData(const char* idList);
/* Pause supervision polling. 47 */
QMX_API int32_t QMX_CALL QMX_SuspendSupervisionCommunication(void);
/* Start supervision polling; 0 while another job runs or after QMX_Terminate. 48 */
QMX_API int32_t QMX_CALL QMX_StartSupervisionCommunication(void);
/* Add variables to the supervision list; returns the list's previous count
 * (0 when polling does not run). 49 */
QMX_API int32_t QMX_CALL QMX_AddToSupervisionCommunication(const char* idList);
/* Remove variables from the supervision list. 50 */
QMX_API int32_t QMX_CALL QMX_DeleteFromSupervisionCommunication(const char* idList, int32_t start);
/* Evaluate a condition with every variable read afresh from the controller
 * (in one list request when the controller reads lists). 51 */
QMX_API int32_t QMX_CALL QMX_EvalExprOnline(const char* text);

/* Exports beyond the original 51, at the next free ordinals. */

/* Link statistics since QMX_Open as "key=value;..." text: exchanges, attempts,
 * answers, timeouts, crc_errors, wrong_address, discarded, echoes, exceptions
 * (and exception_<code> for each Modbus exception code seen), reopen_attempts,
 * reopens, rtt_p50_us, rtt_p90_us, rtt_max_us. Returns the length written
 * (at most capacity - 1, NUL-terminated); 0 and nothing written for a null
 * buffer or a capacity below 1. 52 */
QMX_API int32_t QMX_CALL QMX_GetLinkStatistics(char* text, int32_t capacity);
/* Set every link statistic back to zero. 53 */
QMX_API int32_t QMX_CALL QMX_ResetLinkStatistics(void);
/* The reason of this thread's last call, in words, when it failed or was
 * refused ("COM3: no such device", "fw.s19 line 12: checksum mismatch",
 * "exception 2, illegal data address", "no answer from address 247 after 3
 * attempts"). Every other function clears it when it starts, so a call that
 * succeeds leaves it empty; QMX_GetErrorText and QMX_GetLastError only read.
 * Returns the length written (at most capacity - 1, NUL-terminated; reasons
 * are at most 255 characters); 0 when there is none, for a null buffer or a
 * capacity below 1. 54 */
QMX_API int32_t QMX_CALL QMX_GetErrorText(char* text, int32_t capacity);

/* Check a value text strictly against a type, as a front end does before it
 * writes: the whole text must be a value of the type (integers in their range,
 * decimal or 0x hexadecimal, Enum as UInt16, Function as a signed 8-bit stage;
 * no NaN or infinity for integer types; floats as decimal numbers, Float32
 * within its range, NaN and infinities accepted for the float types as
 * "nan", "inf", "-inf" in any letter case; Bool true/false/on/off/1/0; a
 * String at most 246 value bytes; Binary an even number of hexadecimal digits,
 * at most 128 bytes). Returns 1 when it is, 0 when not (the reason in
 * QMX_GetErrorText: "value \"300\" is out of range for UInt8 (0..255)"). With a
 * buffer, canonical receives the text QMX_WriteValue turns into exactly that
 * value ("0xFFFFFFFF" for the UInt32 4294967295, "nan" for a NaN: every float
 * conversion reads the three texts "nan", "inf", "-inf"; at most capacity - 1
 * bytes and the NUL; 0 when it does not fit); a null canonical with capacity 0
 * only checks. QMX_WriteValue itself keeps its own lenient conversion. 55 */
QMX_API int32_t QMX_CALL QMX_CheckValue(int32_t type, const char* text, char* canonical,
                                        int32_t capacity);
/* Check a firmware or data file as QMX_DownloadFirmware would read it,
 * without copying or sending anything: an S-record file (".s19") is read line
 * by line with the download's rules, any other file must exist and be a
 * readable file. Returns the number of data records of an S-record file, 1 for
 * any other file, 0 when refused (the reason in QMX_GetErrorText: "fw.s19
 * line 8: checksum mismatch"). 56 */
QMX_API int32_t QMX_CALL QMX_CheckFirmwareFile(const char* path);
/* Take the oldest unread entries of the frame tap: every request, answer,
 * dropped frame, echo and time-out on the line with its exact bytes, kept
 * whether the log is on or off, in a ring of QMX_FRAME_TAP_ENTRIES entries.
 * Writes at most capacity entries and returns how many; lost (may be null)
 * receives how many entries the ring overwrote unread since the last call. One
 * reader per process. A negative capacity, or no array for a capacity above 0,
 * is refused (0, the reason in QMX_GetErrorText). 57 */
QMX_API int32_t QMX_CALL QMX_ReadFrames(QMX_FRAME* entries, int32_t capacity, uint32_t* lost);
/* Wait until one of the QMX_CHANGE_* events in mask happens, or timeoutMs
 * milliseconds pass (0: do not wait). Returns the events of mask that happened
 * since this thread's previous call (the first call counts from start-up),
 * 0 after the time-out. A mask without any QMX_CHANGE_* bit or a negative
 * timeoutMs is refused (0, the reason in QMX_GetErrorText). 58 */
QMX_API int32_t QMX_CALL QMX_WaitForChange(int32_t mask, int32_t timeoutMs);
/* Read the controller's identification objects, each exactly: records of one
 * byte object id, one byte length and that many value bytes (whole, "|", ";"
 * and NUL bytes as the controller sent them), one after the other, over the
 * chain of answers QMX_ReadDeviceId follows. Returns the number of bytes
 * written (at most capacity), 0 on failure, also when the objects would not
 * fit whole (nothing is cut); count (may be null) receives the number of
 * objects (0 on failure). 59 */
QMX_API int32_t QMX_CALL QMX_ReadDeviceObjects(uint8_t* out, int32_t capacity, int32_t* count);
/* The items of the last bulk write (QMX_WriteValues) that failed, as
 * "0xIIII;0xSSSS|..." (id and status). Returns how many are listed; writes at
 * most capacity - 1 bytes and the NUL. 60 */
QMX_API int32_t QMX_CALL QMX_GetWriteErrorList(char* text, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* QMXLIB_H */
