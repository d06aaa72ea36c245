// Reads and texts of the controller that the commands, the live feeds and
// the front ends share: the identification, one variable, an alarm list,
// a refused download's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/common.h"

namespace qmxcli {

struct IdentObject {
  unsigned id = 0;
  std::string value;
};
std::vector<IdentObject> ParseIdentification(const std::string& text);
// Each object exactly (QMX_ReadDeviceObjects): values holding "|" or ";" come
// through whole. Throws Failure when the controller gives none.
std::vector<IdentObject> ReadDeviceObjects();
const char* IdentObjectName(unsigned id);

// A value's text from the library: a Binary value of 255 bytes is 510
// digits; a Float64 in fixed point up to 316.
inline constexpr std::size_t kValueCapacity = 1024;
// The identification text of QMX_ReadDeviceId.
inline constexpr std::size_t kIdentCapacity = 16384;

struct ValueRead {
  std::uint16_t id = 0;
  int type = 0;
  std::string value;
};
// One variable from the device; throws Failure naming the status.
ValueRead ReadOne(std::uint16_t id);
// The variable table as the library holds it (type 0 and no text for an id
// it does not hold).
ValueRead TableValue(std::uint16_t id);
Json ValueJson(const ValueRead& value);
std::string ValueLine(const ValueRead& value);

// Why the firmware download of path was refused, from QMX_GetErrorText
// ("selection", "fw.s19 line 12: checksum mismatch").
std::string RefusalReason(const std::string& path);

// Alarm list texts split into their fields.
Json ParseAlarmList(const std::string& text);

}  // namespace qmxcli
