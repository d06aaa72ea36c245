// libFuzzer target: data-set answers (0x4104) from the wire: the counter and
// the channels of a record.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_common.h"
#include "worker/data_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the answer's bytes, so that a read past it is caught.
  auto answer = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(answer.get(), data, size);
  std::uint64_t counter = 0;
  qmx::CounterFromAnswer({answer.get(), size}, &counter);
  float record[qmx::kDataSetMaxChannels + 1];
  for (float& value : record) value = 12345.0f;
  qmx::ChannelsFromAnswer({answer.get(), size}, record);
  if (record[qmx::kDataSetMaxChannels] != 12345.0f) std::abort();  // one past the record
  return 0;
}
