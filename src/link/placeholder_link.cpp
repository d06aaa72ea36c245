// Placeholder until the serial link lands: no port ever opens.
#include "link/serial_driver.h"
#include "link/transact.h"

namespace qmx {

// Returns 0, the number that stands for "no port", whatever the text; no error text is set.
std::uint16_t OpenPort(const char*) {
  return 0;
}
// Closing a port that is not open counts as done, hence 1, whereas PurgePort reports 0 for it.
int ClosePort(std::uint16_t) {
  return 1;
}
int PurgePort(std::uint16_t) {
  return 0;
}
std::uint16_t ExchangeFrame(std::uint16_t, const std::uint8_t*, std::uint16_t, std::uint8_t*,
                            std::uint16_t* answerLength, std::uint16_t, std::uint16_t) {
  // The length is cleared so that a caller reading it finds no answer; the answer buffer stays
  // untouched.
  if (answerLength) *answerLength = 0;
  return 0;
}
ActivityIndicators& Activity() {
  static ActivityIndicators indicators;
  return indicators;
}

std::atomic<std::uint16_t>& LastStatus() {
  static std::atomic<std::uint16_t> status{0};
  return status;
}
std::int32_t Transact(const char*, std::uint16_t, std::uint16_t, std::uint16_t, void*,
                      AnswerFrame*) {
  // Set on every call, so the 0 returned reads as a closed port rather than a time-out.
  LastStatus() = kStatusPortClosed;
  return 0;
}
AnswerFrame LastAnswerCopy() {
  return {};
}
// Succeeds at once without locking, so ReleaseTransactionLock has nothing to undo.
bool AcquireTransactionLock(unsigned) {
  return true;
}
void ReleaseTransactionLock() {}

}  // namespace qmx
