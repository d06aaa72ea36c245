/* The Windows tour: a host program that loads QMXLIB.dll by name, resolves
 * every export by ordinal and by name, and drives the library against the
 * simulated controller on COM ports that the Wine prefix maps to
 * pseudo-terminals. Each step is one row of the table below with one check;
 * the last line is "N passed, M failed".
 *
 *   qmx_wintour.exe WORKDIR SAVEDIR
 *
 * WORKDIR  an empty Windows folder for the library's files (temp, log, export)
 * SAVEDIR  the Windows path of the folder where the simulator on COM5 saves
 *          the files it receives
 *
 * Ports: COM5 the controller (115200 baud, a counter 0x1010 that steps by 2
 * every few ms), COM12 a second controller, COM7 a controller at 9600 baud
 * (silent at any other rate), COM9 named but without a line. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "qmx_export_table.h"
#include "qmxlib.h"

/* ---- the library's exports, resolved at run time ------------------------------ */
typedef struct {
/* Turns each table row into a struct member whose pointer type comes from the prototype in
   qmxlib.h, calling convention included. The operand of __typeof__ is not evaluated, so &name
   makes no link reference and the program needs no import library. */
#define QMX_MEMBER(ordinal, name) __typeof__(&name) name;
  QMX_EXPORT_TABLE(QMX_MEMBER)
#undef QMX_MEMBER
} Api;

/* Filled by StepResolve and filled again after a reload. The steps reach the library through these
   pointers alone, and they are stale between FreeLibrary and the next resolve. */
static Api api;
static HMODULE lib;
static char workDir[MAX_PATH];
static char saveDir[MAX_PATH];
/* What the current step has to report. main empties it before a step and prints it after, so a
   later Detail call in the same step replaces an earlier one; StepReload relies on this, because
   Reload runs StepResolve, which writes here too. */
static char detail[4096];

/* Text beyond 4095 characters is cut. The buffer detail must not be among the arguments, since it
   is the one being written. */
static void Detail(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  vsnprintf(detail, sizeof detail, pattern, arguments);
  va_end(arguments);
}

/* A clock for intervals, unaffected by changes of the system time. The frequency is fixed while
   the system runs, so one query serves later calls: at 10,000,000 ticks a second, 25,000 ticks are
   2.5 ms. */
static double NowMs(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

/* The buffer out must hold MAX_PATH characters, because that is the bound given here whatever the
   caller's real size. */
static void PathIn(char* out, const char* name) {
  snprintf(out, MAX_PATH, "%s\\%s", workDir, name);
}

/* ---- files ------------------------------------------------------------------ */
static long ReadWholeFile(const char* path, char** content) {
  *content = NULL;
  /* Binary mode keeps CR LF pairs as they are on disk; text mode would turn them into LF and
     CountCrLfLines would then report a bare LF. */
  FILE* file = fopen(path, "rb");
  if (!file) return -1;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  *content = (char*)malloc((size_t)size + 1);
  /* After a short read the result is -1, but the buffer stays allocated. The caller frees *content
     in both failure cases, where it is either NULL or this buffer. */
  if (fread(*content, 1, (size_t)size, file) != (size_t)size) size = -1;
  /* Uses the extra byte allocated above, so that callers can run strstr on the content. */
  if (size >= 0) (*content)[size] = '\0';
  fclose(file);
  return size;
}

static int WriteWholeFile(const char* path, const char* bytes, size_t count) {
  FILE* file = fopen(path, "wb");
  if (!file) return 0;
  const int ok = fwrite(bytes, 1, count, file) == count;
  /* fclose comes first so that the file is closed even after a failed write. Its result counts
     because buffered bytes may reach the disk only here. */
  return fclose(file) == 0 && ok;
}

/* Gives -1 when the attributes cannot be read, which the firmware steps take to mean that the file
   is gone. The size arrives in two 32-bit halves: high 1 and low 0 make 4294967296. */
static long long FileSizeAt(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
  return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

/* Every line end is CR LF; returns the number of lines, -1 for a bare LF. */
static int CountCrLfLines(const char* text, long size) {
  int lines = 0;
  for (long i = 0; i < size; ++i) {
    if (text[i] != '\n') continue;
    if (i == 0 || text[i - 1] != '\r') return -1;
    ++lines;
  }
  /* Text after the last line end is not counted: "a\\r\\nb" gives 1. */
  return lines;
}

/* i * 7 alone would repeat every 256 bytes; i / 251 shifts the sequence, so a block lost or sent
   twice shows in a comparison. With seed 3, byte 0 is 3 and byte 256 is 1792 + 3 + 1 = 1796, which
   is 4 in the low eight bits. */
static void Pattern(char* bytes, size_t count, unsigned seed) {
  for (size_t i = 0; i < count; ++i) bytes[i] = (char)((i * 7 + seed + i / 251) & 0xFF);
}

/* ---- the library's log ring ------------------------------------------------------ */
/* The ring holds 128 lines: steps that look for a line drain it as they go. */
static char logSeen[1 << 16];
/* Length of the text in logSeen without its terminator, and so the place where the next line goes. */
static size_t logSeenUsed;

static void DrainLog(void) {
  char line[800];
  while (api.QMX_GetLogData(line) == 1) {
    const size_t length = strlen(line);
    /* The 2 leaves room for the line feed and the terminator. When a line does not fit, the whole
       collected text is dropped and collection starts over with that line. */
    if (logSeenUsed + length + 2 >= sizeof logSeen) logSeenUsed = 0; /* keep the newest */
    memcpy(logSeen + logSeenUsed, line, length);
    logSeenUsed += length;
    logSeen[logSeenUsed++] = '\n';
    logSeen[logSeenUsed] = '\0';
  }
}

/* Drains before clearing, so that lines still waiting in the library are dropped as well. Without
   that, a line from an earlier step could satisfy a later Logged call. */
static void ForgetLog(void) {
  DrainLog();
  logSeenUsed = 0;
  logSeen[0] = '\0';
}

/* Finds the text anywhere in what was collected since the last ForgetLog. A match is not used up,
   so several searches can run over the same lines, as StepAutoScan does. */
static int Logged(const char* text) {
  DrainLog();
  return strstr(logSeen, text) != NULL;
}

/* ---- jobs ------------------------------------------------------------------------- */
typedef struct {
  /* Values the steps work with: 0 idle, 1 a good end, 6 file blocks going out, 13 a device
     function being polled, 14 acquiring a data set, 16 a delay running, 17 supervision polling. 1
     to 3 are end states. */
  uint16_t state;
  uint16_t progress;
} Sample;

/* The history of one job, without repeats of the same pair. Changes after the 512th are not
   stored, though FollowJob goes on and still returns the latest sample. */
typedef struct {
  Sample samples[512];
  int count;
} Trace;

static int IsTerminal(uint16_t state) {
  return state >= 1 && state <= 3;
}

/* Knows only what the polling caught: a state that came and went between two polls of FollowJob is
   not found. */
static int Seen(const Trace* trace, uint16_t state) {
  for (int i = 0; i < trace->count; ++i)
    if (trace->samples[i].state == state) return 1;
  return 0;
}

/* Counts changes from one sample to the next, not different values: 0, 10, 0 gives 3. Starting at
   -1, which no uint16_t can equal, makes the first sample count. */
static int DistinctProgress(const Trace* trace) {
  int distinct = 0;
  int last = -1;
  for (int i = 0; i < trace->count; ++i) {
    if (trace->samples[i].progress != last) ++distinct;
    last = trace->samples[i].progress;
  }
  return distinct;
}

/* Records every change of (state, progress) until an end state or the limit. */
static Sample FollowJob(Trace* trace, int limitMs) {
  Sample now = {0, 0};
  /* The steps reuse static traces, so the samples of an earlier run have to be forgotten here. */
  trace->count = 0;
  const double end = NowMs() + limitMs;
  while (NowMs() < end) {
    api.QMX_GetTransferStatus(&now.state, &now.progress);
    const Sample* last = trace->count ? &trace->samples[trace->count - 1] : NULL;
    if ((!last || last->state != now.state || last->progress != now.progress) &&
        trace->count < (int)(sizeof trace->samples / sizeof trace->samples[0]))
      trace->samples[trace->count++] = now;
    /* An end state left over from an earlier job would stop the loop at the first poll. That is
       why the steps wait for state 0 after a job before the next one is posted. */
    if (IsTerminal(now.state)) break;
    Sleep(2);
  }
  /* When the limit runs out this is the last sample seen, with a state that is not an end state,
     so callers must test the state rather than assume that the job is over. */
  return now;
}

/* Polls at least once, even with a limit of 0. With 5 ms between polls it suits states that last;
   a shorter one can slip through. */
static int WaitForState(uint16_t wanted, int limitMs) {
  const double end = NowMs() + limitMs;
  do {
    uint16_t state = 0;
    uint16_t progress = 0;
    api.QMX_GetTransferStatus(&state, &progress);
    if (state == wanted) return 1;
    Sleep(5);
  } while (NowMs() < end);
  return 0;
}

/* The steps expect 0x8002 after a refused read, 0x80FF after a controller that stayed silent and
   0x80FE once the port is closed. They ask directly after the call in question, before another one
   can change the answer. */
static uint16_t LastError(void) {
  uint16_t status = 0;
  api.QMX_GetLastError(&status);
  return status;
}

/* ---- steps --------------------------------------------------------------------------- */
static int StepLoad(void) {
  /* A bare name leaves the choice to the system's DLL search order, which includes the folder of
     this program. */
  lib = LoadLibraryA("QMXLIB.dll");
  Detail("LoadLibrary(\"QMXLIB.dll\") = %p", (void*)lib);
  return lib != NULL;
}

/* Every export by name and by ordinal gives the same address, and the DLL
 * exports nothing else. */
static int StepResolve(void) {
  int missing = 0;
  int count = 0;
  char names[1024] = "";
/* Stores the address found by name even when the check fails, so a pointer may be NULL. No step
   calls it then: this step is required, and callers of Reload look at its result first. */
#define QMX_RESOLVE(ordinal, name)                                           \
  {                                                                          \
    void* byName = (void*)GetProcAddress(lib, #name);                        \
    void* byOrdinal = (void*)GetProcAddress(lib, MAKEINTRESOURCEA(ordinal)); \
    ++count;                                                                 \
    if (!byName || byName != byOrdinal) {                                    \
      ++missing;                                                             \
      strncat(names, " " #name, sizeof names - strlen(names) - 1);           \
    }                                                                        \
    api.name = (__typeof__(api.name))byName;                                 \
  }
  QMX_EXPORT_TABLE(QMX_RESOLVE)
#undef QMX_RESOLVE
  const BYTE* base = (const BYTE*)lib;
  /* A module handle is the address at which the image is mapped, so the headers can be read from
     it. The offsets stored in them are relative to that same base. */
  const IMAGE_NT_HEADERS* nt =
      (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY* directory =
      &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY* exports =
      (const IMAGE_EXPORT_DIRECTORY*)(base + directory->VirtualAddress);
  Detail(
      "%d exports, %d resolve differently by name and ordinal%s; the DLL exports %lu "
      "functions, %lu names, ordinal base %lu",
      count, missing, names, (unsigned long)exports->NumberOfFunctions,
      (unsigned long)exports->NumberOfNames, (unsigned long)exports->Base);
  /* Equal counts of functions and names leave no room for unnamed exports or gaps in the ordinals.
     With base 1 the ordinals then run from 1 to count. */
  return missing == 0 && exports->NumberOfFunctions == (DWORD)count &&
         exports->NumberOfNames == (DWORD)count && exports->Base == 1;
}

/* Windows folders for the library; a full log waiting to be rotated. */
static int StepSettings(void) {
  char temp[MAX_PATH], logs[MAX_PATH], log[MAX_PATH];
  PathIn(temp, "tmp");
  PathIn(logs, "log");
  /* The work folder comes first because CreateDirectory does not create missing parents. The
     results are ignored, as a folder that already exists is fine. */
  CreateDirectoryA(workDir, NULL);
  CreateDirectoryA(temp, NULL);
  CreateDirectoryA(logs, NULL);
  snprintf(log, sizeof log, "%s\\qmx.log", logs);
  /* 0x400000 is 4194304 bytes, so the file has 4194404. StepLogRotation later expects a backup of
     at least 0x400000 bytes. */
  const size_t fullSize = 0x400000 + 100;
  char* filler = (char*)malloc(fullSize);
  memset(filler, 'x', fullSize);
  /* Makes lines of 80 bytes, 78 times x and then CR LF: the first CR is at 78 and the first LF at
     79. 52430 such lines fill 4194400 bytes, and the last 4 stay without a line end. */
  for (size_t i = 79; i < fullSize; i += 80) {
    filler[i - 1] = '\r';
    filler[i] = '\n';
  }
  /* The file has to be in place before the library is pointed at the folder below, or the library
     could start a log of its own first. */
  const int written = WriteWholeFile(log, filler, fullSize);
  free(filler);
  const int ok = api.QMX_SetIniVar("Log Directory", logs) == 1 &&
                 api.QMX_SetIniVar("Temp Directory", temp) == 1 &&
                 api.QMX_SetIniVar("Max Response Timeout", "200") == 1;
  Detail("Log Directory=%s, Temp Directory=%s, a full qmx.log of %u bytes", logs, temp,
         (unsigned)fullSize);
  return written && ok;
}

/* COM9 is named in the prefix without a line behind it: the handle opens, but
 * it is no serial port. */
static int StepMissingPort(void) {
  /* Clears the older lines so that the refusal looked for below must come from this call. */
  ForgetLog();
  const double t0 = NowMs();
  const int opened = api.QMX_Open("COM9:115200,E,8,1");
  const double took = NowMs() - t0;
  const int logged = Logged("COM9: cannot open (");
  Detail("QMX_Open(COM9) = %d in %.0f ms, \"COM9: cannot open (...)\" %s", opened, took,
         logged ? "logged" : "NOT logged");
  return opened == 0 && logged;
}

/* The port opened here serves the steps that follow until StepAutoScan closes it, which is why
   this step is required. */
static int StepOpen(void) {
  ForgetLog();
  const int opened = api.QMX_Open("COM5:115200,E,8,1@0xF7");
  const int logged = Logged("COM5 @ 115200 opened");
  Detail("QMX_Open(COM5:115200,E,8,1@0xF7) = %d, open line %s", opened,
         logged ? "logged" : "NOT logged");
  return opened == 1 && logged;
}

/* Looks for one entry at id 0x00 and one at id 0x80, so a list that ends before the later entry
   fails even when the call returns 1. */
static int StepIdentification(void) {
  char text[2048] = "";
  const int ok = api.QMX_ReadDeviceId(text);
  Detail("%s", text);
  return ok == 1 && strstr(text, "0x00;QMX Controls") && strstr(text, "0x80;SN 200-000147");
}

/* Starts two seconds before the end of a leap day. The first comparison covers 18 characters, up
   to the tens of seconds, so a read at 58 or 59 passes. The second covers 14, which is the date
   and the hour. */
static int StepClock(void) {
  char before[64] = "", text[64] = "", local[64] = "";
  const int wrote = api.QMX_WriteDateTime("2024-02-29 23:59:58");
  const int read = api.QMX_ReadDateTime(before);
  const int now = api.QMX_WriteDateTime("");
  const int readNow = api.QMX_ReadDateTime(text);
  api.QMX_GetLocalTime(local);
  Detail("set 2024-02-29 23:59:58, read %s; set to now, read %s (computer %s)", before, text,
         local);
  /* The minute may have turned between the two reads of "now". */
  return wrote == 1 && read == 1 && now == 1 && readNow == 1 &&
         strncmp(before, "2024-02-29 23:59:5", 18) == 0 && strncmp(text, local, 14) == 0;
}

/* Expects the controller to start with 300 in 0x1104, so a second tour against the same running
   simulator would not find it. The step leaves 301 there, and StepBulkWrite later makes it 302. */
static int StepReadWrite(void) {
  uint16_t type = 0, type2 = 0;
  char first[256] = "", second[256] = "", refused[256] = "";
  const int read = api.QMX_ReadValue(0x1104, &type, first);
  const int wrote = api.QMX_WriteValue(0x1104, 5, "301");
  const int readBack = api.QMX_ReadValue(0x1104, &type2, second);
  uint16_t type3 = 0;
  const int unreadable = api.QMX_ReadValue(0x1201, &type3, refused);
  /* Must directly follow the refused read, whose status it fetches. */
  const uint16_t status = LastError();
  Detail("0x1104 UInt16 %s, wrote 301, read back %s; 0x1201 refused with 0x%04X", first, second,
         status);
  return read == 1 && type == 5 && strcmp(first, "300") == 0 && wrote == 1 && readBack == 1 &&
         strcmp(second, "301") == 0 && unreadable == 0 && status == 0x8002;
}

static int StepDelay(void) {
  static Trace trace;
  const int posted = api.QMX_Delay(1000);
  const double t0 = NowMs();
  const Sample end = FollowJob(&trace, 10000);
  Detail("QMX_Delay(1000) = %d: %d progress values, end state %u at %u %% after %.0f ms", posted,
         DistinctProgress(&trace), end.state, end.progress, NowMs() - t0);
  /* The wait for idle is the last operand, so that a passing step hands over a library ready for
     the next job. */
  return posted == 1 && Seen(&trace, 16) && DistinctProgress(&trace) >= 4 && end.state == 1 &&
         end.progress == 100 && WaitForState(0, 3000);
}

static int StepBulkRead(void) {
  static Trace trace;
  uint16_t type = 0;
  char text[256];
  /* Known to the table, with a local value that only a read replaces. */
  static const int ids[] = {0x1100, 0x1101, 0x1102, 0x1103, 0x1105, 0x1106, 0x1108, 0x110A};
  for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) api.QMX_ReadValue(ids[i], &type, text);
  /* Puts a local 9.5 where the controller has 1.25. Should the text below still say 9.5, the bulk
     read did not reach this entry. */
  api.QMX_SetVarValue(0x1107, 8, "9.5", 0);
  const int posted = api.QMX_ReadValues();
  const Sample end = FollowJob(&trace, 20000);
  /* Still holds the value of the last single read, which must not pass for the result of the call
     below. */
  text[0] = '\0';
  api.QMX_GetVarValue(0x1107, &type, text);
  char list[1024] = "";
  const int failed = api.QMX_GetTransferErrorList(list);
  Detail("QMX_ReadValues = %d: states seen %d, end state %u; 0x1107 in the table %s; failed: %s",
         posted, trace.count, end.state, text, list);
  /* The number of failed entries is only required not to be negative: entries may fail here as
     long as the job ends well and 0x1107 is refreshed. */
  return posted == 1 && end.state == 1 && strcmp(text, "1.25") == 0 && failed >= 0 &&
         WaitForState(0, 3000);
}

static int StepBulkWrite(void) {
  static Trace trace;
  uint16_t type = 0;
  char value[256] = "", counter[256] = "", list[1024] = "";
  api.QMX_ReadValue(0x1200, &type, value); /* in the table, so that its refusal is kept */
  /* Entries are id;type;value, separated by a bar. The middle one is expected to be refused while
     those on both sides are still written, which is why exactly one error is required and any end
     state is accepted. */
  const int posted = api.QMX_WriteValues("0x1107;8;2.5|0x1200;5;7|0x1104;5;302");
  const Sample end = FollowJob(&trace, 20000);
  WaitForState(0, 3000);
  const int errors = api.QMX_GetTransferErrorCount();
  api.QMX_GetTransferErrorList(list);
  /* Reads from the controller, not from the table, so the comparison shows what was really stored. */
  api.QMX_ReadValue(0x1107, &type, value);
  api.QMX_ReadValue(0x1104, &type, counter);
  Detail("QMX_WriteValues = %d: end state %u, %d refused (%s); 0x1107=%s, 0x1104=%s", posted,
         end.state, errors, list, value, counter);
  return posted == 1 && IsTerminal(end.state) && errors == 1 && strcmp(value, "2.5") == 0 &&
         strcmp(counter, "302") == 0;
}

static int StepFunction(void) {
  static Trace trace;
  /* This write only starts the function. The check needs to see the polling state 13 afterwards
     and then end state 1, so a function that finished within the call would fail the step. */
  const int started = api.QMX_WriteValue(0x3000, 13, "1");
  const double t0 = NowMs();
  const Sample end = FollowJob(&trace, 20000);
  Detail("function 0x3000 stage 1: started %d, polled %s, end state %u after %.0f ms", started,
         Seen(&trace, 13) ? "yes" : "no", end.state, NowMs() - t0);
  return started == 1 && Seen(&trace, 13) && end.state == 1 && WaitForState(0, 3000);
}

static int StepSupervision(void) {
  uint16_t type = 0;
  char first[64] = "", later[64] = "";
  const int listed = api.QMX_ReadSupervisionData("0x1000|0x1104");
  /* Clears the flag before polling starts, so that a flag seen below was raised after this point. */
  api.QMX_ResetDirtyFlag();
  const int started = api.QMX_StartSupervisionCommunication();
  const int polling = WaitForState(17, 2000);
  int dirty = 0;
  const double end = NowMs() + 3000;
  while (!dirty && NowMs() < end) {
    dirty = api.QMX_GetDirtyFlag();
    Sleep(20);
  }
  /* Taken only after the wait for the flag, so that polling has had its chance to fill the table.
     The loop below compares against this value. */
  api.QMX_GetVarValue(0x1000, &type, first);
  /* The counter steps every 100 ms: a later poll brings a new value. */
  const double changeEnd = NowMs() + 5000;
  do {
    Sleep(20);
    api.QMX_GetVarValue(0x1000, &type, later);
  } while (strcmp(first, later) == 0 && NowMs() < changeEnd);
  const int suspended = api.QMX_SuspendSupervisionCommunication();
  const int stopped = WaitForState(0, 3000);
  Detail("list %d, start %d, polling %d, dirty %d, counter 0x1000 %s -> %s, suspend %d, idle %d",
         listed, started, polling, dirty, first, later, suspended, stopped);
  return listed == 1 && started == 1 && polling && dirty == 1 && strcmp(first, later) != 0 &&
         suspended == 1 && stopped;
}

/* ---- data set, recording, export ---------------------------------------------------- */
enum { kRecords = 101, kChannels = 2 };
/* Rows have 8 floats, the size of the buffer given to QMX_GetDataSet, although only kChannels are
   compared. StepRecording checks the file against these records, and StepExport uses their count. */
static float delivered[kRecords][8];
static int deliveredCount;

/* Compares instead of subtracting: a difference such as 2.5 - 2.0 would become 0 when returned as
   int, and qsort would take the two for equal. */
static int CompareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int StepDataSet(void) {
  static double at[kRecords];
  static double gaps[kRecords];
  api.QMX_SetDataSource(0);
  const int started = api.QMX_ReadDataSet("0x1001|0x1002", 0x1010);
  deliveredCount = 0;
  const double end = NowMs() + 30000;
  /* Stops at 101 records, which make 100 intervals, or after 30 seconds with fewer, in which case
     the count fails the step. */
  while (deliveredCount < kRecords && NowMs() < end) {
    float values[8];
    if (api.QMX_GetDataSet(values) == 1) {
      at[deliveredCount] = NowMs();
      memcpy(delivered[deliveredCount], values, sizeof values);
      ++deliveredCount;
    } else {
      Sleep(2);
    }
  }
  uint16_t state = 0, progress = 0;
  /* Read before the pause below, because the step requires state 14 while data is still coming in. */
  api.QMX_GetTransferStatus(&state, &progress);
  const int paused = api.QMX_SetDataSource(1);
  /* The worker closes the recording at its next tick. */
  const double closing = NowMs() + 3000;
  /* Page -1 makes the call return the number of records in the file. The loop waits until the file
     holds at least what was delivered, since StepRecording reads it next. */
  while (api.QMX_SetDataFilePage(-1, 10, kChannels) < deliveredCount && NowMs() < closing)
    Sleep(10);
  for (int i = 1; i < deliveredCount; ++i) gaps[i - 1] = at[i] - at[i - 1];
  const int intervals = deliveredCount > 1 ? deliveredCount - 1 : 0;
  qsort(gaps, (size_t)intervals, sizeof gaps[0], CompareDoubles);
  /* With 100 sorted gaps the median is element 50 and p90 is element 90. Both are only reported;
     timing does not decide whether the step passes. */
  const double median = intervals ? gaps[intervals / 2] : 0;
  const double p90 = intervals ? gaps[(intervals * 9) / 10] : 0;
  Detail(
      "%d records, cadence over %d intervals: median %.1f ms, p90 %.1f ms (min %.1f, max "
      "%.1f); state %u while acquiring",
      deliveredCount, intervals, median, p90, intervals ? gaps[0] : 0,
      intervals ? gaps[intervals - 1] : 0, state);
  printf("CADENCE median_ms=%.1f p90_ms=%.1f records=%d\n", median, p90, deliveredCount);
  return started == 1 && paused == 1 && state == 14 && deliveredCount == kRecords;
}

static int StepRecording(void) {
  char path[MAX_PATH];
  PathIn(path, "tmp\\vantdm.dat");
  const long long size = FileSizeAt(path);
  const int records = api.QMX_SetDataFilePage(-1, 10, kChannels);
  /* Selects the first page. The check for exactly 10 records below relies on the page size given
     in the call before. */
  api.QMX_SetDataFilePage(0, 0, 0);
  int same = 0, read = 0;
  float values[8];
  /* The limit of 20 is twice the page size, so a page that does not end after 10 records shows up
     as a wrong count instead of an endless loop. */
  while (read < 20 && api.QMX_ReadDataFilePage(values) == kChannels) {
    if (read < deliveredCount && memcmp(values, delivered[read], kChannels * sizeof(float)) == 0)
      ++same;
    ++read;
  }
  Detail("%s: %lld bytes, %d records; page 0 gave %d records, %d equal to those delivered", path,
         size, records, read, same);
  /* A record is two floats without anything around it, so 101 records must make a file of exactly
     808 bytes. */
  return size == (long long)records * kChannels * 4 && records >= deliveredCount && read == 10 &&
         same == 10;
}

static int StepExport(void) {
  char description[MAX_PATH], out[MAX_PATH];
  PathIn(description, "tmp\\current.dds");
  PathIn(out, "track.csv");
  /* The array also holds a terminator, which the sizeof - 1 in the write leaves out of the file. */
  static const char lines[] = "Sine;%;0;100\r\nWalk;bar;0;40\r\n";
  WriteWholeFile(description, lines, sizeof lines - 1);
  /* Three strings in one buffer, ended by an empty one: the last \\0 and the literal's own
     terminator form the double zero. The literal is split because \\0 directly followed by 1 would
     be read as the octal escape \\01. */
  const int rows = api.QMX_ExportTrackFile(out,
                                           "tour\0"
                                           "1.0\0"
                                           "50\0");
  char* text = NULL;
  const long size = ReadWholeFile(out, &text);
  const int lineCount = size > 0 ? CountCrLfLines(text, size) : 0;
  const int sections = size > 0 && strstr(text, "[File]") && strstr(text, "[Channels]") &&
                       strstr(text, "[Data]") && strstr(text, "ProgName;tour");
  Detail("QMX_ExportTrackFile(%s) = %d rows; %ld bytes, %d CR LF lines%s", out, rows, size,
         lineCount, sections ? ", all three sections" : ", sections MISSING");
  free(text);
  /* The file must have more lines than data rows because the section headings and their entries
     come on top. */
  return rows >= deliveredCount && lineCount > rows && sections;
}

/* ---- firmware ---------------------------------------------------------------------------- */
static int StepFirmware(void) {
  static Trace trace;
  enum { kSize = 1500 };
  static char image[kSize];
  char source[MAX_PATH], copy[MAX_PATH], received[MAX_PATH];
  /* The seed differs from the one in StepFirmwareAbort, so the two images do not have the same
     content. */
  Pattern(image, kSize, 3);
  PathIn(source, "image.bin");
  PathIn(copy, "tmp\\image.bin");
  snprintf(received, sizeof received, "%s\\file-15.bin", saveDir);
  /* Removes a file left by an earlier run, which would otherwise look like a successful transfer. */
  DeleteFileA(received);
  WriteWholeFile(source, image, kSize);
  const int posted = api.QMX_DownloadFirmware(source, 0, "", "", 3);
  const Sample end = FollowJob(&trace, 30000);
  WaitForState(0, 3000);
  char* got = NULL;
  const long size = ReadWholeFile(received, &got);
  /* The size is compared first, so memcmp runs only on a complete buffer and not on NULL. */
  const int intact = size == kSize && memcmp(got, image, kSize) == 0;
  free(got);
  Detail(
      "QMX_DownloadFirmware(image.bin, selection 3) = %d: %d progress values, end state %u "
      "at %u %%; the controller received %ld bytes%s; temporary copy %s",
      posted, DistinctProgress(&trace), end.state, end.progress, size,
      intact ? " intact" : " NOT intact", FileSizeAt(copy) < 0 ? "deleted" : "LEFT");
  return posted == 1 && end.state == 1 && end.progress == 100 && DistinctProgress(&trace) >= 4 &&
         intact && FileSizeAt(copy) < 0;
}

static int StepFirmwareAbort(void) {
  enum { kSize = 200000 };
  /* Large enough for the transfer to be still under way when the loop below sees progress 3. */
  static char image[kSize];
  char source[MAX_PATH], copy[MAX_PATH], received[MAX_PATH];
  Pattern(image, kSize, 11);
  PathIn(source, "big.bin");
  PathIn(copy, "tmp\\big.bin");
  snprintf(received, sizeof received, "%s\\file-15.bin", saveDir);
  WriteWholeFile(source, image, kSize);
  /* The received file is deliberately not deleted here. After StepFirmware it has 1500 bytes, and
     an aborted transfer must leave that size as it was. */
  const long long before = FileSizeAt(received);
  const int posted = api.QMX_DownloadFirmware(source, 0, "", "", 3);
  /* Abort once blocks are going out. */
  uint16_t state = 0, progress = 0;
  const double end = NowMs() + 20000;
  while (NowMs() < end) {
    api.QMX_GetTransferStatus(&state, &progress);
    /* An end state also stops the wait. The check for state 6 at the end then fails, because there
       was nothing left to abort. */
    if ((state == 6 && progress >= 3) || IsTerminal(state)) break;
    Sleep(2);
  }
  const int aborted = api.QMX_AbortFileTransfer();
  const int idle = WaitForState(0, 3000);
  /* Gives the simulator time to save a file in case it took the aborted transfer for complete;
     otherwise the size would be read too early to notice. */
  Sleep(300);
  const long long after = FileSizeAt(received);
  Detail(
      "posted %d, aborted in state %u at %u %%: %d, idle %d; temporary copy %s; the "
      "controller's complete file %lld -> %lld bytes",
      posted, state, progress, aborted, idle, FileSizeAt(copy) < 0 ? "deleted" : "LEFT", before,
      after);
  return posted == 1 && state == 6 && aborted == 1 && idle && FileSizeAt(copy) < 0 &&
         after == before;
}

/* The full log moved to qmx.bak at the first line; the new one has CR LF. */
static int StepLogRotation(void) {
  char log[MAX_PATH], backup[MAX_PATH];
  PathIn(log, "log\\qmx.log");
  PathIn(backup, "log\\qmx.bak");
  api.QMX_SetIniVar("Enable Log", "1");
  char* text = NULL;
  const long size = ReadWholeFile(log, &text);
  /* A bare LF makes this -1, which fails the test for more than 0 lines below. */
  const int lines = size > 0 ? CountCrLfLines(text, size) : 0;
  const int opened = size > 0 && strstr(text, "INF: COM5 @ 115200 opened") != NULL;
  free(text);
  /* The backup should be the filler of StepSettings, 4194404 bytes, while the new log has to stay
     below 0x400000 and contain the line that StepOpen caused. */
  const long long backupSize = FileSizeAt(backup);
  Detail("qmx.bak %lld bytes; qmx.log %ld bytes, %d lines, all CR LF: %s, open line %s", backupSize,
         size, lines, lines > 0 ? "yes" : "no", opened ? "present" : "MISSING");
  return backupSize >= 0x400000 && size > 0 && size < 0x400000 && lines > 0 && opened;
}

/* ---- ports ------------------------------------------------------------------------------------
 */
static int StepAutoScan(void) {
  /* COM5 is still open from StepOpen. Windows opens a serial port for one user at a time, so the
     scan could not open it otherwise. */
  api.QMX_Close();
  /* A short time-out keeps the scan from waiting long at silent combinations of port and baud
     rate. The 200 ms the other steps use are restored right after it. */
  api.QMX_SetIniVar("Max Response Timeout", "50");
  ForgetLog();
  char text[2048] = "";
  uint16_t port = 0;
  uint32_t baud = 0;
  const double t0 = NowMs();
  const int found = api.QMX_AutoScan(text, &port, &baud);
  const double took = NowMs() - t0;
  api.QMX_SetIniVar("Max Response Timeout", "200");
  /* COM1 to COM4 have no line: each is refused at once, never opened. */
  int refused = 0, opened = 0;
  for (int n = 1; n <= 4; ++n) {
    char line[64];
    snprintf(line, sizeof line, "COM%d: cannot open (", n);
    refused += Logged(line);
    /* The blank after the number matters: "COM1 @ " does not match a line about COM12. */
    snprintf(line, sizeof line, "COM%d @ ", n);
    opened += Logged(line);
  }
  Detail("QMX_AutoScan = %d: COM%u at %lu baud in %.0f ms; COM1..COM4 refused %d, opened %d", found,
         port, (unsigned long)baud, took, refused, opened);
  return found == 1 && port == 5 && baud == 115200 && refused == 4 && opened == 0;
}

static int StepCom12(void) {
  api.QMX_Close();
  ForgetLog();
  const int opened = api.QMX_Open("COM12:115200");
  char text[2048] = "";
  const int read = api.QMX_ReadDeviceId(text);
  const int logged = Logged("COM12 @ 115200 opened");
  api.QMX_Close();
  Detail("QMX_Open(COM12:115200) = %d, identification %d (%.40s...), open line %s", opened, read,
         text, logged ? "logged" : "NOT logged");
  return opened == 1 && read == 1 && strstr(text, "0x00;QMX Controls") && logged;
}

/* The controller on COM7 runs at 9600 baud: it answers only when the port's
 * settings took, and stays silent at 115200. */
static int StepBaudAndSilentPort(void) {
  /* Two values show that the wait follows the setting; a fixed wait of about 50 ms would pass the
     first round and fail the second. */
  static const int timeouts[] = {50, 200};
  char text[2048] = "";
  const int opened = api.QMX_Open("COM7:9600");
  const int answered = api.QMX_ReadDeviceId(text);
  api.QMX_Close();
  const int reopened = api.QMX_Open("COM7:115200");
  int ok = opened == 1 && answered == 1 && reopened == 1;
  char timing[512] = "";
  for (size_t i = 0; i < sizeof timeouts / sizeof timeouts[0]; ++i) {
    char value[16];
    snprintf(value, sizeof value, "%d", timeouts[i]);
    api.QMX_SetIniVar("Max Response Timeout", value);
    uint16_t type = 0;
    char got[256];
    const double t0 = NowMs();
    const int read = api.QMX_ReadValue(0x1104, &type, got);
    /* The measured time covers all the tries: 150 ms at a time-out of 50 give 50 per attempt. The
       bounds below accept 49 up to 1050 in that round, and 199 up to 1200 in the next. */
    const double perAttempt = (NowMs() - t0) / 3; /* three attempts */
    const uint16_t status = LastError();
    char part[160];
    snprintf(part, sizeof part, "%s%d ms: %.1f ms per attempt (status 0x%04X)", i ? ", " : "",
             timeouts[i], perAttempt, status);
    strncat(timing, part, sizeof timing - strlen(timing) - 1);
    printf("SILENT timeout_ms=%d per_attempt_ms=%.1f\n", timeouts[i], perAttempt);
    /* Never before the time-out; the upper end only catches a wait gone wrong. */
    ok = ok && read == 0 && status == 0x80FF && perAttempt >= timeouts[i] - 1 &&
         perAttempt < timeouts[i] + 1000;
  }
  api.QMX_SetIniVar("Max Response Timeout", "200");
  api.QMX_Close();
  Detail("COM7 at 9600: open %d, answered %d; at 115200: open %d, silent: %s", opened, answered,
         reopened, timing);
  return ok;
}

/* Adds kernel and user time of all threads in the process, so the library's worker is included.
   FILETIME counts units of 100 ns, 10,000 to a millisecond. The creation and exit times are not
   used, but the call requires them. */
static double ProcessCpuMs(void) {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const ULONGLONG k = ((ULONGLONG)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
  const ULONGLONG u = ((ULONGLONG)user.dwHighDateTime << 32) | user.dwLowDateTime;
  return (double)(k + u) / 10000.0;
}

static int StepIdleCpu(void) {
  /* The port stays open after this step, and StepTerminateDuringDataSet works on it. */
  const int opened = api.QMX_Open("COM5:115200");
  const double cpu0 = ProcessCpuMs(), t0 = NowMs();
  Sleep(10000); /* measures a period: the idle worker's processor time over 10 s */
  /* Over 10,000 ms of wall time the check allows less than 2,500 ms of processor time, which
     leaves a wide margin below the full core that a spinning thread would use. */
  const double cpu = ProcessCpuMs() - cpu0, wall = NowMs() - t0;
  uint16_t link = 0, tx = 0, rx = 0;
  api.QMX_GetCommStatus(&link, &tx, &rx);
  Detail(
      "open %d; idle with a port open for %.0f ms: %.1f ms of processor time (%.2f %% of one "
      "core); link %u",
      opened, wall, cpu, 100.0 * cpu / wall, link);
  printf("IDLE cpu_ms=%.1f wall_ms=%.0f percent=%.2f\n", cpu, wall, 100.0 * cpu / wall);
  /* A worker that spins would take a whole core. */
  return opened == 1 && cpu < wall * 0.25 && link == 1;
}

static int StepTerminateDuringDataSet(void) {
  api.QMX_SetDataSource(0);
  const int started = api.QMX_ReadDataSet("0x1001|0x1002", 0x1010);
  /* Makes sure that the acquisition is really running, so that QMX_Terminate meets a busy worker
     and not an idle one. */
  const int acquiring = WaitForState(14, 2000);
  const double t0 = NowMs();
  const int terminated = api.QMX_Terminate();
  const double took = NowMs() - t0;
  char text[2048];
  const int read = api.QMX_ReadDeviceId(text); /* the port is closed */
  const uint16_t status = LastError();
  Detail(
      "data set %d, acquiring %d; QMX_Terminate = %d in %.0f ms; identification afterwards %d "
      "with 0x%04X",
      started, acquiring, terminated, took, read, status);
  return started == 1 && acquiring && terminated == 1 && read == 0 && status == 0x80FE;
}

/* Resolving again is essential: the old pointers in api belong to the earlier load, and the DLL
   may now be at another address. */
static int Reload(void) {
  lib = LoadLibraryA("QMXLIB.dll");
  return lib != NULL && StepResolve();
}

/* After QMX_Terminate the worker is gone: FreeLibrary unloads, and the next
 * LoadLibrary starts from scratch. */
static int StepReload(void) {
  const BOOL freed = FreeLibrary(lib);
  /* GetModuleHandle takes no reference, so asking does not itself keep the DLL loaded. */
  const int unloaded = GetModuleHandleA("QMXLIB.dll") == NULL;
  const int resolved = Reload();
  int opened = 0, delayed = 0;
  if (resolved) {
    /* The settings made by StepSettings went with the unloaded DLL, so the folder has to be given
       again. */
    api.QMX_SetIniVar("Temp Directory", workDir);
    opened = api.QMX_Open("COM5:115200");
    static Trace trace;
    delayed = api.QMX_Delay(300) == 1 && FollowJob(&trace, 5000).state == 1;
  }
  Detail(
      "FreeLibrary %d, unloaded %d; LoadLibrary and resolve %d; open %d, a delay job on the "
      "new worker %d",
      freed, unloaded, resolved, opened, delayed);
  return freed && unloaded && resolved && opened == 1 && delayed;
}

/* Unloaded while a job runs, without QMX_Terminate: the worker's own
 * reference keeps the code in place, the job runs on, and the library goes
 * once the worker has left after QMX_Terminate. */
static int StepUnloadWithJobRunning(void) {
  /* The delay job of StepReload may still show its end state; the new job should start from idle. */
  WaitForState(0, 3000);
  /* 20 seconds is far longer than the pause and the reload below, so the job must still be in
     state 16 when it is looked at again. */
  const int posted = api.QMX_Delay(20000);
  const int running = WaitForState(16, 2000);
  HMODULE before = lib;
  const BOOL freed = FreeLibrary(lib);
  /* Long enough for the delay to get beyond 0 %: 700 of 20,000 ms are 3.5 %. The check below
     requires progress above 0. */
  Sleep(700);
  const int stillLoaded = GetModuleHandleA("QMXLIB.dll") == before;
  const int resolved = Reload();
  uint16_t state = 0, progress = 0;
  if (resolved) api.QMX_GetTransferStatus(&state, &progress);
  /* Has to come before the last FreeLibrary, because api may not be called once this program has
     given up its reference. */
  const int terminated = resolved && api.QMX_Terminate() == 1;
  /* Drops the reference that Reload took. The DLL may stay a little longer until the worker has
     left, hence the polling below for up to 3 seconds. */
  FreeLibrary(lib);
  int gone = 0;
  const double end = NowMs() + 3000;
  while (!gone && NowMs() < end) {
    gone = GetModuleHandleA("QMXLIB.dll") == NULL;
    Sleep(20);
  }
  Detail(
      "delay posted %d, running %d; FreeLibrary %d, still loaded %d, loaded again at the same "
      "address %d, job state %u at %u %%; terminated %d, unloaded at the end %d",
      posted, running, freed, stillLoaded, lib == before, state, progress, terminated, gone);
  return posted == 1 && running && freed && stillLoaded && lib == before && state == 16 &&
         progress > 0 && terminated && gone;
}

/* ---- the table ------------------------------------------------------------------------------ */
typedef struct {
  const char* name;
  /* Returns nonzero for a pass and leaves its findings in detail. */
  int (*run)(void);
  int required; /* the steps after it make no sense without it */
} Step;

/* The order is part of the test. StepLogRotation looks at the file made by StepSettings,
   StepRecording and StepExport need the data of StepDataSet, and StepFirmwareAbort compares with
   what StepFirmware left. Moving a row can break later ones. */
static const Step kSteps[] = {
    {"load the DLL by name", StepLoad, 1},
    {"every export by ordinal and by name", StepResolve, 1},
    {"settings with Windows folders", StepSettings, 1},
    {"a COM port without a line is refused", StepMissingPort, 0},
    {"open COM5", StepOpen, 1},
    {"identification", StepIdentification, 0},
    {"clock", StepClock, 0},
    {"read and write", StepReadWrite, 0},
    {"delay job with progress", StepDelay, 0},
    {"bulk read", StepBulkRead, 0},
    {"bulk write", StepBulkWrite, 0},
    {"device function", StepFunction, 0},
    {"supervision", StepSupervision, 0},
    {"data set, cadence", StepDataSet, 0},
    {"recording read back", StepRecording, 0},
    {"track export (CR LF)", StepExport, 0},
    {"firmware download", StepFirmware, 0},
    {"firmware download aborted", StepFirmwareAbort, 0},
    {"log file rotation (CR LF)", StepLogRotation, 0},
    {"AutoScan", StepAutoScan, 0},
    {"COM12", StepCom12, 0},
    {"baud rate and a silent port's time-out", StepBaudAndSilentPort, 0},
    {"idle processor time over 10 s", StepIdleCpu, 0},
    {"QMX_Terminate with a data set running", StepTerminateDuringDataSet, 0},
    {"FreeLibrary, then LoadLibrary again", StepReload, 1},
    {"FreeLibrary with a job running", StepUnloadWithJobRunning, 0},
};

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: qmx_wintour.exe WORKDIR SAVEDIR\n");
    /* 2 marks wrong usage, as distinct from 1 for a tour with failed steps. */
    return 2;
  }
  snprintf(workDir, sizeof workDir, "%s", argv[1]);
  snprintf(saveDir, sizeof saveDir, "%s", argv[2]);
  /* Without buffering, the lines printed so far survive if a step crashes or hangs, and the last
     one tells how far the tour got. */
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("QMXLIB tour, %d-bit\n", (int)(sizeof(void*) * 8));
  const int total = (int)(sizeof kSteps / sizeof kSteps[0]);
  int passed = 0, failed = 0;
  for (int i = 0; i < total; ++i) {
    detail[0] = '\0';
    const double t0 = NowMs();
    const int ok = kSteps[i].run();
    printf("[%2d/%d] %-4s %s (%.0f ms): %s\n", i + 1, total, ok ? "ok" : "FAIL", kSteps[i].name,
           NowMs() - t0, detail);
    if (ok) {
      ++passed;
    } else {
      ++failed;
      if (kSteps[i].required) {
        printf("the remaining %d steps need this one: not run\n", total - i - 1);
        /* Steps that were not run count as failed, so the two numbers add up to the total: if the
           fifth of 26 steps fails after four passes, 1 + 21 are failed and 4 passed. */
        failed += total - i - 1;
        break;
      }
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
