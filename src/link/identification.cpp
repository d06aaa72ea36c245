#include "link/identification.h"

#include <cstdio>
#include <cstring>

#include "core/error_text.h"
#include "core/settings.h"
#include "core/state.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "platform/platform.h"

namespace qmx {
namespace {

// Answer bytes of Read Device Identification.
constexpr std::size_t kMoreFollowsAt = 5;
constexpr std::size_t kNextObjectAt = 6;
constexpr std::size_t kObjectCountAt = 7;
constexpr std::size_t kFirstObjectAt = 8;
constexpr std::size_t kChecksumLength = 2;
constexpr std::uint8_t kMoreFollows = 0xFF;
constexpr std::uint8_t kNoNextObject = 0xFF;

constexpr unsigned kScanPauseMs = 50;

void AppendText(char* out, std::size_t* used, const char* text, std::size_t length) {
  std::memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
}

}  // namespace

IdentificationPage VisitIdentificationObjects(const AnswerFrame& answer,
                                              const IdentificationObjectVisitor& visit) {
  IdentificationPage page;
  const std::size_t length = answer.length <= answer.bytes.size() ? answer.length : 0;
  // The objects end where the checksum begins.
  if (length < kFirstObjectAt + kChecksumLength) return page;
  const std::size_t end = length - kChecksumLength;
  const std::uint8_t* bytes = answer.bytes.data();
  page.moreFollows = bytes[kMoreFollowsAt] == kMoreFollows;
  page.nextObjectId = bytes[kNextObjectAt];

  std::size_t at = kFirstObjectAt;
  for (unsigned n = 0; n < bytes[kObjectCountAt]; ++n) {
    if (at + 2 > end) break;
    const std::uint8_t id = bytes[at];
    const std::size_t valueLength = bytes[at + 1];
    if (at + 2 + valueLength > end) break;
    visit(id, bytes + at + 2, valueLength);
    at += 2 + valueLength;
    ++page.objects;
  }
  return page;
}

IdentificationPage AppendIdentificationObjects(const AnswerFrame& answer, char* out,
                                               std::size_t* used) {
  return VisitIdentificationObjects(answer, [out, used](std::uint8_t id, const std::uint8_t* bytes,
                                                        std::size_t valueLength) {
    // The value is copied as it is, up to its first NUL, like any text.
    char value[kObjectValueMax + 1] = {};
    std::memcpy(value, bytes, valueLength < kObjectValueMax ? valueLength : kObjectValueMax);
    char head[8];
    const int headLength = std::snprintf(head, sizeof head, "%s0x%02X;", *used == 0 ? "" : "|", id);
    AppendText(out, used, head, static_cast<std::size_t>(headLength));
    AppendText(out, used, value, std::strlen(value));
  });
}

namespace {

// Follows the chain of "more follows" answers; takePage(answer) takes the
// objects of one answer.
template <typename TakePage>
IdentificationResult FollowIdentificationChain(TakePage takePage) {
  IdentificationResult result;
  std::uint8_t objectId = 0;
  const FrameContext context = DeviceFrameContext(HostResponseTimeout());
  for (;;) {
    // One log line per call: only the first request carries the text.
    const TransactResult exchange =
        Transact(context, result.objects == 0 ? "Read Device ID" : nullptr,
                 kReadDeviceIdentification, objectId, 0, nullptr);
    result.last = exchange;
    if (!exchange.ok()) break;
    const IdentificationPage page = takePage(exchange.answer);
    result.objects += page.objects;
    if (!page.moreFollows || page.nextObjectId == kNoNextObject) break;
    // Object ids move forward; a device that names the same or an earlier id
    // again would keep the chain going for ever.
    if (page.nextObjectId <= objectId) break;
    objectId = page.nextObjectId;
  }
  result.lastRequestOk = result.last.ok();
  return result;
}

}  // namespace

IdentificationResult CollectIdentification(char* out) {
  out[0] = '\0';
  std::size_t used = 0;
  return FollowIdentificationChain([out, &used](const AnswerFrame& answer) {
    return AppendIdentificationObjects(answer, out, &used);
  });
}

IdentificationResult CollectIdentificationObjects(std::vector<std::uint8_t>& records) {
  records.clear();
  return FollowIdentificationChain([&records](const AnswerFrame& answer) {
    return VisitIdentificationObjects(
        answer, [&records](std::uint8_t id, const std::uint8_t* value, std::size_t length) {
          records.push_back(id);
          records.push_back(static_cast<std::uint8_t>(length));
          records.insert(records.end(), value, value + length);
        });
  });
}

Outcome ReadIdentification(char* out) {
  const IdentificationResult result = CollectIdentification(out);
  return Outcome::Of(result.lastRequestOk && result.objects > 0 ? 1 : 0, result.last);
}

Outcome ReadIdentificationObjects(std::uint8_t* out, std::size_t capacity, std::int32_t* count) {
  if (count) *count = 0;
  std::vector<std::uint8_t> records;
  const IdentificationResult result = CollectIdentificationObjects(records);
  if (!result.lastRequestOk || result.objects == 0) {
    if (result.lastRequestOk) SetErrorText("the controller named no identification objects");
    return Outcome::Of(0, result.last);
  }
  // Objects are not cut: a record that does not fit whole would be a wrong value.
  if (records.size() > capacity) {
    SetErrorText("QMX_ReadDeviceObjects: the objects need %u bytes, capacity is %u",
                 static_cast<unsigned>(records.size()), static_cast<unsigned>(capacity));
    return Outcome::Of(0, result.last);
  }
  std::memcpy(out, records.data(), records.size());
  if (count) *count = static_cast<std::int32_t>(result.objects);
  return Outcome::Of(static_cast<std::int32_t>(records.size()), result.last);
}

Outcome ScanForController(char* out, std::uint16_t* port, std::uint32_t* baud) {
  if (port) *port = 0;
  if (baud) *baud = 0;
  out[0] = '\0';
  Outcome outcome;
  std::atomic<std::uint16_t>& current = Library().currentPort;
  for (unsigned p = 1; p <= kScanLastPort; ++p) {
    for (const std::uint32_t b : kScanBaudRates) {
      if (current.load() != 0) {
        CloseCurrentPort();
        platform::SleepMs(kScanPauseMs);
      }
      char spec[40];
      std::snprintf(spec, sizeof spec, "COM%u:%u,E,8,1", p, static_cast<unsigned>(b));
      current.store(OpenPort(spec));
      if (current.load() == 0) {
        // A port that does not open at the first rate does not exist or is
        // taken; one that refuses a later rate may still take the next.
        if (b == kScanBaudRates[0]) break;
        continue;
      }
      const IdentificationResult result = CollectIdentification(out);
      outcome = Outcome::Of(0, result.last);
      if (result.lastRequestOk && result.objects > 0) {
        if (port) *port = static_cast<std::uint16_t>(p);
        if (baud) *baud = b;
        outcome.value = 1;
        return outcome;
      }
    }
  }
  CloseCurrentPort();
  // Rather than why the last port tried would not open: the scan's own reason.
  SetErrorText("no controller answered on COM1 to COM%u", kScanLastPort);
  return outcome;
}

}  // namespace qmx
