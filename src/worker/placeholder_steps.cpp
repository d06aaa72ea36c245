// Placeholders for the job states whose subsystems have not landed yet.
// Each subsystem removes its functions here when it defines them.
#include "worker/job_steps.h"
#include "worker/worker.h"

namespace qmx {

// A state without its steps yet does nothing, and must not spin doing it.
void TickDataSet() {
  YieldTick();
}
void TickSupervision() {
  YieldTick();
}
void EmptyDataSetRing() {}

}  // namespace qmx
