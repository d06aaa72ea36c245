/*
 * Holds the single process-wide connection state, constructed on first call.
 */
#include "core/state.h"

namespace qmx {

LibraryState& Library() {
  static LibraryState state;
  return state;
}

}  // namespace qmx
