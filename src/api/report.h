// What every export does around its one call into the library: the entry
// (settings' defaults, the calling thread's reason of the previous call
// forgotten), the refusals, and the status and reason stored at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "link/link.h"

namespace qmx {

// The first statement of every export that uses the settings: applies their
// defaults once per process and clears this thread's error text, so that
// QMX_GetErrorText always speaks of the latest call.
void BeginExport();
// The same for the exports that do not use the settings (the pure
// conversions, the link statistics): they apply no defaults.
void BeginExportWithoutDefaults();

// A refusal: sets the reason (printf-style) and returns 0.
std::int32_t Refuse(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The refusal of a null text or buffer ("QMX_EvalExpr: null pointer").
std::int32_t RefuseNullPointer(const char* exportName);

// What QMX_GetLastError reports: stored only by the exports, from the
// outcomes their operations return.
std::atomic<std::uint16_t>& LastStatus();

// Stores the last exchange's status of an operation that exchanged, and for
// a failed exchange its reason in words, unless the operation recorded a more
// precise one. The reason is given when the call failed (value 0), or with
// describeAlways also when the failure did not decide the result (an online
// evaluation reads a failed variable as 0). Returns outcome.value.
std::int32_t Report(const Outcome& outcome, bool describeAlways = false);

// A failed exchange in words: "exception 2, illegal data address", "no
// answer from address 247 after 3 attempts", "COM3: line lost (Input/output
// error)", "line busy: ...", "port not open"; empty for success.
std::string DescribeExchange(const ExchangeOutcome& outcome);

}  // namespace qmx
