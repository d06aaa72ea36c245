#include "worker/job.h"

namespace qmx {

JobRecord& Job() {
  static JobRecord job;
  return job;
}

}  // namespace qmx
