#include "firmware/srecord.h"

#include <cstring>

#include "core/bytes.h"
#include "platform/platform.h"

namespace qmx {

namespace {

// Address length of each accepted record type; 0 marks a type that is refused.
constexpr std::uint8_t kAddressLength[10] = {2, 2, 3, 4, 0, 2, 0, 4, 3, 2};

bool IsDataRecord(std::uint8_t type) {
  return type >= 1 && type <= 3;
}

bool WriteFill(std::FILE* out, std::uint32_t count) {
  std::uint8_t fill[kSRecordDataCapacity];
  std::memset(fill, 0xFF, sizeof fill);
  while (count > 0) {
    std::uint32_t piece = count < sizeof fill ? count : sizeof fill;
    if (std::fwrite(fill, 1, piece, out) != piece) return false;
    count -= piece;
  }
  return true;
}

enum class LineRead { kRecord, kBlank, kDamaged, kEnd };

// Reads one line of in into line (CR dropped, the LF not kept), at most
// kSRecordLineLimit + 1 characters; tooLong tells that more were there.
// False at the end of the file.
bool ReadRawLine(std::FILE* in, char (&line)[kSRecordLineLimit + 1], std::size_t* length,
                 bool* tooLong) {
  bool any = false;
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\r') continue;
    if (*length < sizeof line) {
      line[(*length)++] = static_cast<char>(c);
    } else {
      *tooLong = true;
    }
  }
  return any;
}

// Reads one line of in; a record, a blank line, a damaged line (problem set)
// or the end of the file.
LineRead ReadLine(std::FILE* in, SRecord& record, const char** problem) {
  record = SRecord{};
  if (!in) return LineRead::kEnd;
  char line[kSRecordLineLimit + 1];
  std::size_t length = 0;
  bool tooLong = false;
  const bool any = ReadRawLine(in, line, &length, &tooLong);
  if (!any) return LineRead::kEnd;
  std::size_t text = length;
  while (text > 0 && (line[text - 1] == ' ' || line[text - 1] == '\t')) --text;
  if (!tooLong && text == 0) return LineRead::kBlank;
  if (tooLong || text > kSRecordLineLimit) {
    *problem = "line too long";
    return LineRead::kDamaged;
  }
  return DecodeSRecordLine(line, length, record, problem) ? LineRead::kRecord : LineRead::kDamaged;
}

// The image goes to sink(bytes, count): bytes null asks for count fill bytes.
// The check of a file hands a sink that keeps nothing, so it reads the file
// by exactly the rules of the conversion.
template <typename NextLine, typename Sink>
std::uint32_t Convert(NextLine next, Sink sink, bool* writeFailed, SRecordDamage* damage) {
  if (writeFailed) *writeFailed = false;
  if (damage) *damage = SRecordDamage{};
  SRecord record;
  bool haveExpected = false;
  std::uint64_t expected = 0;  // 64 bits: the end of an S3 record may pass 0xFFFFFFFF
  std::uint32_t count = 0;
  std::size_t lineNumber = 0;
  for (;;) {
    const char* problem = "";
    const LineRead read = next(record, &problem);
    if (read == LineRead::kEnd) break;
    ++lineNumber;
    if (read == LineRead::kBlank) continue;
    if (read == LineRead::kDamaged) {
      if (damage) *damage = {lineNumber, problem};
      return 0;
    }
    if (!IsDataRecord(record.type)) continue;
    if (!haveExpected) {
      expected = record.address;
      haveExpected = true;
    }
    // A record below the end of the previous one, or far above it, would
    // give an image that no longer matches the target's memory: the file is
    // refused as a whole rather than sent in part.
    if (record.address < expected) {
      if (damage) *damage = {lineNumber, "address below the end of the previous record"};
      return 0;
    }
    std::uint64_t gap = record.address - expected;
    if (gap >= kSRecordGapLimit) {
      if (damage) *damage = {lineNumber, "address 64 KiB or more above the previous record"};
      return 0;
    }
    if (!sink(nullptr, static_cast<std::uint32_t>(gap)) || !sink(record.data, record.length)) {
      if (writeFailed) *writeFailed = true;
      break;
    }
    ++count;
    expected = static_cast<std::uint64_t>(record.address) + record.length;
  }
  return count;
}

}  // namespace

int DecodeSRecordLine(const char* line, std::size_t length, SRecord& record, const char** problem) {
  record = SRecord{};
  const char* ignored = "";
  const char*& why = problem ? *problem : ignored;
  if (!line) {
    why = "no line";
    return 0;
  }
  std::size_t end = 0;
  while (end < length && line[end] != '\r' && line[end] != '\n' && line[end] != '\0') ++end;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end > kSRecordLineLimit) {
    why = "line too long";
    return 0;
  }
  if (end < 2 || line[0] != 'S') {
    why = "not an S-record line";
    return 0;
  }
  if (line[1] < '0' || line[1] > '9') {
    why = "unknown record type";
    return 0;
  }
  std::uint8_t type = static_cast<std::uint8_t>(line[1] - '0');
  std::uint8_t addressLength = kAddressLength[type];
  if (addressLength == 0) {
    why = type == 4 ? "S4 record" : "S6 record";
    return 0;
  }

  std::size_t digits = end - 2;
  if (digits % 2 != 0) {
    why = "odd number of hex digits";
    return 0;
  }
  if (digits / 2 > kSRecordDataCapacity) {
    why = "record too long";
    return 0;
  }
  std::uint8_t bytes[kSRecordDataCapacity];
  std::size_t byteCount = digits / 2;
  for (std::size_t i = 0; i < byteCount; ++i) {
    int high = HexDigitValue(line[2 + 2 * i]);
    int low = HexDigitValue(line[3 + 2 * i]);
    if (high < 0 || low < 0) {
      why = "not a hex digit";
      return 0;
    }
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (byteCount == 0) {
    why = "no byte count";
    return 0;
  }
  // The byte count covers address, data and checksum, and must match the line.
  std::size_t n = bytes[0];
  if (n < addressLength + 1u || byteCount != n + 1) {
    why = "byte count does not match the line";
    return 0;
  }
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  if (static_cast<std::uint8_t>(~sum) != bytes[n]) {
    why = "checksum mismatch";
    return 0;
  }

  record.type = type;
  for (std::size_t i = 0; i < addressLength; ++i)
    record.address = (record.address << 8) | bytes[1 + i];
  record.length = static_cast<std::uint16_t>(n - addressLength - 1);
  std::memcpy(record.data, bytes + 1 + addressLength, record.length);
  return 1;
}

int ReadSRecordFrom(std::FILE* in, SRecord& record) {
  record = SRecord{};
  if (!in) return 0;
  char line[kSRecordLineLimit + 1];
  std::size_t length = 0;
  bool tooLong = false;
  const bool any = ReadRawLine(in, line, &length, &tooLong);
  if (!any || tooLong || length > kSRecordLineLimit) return 0;
  return DecodeSRecordLine(line, length, record);
}

std::uint32_t ConvertSRecordStream(std::FILE* in, std::FILE* out, bool* writeFailed,
                                   SRecordDamage* damage) {
  return Convert(
      [in](SRecord& record, const char** problem) { return ReadLine(in, record, problem); },
      [out](const std::uint8_t* bytes, std::size_t count) {
        if (!bytes) return WriteFill(out, static_cast<std::uint32_t>(count));
        return std::fwrite(bytes, 1, count, out) == count;
      },
      writeFailed, damage);
}

SRecordFileCheck CheckSRecordFile(const char* path) {
  SRecordFileCheck result;
  std::FILE* input = path && *path ? std::fopen(path, "r") : nullptr;
  if (!input) {
    result.inputReason = platform::FileErrorText();
    return result;
  }
  result.inputOpened = true;
  result.records = Convert(
      [input](SRecord& record, const char** problem) { return ReadLine(input, record, problem); },
      [](const std::uint8_t*, std::size_t) { return true; }, nullptr, &result.damage);
  std::fclose(input);
  return result;
}

SRecordFileConversion ConvertSRecordFile(const char* path, const char* imagePath) {
  SRecordFileConversion result;
  std::FILE* input = path && *path ? std::fopen(path, "r") : nullptr;
  if (!input) {
    result.inputReason = platform::FileErrorText();
    return result;
  }
  result.inputOpened = true;
  std::FILE* image = imagePath ? std::fopen(imagePath, "wb") : nullptr;
  if (!image) {
    result.imageReason = platform::FileErrorText();
  } else {
    result.imageOpened = true;
    result.records = ConvertSRecordStream(input, image, &result.writeFailed, &result.damage);
    if (std::fclose(image) != 0) result.writeFailed = true;
  }
  std::fclose(input);
  return result;
}

}  // namespace qmx
