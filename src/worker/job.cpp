/*
 * Holds the one shared job record, built on first use.
 */
#include "worker/job.h"

namespace qmx {

JobRecord& Job() {
  static JobRecord job;
  return job;
}

bool JobActive() {
  // End states 1 to 3 also count as active.
  return Job().state.load(std::memory_order_acquire) != kJobIdle;
}

}  // namespace qmx
