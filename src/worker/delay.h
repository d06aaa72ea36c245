// The delay job (states 15 and 16): QMX_Delay's wait on the worker, with a
// progress that moves on tick by tick.
#pragma once

#include <atomic>
#include <cstdint>

#include "worker/job.h"

namespace qmx {

// The parameters of a delay: its length.
struct DelayJobParams : JobFamily<kJobDelayStart, kJobDelayWait> {
  std::atomic<std::uint32_t> delayMs{0};
};

DelayJobParams& DelayJob();

// QMX_Delay: a delay job of ms milliseconds replaces whatever runs; false
// after QMX_Terminate.
bool PostDelay(std::int32_t ms);

}  // namespace qmx
