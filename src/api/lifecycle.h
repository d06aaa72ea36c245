// The library's start-up and shut-down, which wire every subsystem together.
#pragma once

namespace qmx {

// One-time start-up (again after QMX_Terminate): time offset, settings
// defaults, transaction lock, temporary directory, worker thread. QMX_Open
// and QMX_AutoScan run it before they use the line.
void EnsureStarted();

}  // namespace qmx
