// libFuzzer target: the match of an answer to its request (address,
// checksum, exception) with arbitrary requests and answers.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/crc16.h"
#include "fuzz_common.h"
#include "link/frames.h"
#include "link/transact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  auto request = std::make_unique<std::uint8_t[]>(split ? split : 1);
  const std::size_t answerSize = size - 1 - split;
  auto answer = std::make_unique<std::uint8_t[]>(answerSize ? answerSize : 1);
  if (split) std::memcpy(request.get(), data + 1, split);
  if (answerSize) std::memcpy(answer.get(), data + 1 + split, answerSize);
  const std::uint16_t status =
      qmx::AnswerStatus({request.get(), split}, {answer.get(), answerSize});
  const bool known = status == qmx::kStatusOk || status == qmx::kStatusNoAnswer ||
                     (status >= qmx::kStatusException && status < qmx::kStatusException + 0xFF);
  if (!known) std::abort();
  // An accepted answer carries the request's address and a valid checksum.
  if (status == qmx::kStatusOk && (answerSize < 5 || answer[0] != request[0] ||
                                   qmx::Crc16Modbus(answer.get(), answerSize) != 0)) {
    std::abort();
  }
  return 0;
}
