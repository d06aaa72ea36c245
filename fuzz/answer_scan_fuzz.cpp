// libFuzzer target: arbitrary bytes as the answer collected so far, against
// a request built from the input, through the driver's answer scan.
//
// Input: byte 0 selects the request code, bytes 1-2 its parameter, byte 3
// the count of list ids, the flags silent and matchIds in byte 4; the rest
// is what came over the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/crc16.h"
#include "link/frames.h"

namespace {

constexpr std::uint16_t kCodes[] = {0x2B0E, 0x4101, 0x4104, 0x4201, 0x4401, 0x4802, 0x4804, 0x6406,
                                    0x6407, 0x640B, 0x6503, 0x6504, 0xFF01, 0xFF02, 0xFF03, 0xFF04};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint16_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const auto param = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  const std::uint8_t* bytes = data + 5;
  const std::size_t length = size - 5 < 256 ? size - 5 : 256;
  std::uint8_t payload[256] = {};
  std::uint16_t count = static_cast<std::uint16_t>(2 * (data[3] % 60));
  if (code == 0x4201) {
    payload[0] = data[3] % 20;  // a ValueRecord
    count = 6;
  }
  qmx::FrameContext context;
  context.remoteName = "f";
  qmx::RequestFrame request;
  if (qmx::BuildRequest(context, code, param, count, payload, request) != qmx::BuildResult::kOk) {
    return 0;
  }
  const qmx::AnswerScanResult result =
      qmx::ScanAnswer(request.view(), {bytes, length}, data[4] & 1, data[4] & 2);
  // A frame the scan ends or drops lies within the bytes and carries a valid checksum.
  if (result.scan == qmx::AnswerScan::kTake || result.scan == qmx::AnswerScan::kDiscard) {
    if (result.length < 5 || result.length > length) std::abort();
    if (qmx::Crc16Modbus(bytes, result.length) != 0) std::abort();
  }
  return 0;
}
