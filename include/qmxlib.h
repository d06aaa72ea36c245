/* QMXLIB: operate one field controller over a serial line (Modbus RTU).
 *
 * Every function returns a 32-bit integer: unless stated otherwise 1 means
 * success and 0 failure; the reason of a failed device exchange is read
 * afterwards with QMX_GetLastError. Texts are NUL-terminated 8-bit strings;
 * text results go into buffers that the caller owns. The number after each
 * declaration is its export ordinal in QMXLIB.dll. */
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

#ifdef __cplusplus
extern "C" {
#endif

/* Search COM1..COM32 at 115200..9600 baud for the controller; leaves it open. 1 */
QMX_API int32_t QMX_CALL QMX_AutoScan(char* out, uint16_t* port, uint32_t* baud);
/* Read the controller's clock as "YYYY-MM-DD hh:mm:ss". 2 */
QMX_API int32_t QMX_CALL QMX_ReadDateTime(char* text);
/* Set the controller's clock from a date text, or to now when empty. 3 */
QMX_API int32_t QMX_CALL QMX_WriteDateTime(const char* text);
/* Take the oldest unread log line (buffer of at least 800 bytes); 0 when none. 4 */
QMX_API int32_t QMX_CALL QMX_GetLogData(char* out);
/* Kept for compatibility; always returns 0. 5 */
QMX_API int32_t QMX_CALL QMX_GetUtcTime(int32_t unused);
/* Current job state and its progress in percent. 6 */
QMX_API int32_t QMX_CALL QMX_GetTransferStatus(uint16_t* state, uint16_t* progress);
/* Prepare a firmware or data file and post its transfer to the controller. 7 */
QMX_API int32_t QMX_CALL QMX_DownloadFirmware(const char* path, uint16_t fileId,
                                              const char* selectorName, const char* extension,
                                              int32_t selection);
/* Read one variable from the controller; its type and value text come back. 8 */
QMX_API int32_t QMX_CALL QMX_ReadValue(int32_t id, uint16_t* type, char* text);
/* Write one variable (or start a device function); 2 = refused during a poll. 9 */
QMX_API int32_t QMX_CALL QMX_WriteValue(int32_t id, int32_t type, const char* text);
/* Status of the last failed exchange, then cleared. 10 */
QMX_API int32_t QMX_CALL QMX_GetLastError(uint16_t* status);
/* Pending alarms as a "|"-separated list. 11 */
QMX_API int32_t QMX_CALL QMX_ReadPendingAlarmList(char* text);
/* Historical alarms as a "|"-separated list. 12 */
QMX_API int32_t QMX_CALL QMX_ReadHistoricalAlarmList(char* text);
/* Delete the controller's alarm history. 13 */
QMX_API int32_t QMX_CALL QMX_DeleteAllHistoricalAlarms(void);
/* Acknowledge one pending alarm, or all of them with 0xFFFF or -1. 14 */
QMX_API int32_t QMX_CALL QMX_AcknowledgePendingAlarm(int32_t number);
/* Reboot the controller. 15 */
QMX_API int32_t QMX_CALL QMX_Reboot(void);
/* Open the connection, e.g. "COM1:115200,E,8,1@0xF7". 16 */
QMX_API int32_t QMX_CALL QMX_Open(const char* spec);
/* Close the connection; the worker keeps running. 17 */
QMX_API int32_t QMX_CALL QMX_Close(void);
/* Post a job that reads every variable of the table. 18 */
QMX_API int32_t QMX_CALL QMX_ReadValues(void);
/* Post a job that writes "id;type;value|..." items. 19 */
QMX_API int32_t QMX_CALL QMX_WriteValues(const char* text);
/* A variable's value from the library's table, without an exchange. 20 */
QMX_API int32_t QMX_CALL QMX_GetVarValue(int32_t id, uint16_t* type, char* text);
/* Evaluate a condition over variables in the table; the result is its value. 21 */
QMX_API int32_t QMX_CALL QMX_EvalExpr(const char* text);
/* Read the controller's identification objects as "0xNN;value|...". 22 */
QMX_API int32_t QMX_CALL QMX_ReadDeviceId(char* out);
/* Store a value in the library's table without an exchange (table commands with type 0). 23 */
QMX_API int32_t QMX_CALL QMX_SetVarValue(int32_t id, int32_t type, const char* text,
                                         int32_t sizeHint);
/* Set a setting by name, e.g. ("Max Response Timeout", "500"). 24 */
QMX_API int32_t QMX_CALL QMX_SetIniVar(const char* name, const char* value);
/* Convert a number text to a double. 25 */
QMX_API double QMX_CALL ConvertToDouble(const char* text);
/* Format a double with a number of decimals. 26 */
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
/* The variables whose last read or write failed, as a list. 32 */
QMX_API int32_t QMX_CALL QMX_GetTransferErrorList(char* text);
/* Number of items that failed in the last bulk job. 33 */
QMX_API int32_t QMX_CALL QMX_GetTransferErrorCount(void);
/* 1 when the expression refers to the variable. 34 */
QMX_API int32_t QMX_CALL QMX_FindVarInExpr(int32_t id, const char* text);
/* The variables an expression refers to, as a list. 35 */
QMX_API int32_t QMX_CALL QMX_GetVarsInExpr(const char* text, char* out);
/* Start continuous acquisition of a data set of up to 8 channels. 36 */
QMX_API int32_t QMX_CALL QMX_ReadDataSet(const char* channelList, int32_t counterId);
/* Take the oldest acquired data-set record. 37 */
QMX_API int32_t QMX_CALL QMX_GetDataSet(float* values);
/* Post a delay job of the given milliseconds. 38 */
QMX_API int32_t QMX_CALL QMX_Delay(int32_t ms);
/* The computer's local time as "YYYY-MM-DD hh:mm:ss" (20 bytes). 39 */
QMX_API int32_t QMX_CALL QMX_GetLocalTime(char* text);
/* Data source: 0 the controller, 1 the recording file. 40 */
QMX_API int32_t QMX_CALL QMX_SetDataSource(uint16_t source);
/* Read the current page of the recording file. 41 */
QMX_API int32_t QMX_CALL QMX_ReadDataFilePage(float* values);
/* Choose the page of the recording file that QMX_ReadDataFilePage reads. 42 */
QMX_API int32_t QMX_CALL QMX_SetDataFilePage(int32_t first, int32_t pageLength,
                                             int32_t channelCount);
/* Check the recorded track file. 43 */
QMX_API int32_t QMX_CALL QMX_CheckTrackFile(int32_t unused);
/* Export the recorded track to a semicolon-separated text file. 44 */
QMX_API int32_t QMX_CALL QMX_ExportTrackFile(const char* outPath, const char* headerValues);
/* Delete the recorded track file. 45 */
QMX_API int32_t QMX_CALL QMX_DeleteTrackFile(void);
/* Set the list of variables that supervision polling watches. 46 */
QMX_API int32_t QMX_CALL QMX_ReadSupervisionData(const char* idList);
/* Pause supervision polling. 47 */
QMX_API int32_t QMX_CALL QMX_SuspendSupervisionCommunication(void);
/* Start supervision polling. 48 */
QMX_API int32_t QMX_CALL QMX_StartSupervisionCommunication(void);
/* Add variables to the supervision list. 49 */
QMX_API int32_t QMX_CALL QMX_AddToSupervisionCommunication(const char* idList);
/* Remove variables from the supervision list. 50 */
QMX_API int32_t QMX_CALL QMX_DeleteFromSupervisionCommunication(const char* idList, int32_t start);
/* Evaluate a condition with every variable read afresh from the controller. 51 */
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
/* The reason of this thread's last failed or refused call, in words
 * ("COM3: no such device"). Returns the length written (at most
 * capacity - 1, NUL-terminated); 0 when there is none, for a null buffer or a
 * capacity below 1. 54 */
QMX_API int32_t QMX_CALL QMX_GetErrorText(char* text, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* QMXLIB_H */
