// Placeholders for the job states whose subsystems have not landed yet.
// Each subsystem removes its functions here when it defines them.
#include "worker/job_steps.h"
#include "worker/worker.h"

namespace qmx {

// A state without its steps yet does nothing, and must not spin doing it.
void TickFileTransfer(std::uint16_t) {
  YieldTick();
}
void TickBulkJob(std::uint16_t) {
  YieldTick();
}
void TickDataSet() {
  YieldTick();
}
void TickSupervision() {
  YieldTick();
}
void EmptyDataSetRing() {}
void CloseTransferFile() {}

}  // namespace qmx
