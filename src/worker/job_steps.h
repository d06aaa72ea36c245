// The steps of the job states, one function per state family, each in the
// file of the subsystem that owns it. The worker's tick dispatches to them.
#pragma once

#include <cstdint>

#include "records/recording.h"  // CloseRecording, a cleanup hook as the two below

namespace qmx {

void TickFileTransfer(std::uint16_t state);  // states 4..7
void TickBulkJob(std::uint16_t state);       // states 9..13
void TickDataSet();                          // state 14
void TickDelay(std::uint16_t state);         // states 15, 16
void TickSupervision();                      // state 17

// Cleanup hooks of CancelJob, the terminal pass and the end of the worker
// (besides CloseRecording, the recording file's).
void EmptyDataSetRing();   // the ring of acquired data-set records
void CloseTransferFile();  // the local file a file transfer reads, if open

}  // namespace qmx
