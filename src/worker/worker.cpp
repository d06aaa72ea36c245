// Placeholder until the worker lands: start-up starts no thread.
#include "worker/worker.h"

namespace qmx {

bool StartWorker() {
  return false;
}
void JoinWorker() {}
void CancelJob() {}
int WaitTicks(std::uint32_t) {
  return 1;
}

}  // namespace qmx
