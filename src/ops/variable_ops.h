// Single reads and writes of device variables, and the posting of the bulk
// jobs: what QMX_ReadValue, QMX_WriteValue, QMX_ReadValues and
// QMX_WriteValues do once their arguments are checked.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace qmx {

// With a port open one 0x4101 exchange (the value text into text, at most
// 512 bytes, and its type); without one the table's value as QMX_GetVarValue
// gives it.
Outcome ReadValueNow(std::uint16_t id, std::uint16_t* type, char* text);
// With a port open one 0x4201 exchange (a Function posts its start instead);
// without one the table alone, as QMX_SetVarValue stores it. Inside a
// periodic poll of the worker the write waits for the gap after the poll's
// current batch; value 2 when none came within 2 x "Max Response Timeout".
Outcome WriteValueNow(std::uint16_t id, std::uint16_t type, const char* text);
// Posts the bulk read of the whole table (0x4104 probed first when the table
// is not empty); value 0 while another job runs or after QMX_Terminate, the
// reason in the error text.
Outcome PostBulkRead();
// Posts the bulk write of "id;type;value|..." items; 0 for a list of 8192
// characters or more, while another job runs or after QMX_Terminate.
std::int32_t PostBulkWrite(const char* text);

}  // namespace qmx
