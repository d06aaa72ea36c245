/*
 * Keeps the process-wide settings record and a table that ties each setting's name to its field,
 * type and default. Defaults and host changes both pass through Convert, so a default is parsed
 * and checked just like a host's value. Numbers are atomics and need no lock; texts are char
 * arrays that are written under one mutex and handed out as copies. ChangeSetting applies the
 * defaults before it stores anything, because defaults applied later would overwrite the host's
 * value.
 */
#include "core/settings.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/error_text.h"
#include "core/text_helpers.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

SettingsRecord g_settings;

// How a setting is held: a 16-bit number (most), a 32-bit one (a time-out
// longer than 65535 ms: "Function Timeout"), or a text.
enum class Kind : std::uint8_t { UInt16, UInt32, Text };

// One row of the table. Exactly one of word16, word32 and text is set, matching kind; capacity
// counts for texts only and is 0 for numbers. Texts are reached through a function because a
// member pointer to an array carries the array's length in its type.
struct SettingDescriptor {
  const char* name;
  Kind kind;
  const char* defaultText;
  std::atomic<std::uint16_t> SettingsRecord::*word16;
  std::atomic<std::uint32_t> SettingsRecord::*word32;
  char* (*text)(SettingsRecord&);
  std::size_t capacity;
};

// A default of nullptr is the system's directory for the library's files.
constexpr const char* kSystemDirectory = nullptr;

// Descriptor order is the order in which defaults are applied and names searched.
const SettingDescriptor kDescriptors[] = {
    {"Timer Resolution", Kind::UInt16, "100", &SettingsRecord::timerResolution, nullptr, nullptr,
     0},
    {"Serial Port", Kind::Text, "COM1:115200,E,8,1@0xF7", nullptr, nullptr,
     [](SettingsRecord& r) { return r.serialPort; }, kSerialPortCapacity},
    {"Device Id", Kind::UInt16, "0", &SettingsRecord::deviceId, nullptr, nullptr, 0},
    {"Device Addr", Kind::UInt16, "247", &SettingsRecord::deviceAddr, nullptr, nullptr, 0},
    {"Max Response Timeout", Kind::UInt16, "200", &SettingsRecord::maxResponseTimeout, nullptr,
     nullptr, 0},
    {"Long Response Timeout", Kind::UInt16, "2000", &SettingsRecord::longResponseTimeout, nullptr,
     nullptr, 0},
    {"Boot Delay", Kind::UInt16, "5000", &SettingsRecord::bootDelay, nullptr, nullptr, 0},
    {"File Delay", Kind::UInt16, "10000", &SettingsRecord::fileDelay, nullptr, nullptr, 0},
    {"Temp Directory", Kind::Text, kSystemDirectory, nullptr, nullptr,
     [](SettingsRecord& r) { return r.tempDirectory; }, kDirectoryCapacity},
    {"Language", Kind::Text, "DE", nullptr, nullptr, [](SettingsRecord& r) { return r.language; },
     kLanguageCapacity},
    {"Protocol Type", Kind::Text, "Tavor/Q", nullptr, nullptr,
     [](SettingsRecord& r) { return r.protocolType; }, kProtocolTypeCapacity},
    {"Protocol ID", Kind::UInt16, "0", &SettingsRecord::protocolId, nullptr, nullptr, 0},
    {"Poll Period", Kind::UInt16, "3000", &SettingsRecord::pollPeriod, nullptr, nullptr, 0},
    {"Save Read Vars", Kind::UInt16, "1", &SettingsRecord::saveReadVars, nullptr, nullptr, 0},
    {"Log Directory", Kind::Text, kSystemDirectory, nullptr, nullptr,
     [](SettingsRecord& r) { return r.logDirectory; }, kDirectoryCapacity},
    {"Function Timeout", Kind::UInt32, "300000", nullptr, &SettingsRecord::functionTimeout, nullptr,
     0},
    {"Enable Log", Kind::UInt16, "1", &SettingsRecord::enableLog, nullptr, nullptr, 0},
    // 0 for a controller that does not repeat the request's ids in its answers.
    {"Match Answers", Kind::UInt16, "1", &SettingsRecord::matchAnswers, nullptr, nullptr, 0},
    // 1 for a two-wire RS-485 converter without echo suppression.
    {"Local Echo", Kind::UInt16, "0", &SettingsRecord::localEcho, nullptr, nullptr, 0},
    // Microseconds of silence before each request for a slow device; shorter
    // than 3.5 characters (0, the default) means 3.5 characters.
    {"Inter Frame Gap", Kind::UInt16, "0", &SettingsRecord::interFrameGap, nullptr, nullptr, 0},
};
// A row added or removed must change this count too.
static_assert(sizeof kDescriptors / sizeof kDescriptors[0] == 20);

// The index of a name here is the number stored in protocolId, so reordering the entries would
// change the numbers.
const char* const kKnownProtocols[] = {"Tavor/Q"};

// The text fields: written by the host, read by the worker.
platform::Mutex* TextMutex() {
  // Created on first use, which the language makes thread-safe for a local static.
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}

// A whole decimal number (blanks around it allowed) that fits limit.
bool ParseSettingNumber(const char* text, std::uint64_t limit, std::uint64_t* value) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // At least one digit is required, so "" and "+" are refused instead of being read as 0.
  if (*p < '0' || *p > '9') return false;
  std::uint64_t number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + static_cast<std::uint64_t>(*p - '0');
    // Testing after each digit also prevents overflow: limit is at most 0xFFFFFFFF, so ten times
    // that plus 9 still fits 64 bits. With limit 65535, "65536" passes at 6553 and is refused at
    // its last digit.
    if (number > limit) return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  // Anything left over refuses the whole text: "200 ms" is not read as 200.
  if (*p != '\0') return false;
  // "-0" counts as 0; "-5" is refused.
  if (negative && number != 0) return false;
  *value = number;
  return true;
}

// Converts value into the descriptor's field; false (field unchanged) for a
// value the field cannot hold.
bool Convert(const SettingDescriptor& descriptor, const char* value) {
  switch (descriptor.kind) {
    case Kind::UInt16:
    case Kind::UInt32: {
      const std::uint64_t limit = descriptor.kind == Kind::UInt16 ? 0xFFFFu : 0xFFFFFFFFu;
      std::uint64_t number = 0;
      if (!ParseSettingNumber(value, limit, &number)) {
        // The text is kept per thread; SetSettingLogged reads it back for its warning.
        SetErrorText("%s: \"%.40s\" is not a number from 0 to %llu", descriptor.name,
                     value ? value : "(null)", static_cast<unsigned long long>(limit));
        return false;
      }
      if (descriptor.word16) {
        (g_settings.*descriptor.word16).store(static_cast<std::uint16_t>(number));
      } else {
        (g_settings.*descriptor.word32).store(static_cast<std::uint32_t>(number));
      }
      return true;
    }
    case Kind::Text: {
      // A null value empties a text setting, whereas a number setting refuses it. The test below
      // recognises a directory by its capacity alone, so another text row given kDirectoryCapacity
      // would be refused when too long, not cut.
      const char* text = value ? value : "";
      // A cut directory would name another directory; other texts may be cut.
      if (descriptor.capacity == kDirectoryCapacity &&
          strnlen(text, kDirectoryCapacity) >= kDirectoryCapacity) {
        SetErrorText("%s: over %u characters", descriptor.name,
                     static_cast<unsigned>(kDirectoryCapacity - 1));
        return false;
      }
      platform::TimedLock guard(TextMutex(), platform::kWaitForever);
      CopyTextCut(descriptor.text(g_settings), descriptor.capacity, text);
      return true;
    }
  }
  return false;
}

// Returns a copy, so the caller can go on using the text after the lock is released while a host
// thread changes the field.
std::string CopyOfText(const char* field, std::size_t capacity) {
  platform::TimedLock guard(TextMutex(), platform::kWaitForever);
  return std::string(field, strnlen(field, capacity));
}

}  // namespace

// Hands out the live record without locking. The functions below read the text fields under
// TextMutex.
SettingsRecord& Settings() {
  return g_settings;
}

std::string TempDirectory() {
  return CopyOfText(g_settings.tempDirectory, kDirectoryCapacity);
}

std::string LogDirectory() {
  return CopyOfText(g_settings.logDirectory, kDirectoryCapacity);
}

std::string SerialPortText() {
  return CopyOfText(g_settings.serialPort, kSerialPortCapacity);
}

// Bypasses the table and applies no defaults, so a text set before the first ApplyDefaults would
// be overwritten by it.
void SetSerialPortText(const char* text) {
  platform::TimedLock guard(TextMutex(), platform::kWaitForever);
  CopyTextCut(g_settings.serialPort, kSerialPortCapacity, text ? text : "");
}

void ApplyDefaults() {
  // The acquire pairs with the release store at the end: a thread that sees the marker also sees
  // every default.
  if (g_settings.defaultsMarker.load(std::memory_order_acquire) == kDefaultsApplied) return;
  // Any export may be the first call, from any host thread: one applies them.
  static platform::Mutex* applying = platform::MutexCreate();
  platform::TimedLock guard(applying, platform::kWaitForever);
  // Tested again under the lock: a thread that waited here while another applied the defaults must
  // not reset what a host has changed since.
  if (g_settings.defaultsMarker.load() == kDefaultsApplied) return;
  g_settings.timerResolution = 0;
  {
    platform::TimedLock texts(TextMutex(), platform::kWaitForever);
    std::memset(g_settings.serialPort, 0, sizeof g_settings.serialPort);
    g_settings.deviceId = 0;
    g_settings.deviceAddr = 0;
    g_settings.maxResponseTimeout = 0;
    g_settings.longResponseTimeout = 0;
    g_settings.functionTimeout = 0;
    g_settings.bootDelay = 0;
    g_settings.fileDelay = 0;
    g_settings.pollPeriod = 0;
    // While this is 0, LogLine writes nothing. The "Enable Log" row comes after "Log Directory",
    // so the directory is set before logging starts.
    g_settings.enableLog = 0;
    g_settings.saveReadVars = 0;
    g_settings.matchAnswers = 0;
    std::memset(g_settings.language, 0, sizeof g_settings.language);
    std::memset(g_settings.protocolType, 0, sizeof g_settings.protocolType);
    g_settings.protocolId = 0;
    std::memset(g_settings.tempDirectory, 0, sizeof g_settings.tempDirectory);
    std::memset(g_settings.logDirectory, 0, sizeof g_settings.logDirectory);
  }
  // TextMutex is already released here, because Convert takes it for each text row. A system
  // directory too long for its field is refused and leaves that field empty from the clearing
  // above.
  for (const SettingDescriptor& descriptor : kDescriptors)
    Convert(descriptor,
            descriptor.defaultText ? descriptor.defaultText : platform::DefaultFilesDirectory());
  // Stored last: set any earlier, it would let other threads return at the first test and use
  // half-applied settings.
  g_settings.defaultsMarker.store(kDefaultsApplied, std::memory_order_release);
}

SettingChange ChangeSetting(const char* name, const char* value) {
  ApplyDefaults();
  if (!name) return SettingChange::kNoSuchSetting;
  for (const SettingDescriptor& descriptor : kDescriptors) {
    if (EqualsIgnoreCase(name, descriptor.name)) {
      // The field keeps its previous value on a refusal, and Convert has recorded the reason.
      if (!Convert(descriptor, value)) return SettingChange::kValueRefused;
      // A known protocol's name selects its number as well.
      if (std::strcmp(descriptor.name, "Protocol Type") == 0 && value) {
        // A name not in the list is still stored as text but leaves protocolId as it was.
        // "tavor/q" matches index 0 and sets protocolId to 0.
        for (std::size_t index = 0; index < std::size(kKnownProtocols); ++index) {
          if (EqualsIgnoreCase(value, kKnownProtocols[index])) {
            g_settings.protocolId = static_cast<std::uint16_t>(index);
            break;
          }
        }
      }
      return SettingChange::kSet;
    }
  }
  SetErrorText("\"%.60s\": no such setting", name);
  return SettingChange::kNoSuchSetting;
}

int SetSetting(const char* name, const char* value) {
  // Folds an unknown name and a refused value into the same 0; ChangeSetting tells them apart.
  return ChangeSetting(name, value) == SettingChange::kSet ? 1 : 0;
}

}  // namespace qmx
