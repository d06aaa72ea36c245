// Placeholders for the job states whose subsystems have not landed yet.
// Each subsystem removes its functions here when it defines them.
#include "worker/job_steps.h"

namespace qmx {

void TickBulkJob(std::uint16_t) {}
void TickDataSet() {}
void TickSupervision() {}
void EmptyDataSetRing() {}

}  // namespace qmx
