// The twenty named settings, set by the host with QMX_SetIniVar and read
// directly by every subsystem.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmx {

// Text capacities include the terminating NUL.
inline constexpr std::size_t kSerialPortCapacity = 40;
inline constexpr std::size_t kLanguageCapacity = 30;
inline constexpr std::size_t kProtocolTypeCapacity = 20;
inline constexpr std::size_t kDirectoryCapacity = 120;

// Numeric fields are atomics: the host writes them while the worker reads.
// Text fields are written under a lock of the settings; code that may run
// while the host sets them reads them through the copies below.
struct SettingsRecord {
  std::atomic<std::uint16_t> timerResolution{0};
  char serialPort[kSerialPortCapacity] = {};
  std::atomic<std::uint16_t> deviceId{0};
  std::atomic<std::uint16_t> deviceAddr{0};
  std::atomic<std::uint16_t> maxResponseTimeout{0};
  std::atomic<std::uint16_t> longResponseTimeout{0};
  std::atomic<std::uint32_t> functionTimeout{0};
  std::atomic<std::uint16_t> bootDelay{0};
  std::atomic<std::uint16_t> fileDelay{0};
  std::atomic<std::uint16_t> pollPeriod{0};
  std::atomic<std::uint16_t> enableLog{0};
  std::atomic<std::uint16_t> saveReadVars{0};
  std::atomic<std::uint16_t> matchAnswers{0};   // answers must repeat the request's ids
  std::atomic<std::uint16_t> localEcho{0};      // the line hands every request back first
  std::atomic<std::uint16_t> interFrameGap{0};  // us of silence before a request; 0: t3.5
  char language[kLanguageCapacity] = {};
  char protocolType[kProtocolTypeCapacity] = {};
  std::atomic<std::uint16_t> protocolId{0};
  char tempDirectory[kDirectoryCapacity] = {};
  char logDirectory[kDirectoryCapacity] = {};
  std::atomic<std::uint16_t> defaultsMarker{0};
};

inline constexpr std::uint16_t kDefaultsApplied = 0xDEAD;

// The process-wide settings. Before ApplyDefaults every field is 0 or empty,
// so in particular "Enable Log" is 0 and nothing is logged.
SettingsRecord& Settings();

// Applies the default of every setting once per process.
void ApplyDefaults();
// Sets one setting by name (ASCII case ignored). Refused (the old value kept,
// the reason in the error text): a numeric value that is not a whole decimal
// number or does not fit its field, a directory longer than its field; an
// unknown name. Other texts longer than their field are cut to it. "Protocol
// Type" naming a known protocol sets "Protocol ID" too.
enum class SettingChange { kSet, kNoSuchSetting, kValueRefused };
SettingChange ChangeSetting(const char* name, const char* value);
// The same as 1 (set) or 0 (refused); QMX_SetIniVar's SetSettingLogged
// (core/log.h) also logs a refused value.
int SetSetting(const char* name, const char* value);

// Copies of the text settings, safe against a host setting them meanwhile.
std::string TempDirectory();
std::string LogDirectory();
std::string SerialPortText();
void SetSerialPortText(const char* text);

}  // namespace qmx
