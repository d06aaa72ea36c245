// The pure conversions hosts use for value texts: ConvertToDouble and
// FormatDouble. They do not use the settings and apply no defaults.
#include <cstring>
#include <string>

#include "api/report.h"
#include "qmxlib.h"
#include "vars/values.h"

using namespace qmx;

extern "C" double QMX_CALL ConvertToDouble(const char* text) {
  BeginExportWithoutDefaults();
  return ConvertTextToDouble(text);  // a null text reads as ""
}

extern "C" int32_t QMX_CALL FormatDouble(char* text, double value, int32_t precision) {
  BeginExportWithoutDefaults();
  if (!text) return RefuseNullPointer("FormatDouble");
  const std::string formatted = FormatDoubleText(value, static_cast<std::uint16_t>(precision));
  std::memcpy(text, formatted.c_str(), formatted.size() + 1);
  return static_cast<int32_t>(formatted.size());
}
