// Placeholder until the connection lifecycle lands.
#include "core/state.h"

namespace qmx {

void EnsureStarted() {}

}  // namespace qmx
