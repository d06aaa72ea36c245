// Device identification (Modbus Read Device Identification, stream access)
// and the search for the controller over COM ports and baud rates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "link/transact.h"

namespace qmx {

// Longest object value kept; longer values are cut.
inline constexpr std::size_t kObjectValueMax = 63;

// Baud rates tried by the scan, in order, and the highest COM number tried.
inline constexpr std::uint32_t kScanBaudRates[] = {115200, 57600, 38400, 19200, 9600};
inline constexpr unsigned kScanLastPort = 32;

// What one answer to request 0x2B0E says beyond its objects.
struct IdentificationPage {
  std::uint32_t objects = 0;  // objects appended from this answer
  bool moreFollows = false;   // byte 5 is 0xFF
  std::uint8_t nextObjectId = 0xFF;
};

// Calls visit(id, value, length) for each object of one answer, in order.
// Objects that run past the end of the answer are not taken.
using IdentificationObjectVisitor =
    std::function<void(std::uint8_t id, const std::uint8_t* value, std::size_t length)>;
IdentificationPage VisitIdentificationObjects(const AnswerFrame& answer,
                                              const IdentificationObjectVisitor& visit);

// Appends the objects of one answer to out at *used, "0x%02X;value" each,
// "|" before all but the very first entry of the text (*used == 0). Objects
// that run past the end of the answer are not taken.
IdentificationPage AppendIdentificationObjects(const AnswerFrame& answer, char* out,
                                               std::size_t* used);

struct IdentificationResult {
  std::uint32_t objects = 0;
  bool lastRequestOk = false;  // the last request succeeded
  ExchangeOutcome last;        // how the last request ended
};

// Reads every identification object over the chain of "more follows"
// answers into out.
IdentificationResult CollectIdentification(char* out);

// The same chain, each object kept exactly and whole (no cut at
// kObjectValueMax, "|", ";" and NUL bytes as they are): records of one byte
// id, one byte length and the value bytes.
IdentificationResult CollectIdentificationObjects(std::vector<std::uint8_t>& records);

// QMX_ReadDeviceId: the objects into out; value 1 when the last request
// succeeded and named at least one object.
Outcome ReadIdentification(char* out);

// QMX_ReadDeviceObjects: the records of CollectIdentificationObjects into
// out when they fit whole into capacity; value the bytes written, 0 when the
// last request failed, named no object or the records do not fit (nothing
// written then). count (may be null) receives the number of objects.
Outcome ReadIdentificationObjects(std::uint8_t* out, std::size_t capacity, std::int32_t* count);

// QMX_AutoScan: tries COM1..COM32 at each rate of kScanBaudRates (a port
// that does not open at the first rate is left at once) until the controller
// identifies itself; leaves that port open (its number and rate in port and
// baud, either may be null) and the objects in out. Value 0 and no port open
// when none answered. The library must have been started.
Outcome ScanForController(char* out, std::uint16_t* port, std::uint32_t* baud);

}  // namespace qmx
