// The controller model's file reception: direct files, the tunnel to the unit
// behind the controller, and the saving of received files.
#pragma once

#include <cstdint>

#include "sim_model.h"

namespace qmxsim {

// 0x4804: open, drop or poll a direct file reception.
Reply FileControl(ControllerState& state, const Bytes& request);
// 0x4802: one block of the open direct file.
Reply FileWriteBlock(ControllerState& state, const Bytes& request);
// 0x6E: a frame for the unit behind the tunnel (register write, file open,
// block, close).
Reply Tunnel(ControllerState& state, const Bytes& request, std::int64_t nowMs);
// Ends both receptions (a reboot); what came so far is kept as incomplete files.
void DropFileReceptions(ControllerState& state);

}  // namespace qmxsim
