// libFuzzer target: arbitrary bytes as an S-record file, through the line
// decoder and the image conversion. Checks that the image never grows beyond
// what the converted records can account for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/srecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmx::SRecord record;
  qmx::DecodeSRecordLine(reinterpret_cast<const char*>(data), size, record);
  if (record.length > qmx::kSRecordDataCapacity) std::abort();

  if (size == 0) return 0;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  char* image = nullptr;
  std::size_t imageSize = 0;
  std::FILE* out = open_memstream(&image, &imageSize);
  if (!in || !out) std::abort();
  bool writeFailed = false;
  qmx::SRecordDamage damage;
  const std::uint32_t records = qmx::ConvertSRecordStream(in, out, &writeFailed, &damage);
  std::fclose(in);
  std::fclose(out);
  // Each record adds at most a gap below 64 KiB and its data.
  const std::uint64_t limit = std::uint64_t{records} * (qmx::kSRecordGapLimit - 1 + 128);
  // A damaged file converts to nothing usable, whatever was written before.
  if (damage.line != 0 && records != 0) std::abort();
  if (writeFailed ||
      (damage.line == 0 && (imageSize > limit || (records == 0 && imageSize != 0)))) {
    std::abort();
  }
  std::free(image);
  return 0;
}
