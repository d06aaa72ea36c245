// libFuzzer target: clock texts from the host. An accepted text lies in the
// clock's range and reads back as the same date and time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "link/frames.h"
#include "ops/clock_alarms.h"

// Feeds one text to the parser, the usability test and the conversion, requires all three to
// agree, then formats the value and compares it with the parsed fields. Quiet runs first because
// its UTC zone keeps that comparison exact.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  qmx::ClockFields fields;
  const char* why = nullptr;
  const qmx::ClockTextCheck check = qmx::ParseClockText(text.c_str(), &fields, &why);
  const bool usable = qmx::IsUsableDateText(text.c_str());
  std::uint32_t value = 0;
  const bool converted = qmx::ClockValueFromText(text.c_str(), 1700000000, 0, &value);
  // An input that begins with a NUL byte counts as empty too, since the calls above get only
  // c_str().
  if (text.empty() || std::strlen(text.c_str()) == 0) return 0;  // "now"
  if (usable != (check == qmx::ClockTextCheck::kOk) || converted != usable) std::abort();
  if (check != qmx::ClockTextCheck::kOk) {
    if (why == nullptr) std::abort();
    return 0;
  }
  // The day is held only to 31 here; an accepted 2023-02-30 would come back as another date and
  // fail the comparison below.
  if (fields.year < 1970 || fields.year > 2105 || fields.month < 1 || fields.month > 12 ||
      fields.day < 1 || fields.day > 31 || fields.hour > 23 || fields.minute > 59 ||
      fields.second > 59) {
    std::abort();
  }
  char back[qmx::kClockTextSize];
  qmx::FormatClockText(value, back);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%04u-%02u-%02u %02u:%02u:%02u", fields.year,
                fields.month, fields.day, fields.hour, fields.minute, fields.second);
  if (std::strcmp(back, expected) != 0) std::abort();
  return 0;
}
