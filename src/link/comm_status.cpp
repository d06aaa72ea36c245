// QMX_GetCommStatus: the link's state and the activity of the line, as a
// host's status lamps show them.
#include "link/comm_status.h"

#include "core/settings.h"
#include "core/state.h"
#include "link/serial_driver.h"

namespace qmx {
namespace {

// Counts an activity indicator down by one unless the driver has just set it
// again; true when this call brought it to 0.
bool CountDownActivity(std::atomic<std::uint32_t>& ticks) {
  std::uint32_t value = ticks.load();
  while (value != 0) {
    if (ticks.compare_exchange_weak(value, value - 1)) return value == 1;
  }
  return false;
}

}  // namespace

std::int32_t GetCommStatus(std::uint16_t* link, std::uint16_t* transmit, std::uint16_t* receive) {
  LibraryState& library = Library();
  ActivityIndicators& activity = Activity();
  const bool unsupervised = Settings().pollPeriod.load() == 0 || library.currentPort.load() == 0;
  if (link) *link = unsupervised ? 2 : library.linkUp.load();
  if (transmit) *transmit = activity.tx.load() != 0 ? 1 : 0;
  if (receive) *receive = static_cast<std::uint16_t>(activity.rxResult.load());
  CountDownActivity(activity.tx);
  if (CountDownActivity(activity.rx)) {
    // A frame traced just now keeps its result.
    if (activity.rx.load() == 0) activity.rxResult.store(0);
  }
  return 1;
}

}  // namespace qmx
