/*
 * Turns the three variable requests into exchanges and moves their results into the variable
 * table. ReadVariable, ReadVariableList and WriteVariable each hand Transact a callback that
 * passes the request and answer frames to ApplyVariableAnswer, which picks a parser by request
 * code; the parsers check lengths before they call StoreValue. A write is encoded before anything
 * is sent, and its value is stored from the request frame, not from the answer. The state kept
 * here is one atomic note of whether list reads were answered or refused, updated once
 * ReadVariableList's exchange is over.
 */
#include "vars/var_requests.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/log.h"
#include "link/transact.h"
#include "vars/values.h"
#include "vars/var_table.h"

namespace qmx {
namespace {

// Exception 1: the controller does not know the request.
constexpr std::uint16_t kExceptionIllegalFunction = 1;
std::atomic<ListReads> g_listReads{ListReads::kUnknown};

constexpr std::size_t kChecksumBytes = 2;
// 0x4101 answer: address, function, sub-function, three unexamined bytes,
// type (6), length (7), value (8 on).
constexpr std::size_t kReadTypeByte = 6;
constexpr std::size_t kReadLengthByte = 7;
// 0x4104 answer: records from byte 4: id (2, high byte first), type, length, value.
constexpr std::size_t kListFirstRecord = 4;
constexpr std::size_t kListRecordHeader = 4;
// 0x4201 request: the ValueRecord starts at byte 7.
constexpr std::size_t kWriteRecordByte = 7;

void ApplyReadAnswer(std::uint16_t id, char* text, std::span<const std::uint8_t> answer) {
  // Room for the largest fixed-width read (8 bytes) past any value length.
  std::uint8_t record[kValueRecordCapacity + 8] = {};
  // The shortest usable answer has 7 + 1 + 2 = 10 bytes: everything up to the length byte, and the
  // checksum. This test also keeps the unsigned subtraction in the next length check from
  // wrapping.
  if (answer.size() < kReadLengthByte + 1 + kChecksumBytes) {
    LogLine(kLogWarning, "answer to read var 0x%04X too short (%u bytes)", id,
            static_cast<unsigned>(answer.size()));
    if (text) text[0] = '\0';
    return;
  }
  const std::uint8_t type = answer[kReadTypeByte];
  const std::size_t length = answer[kReadLengthByte];
  // A value of 4 bytes ends before byte 12, so the answer must have at least 14 bytes with its
  // checksum; otherwise checksum or foreign bytes would be taken for the value.
  if (kReadLengthByte + 1 + length > answer.size() - kChecksumBytes) {
    LogLine(kLogWarning, "answer to read var 0x%04X: value length %u runs past the answer", id,
            static_cast<unsigned>(length));
    if (text) text[0] = '\0';
    return;
  }
  // The length byte is copied along with the value, at most 1 + 255 bytes: StoreValue expects it
  // in record[0], and FormatRawValues needs it just before the value of a String or Binary.
  std::memcpy(record, answer.data() + kReadLengthByte, length + 1);
  StoreValue(id, type, record, 0);
  // The caller's text is written whether or not the table took the value.
  if (text) FormatRawValues(text, type, record + 1, 1);
}

std::uint32_t ApplyListAnswer(std::span<const std::uint8_t> answer) {
  std::uint32_t unreadable = 0;
  // Without this test the unsigned subtraction for end would wrap and the walk would leave the
  // frame.
  if (answer.size() < kChecksumBytes) return unreadable;
  const std::size_t end = answer.size() - kChecksumBytes;
  std::size_t offset = kListFirstRecord;
  while (offset < end) {
    // The header is tested first because answer[offset + 3] may be read only when it lies before
    // the checksum. At offset 4 a length of 2 needs end to be at least 10. Records stored before a
    // bad one stay in the table.
    if (offset + kListRecordHeader > end || offset + kListRecordHeader + answer[offset + 3] > end) {
      LogLine(kLogWarning, "variable list answer: record at byte %u runs past the answer",
              static_cast<unsigned>(offset));
      return unreadable;
    }
    const std::uint16_t id = LoadBigEndian16(answer.data() + offset);
    const std::uint8_t type = answer[offset + 2];
    const std::uint8_t length = answer[offset + 3];
    // StoreValue ignores type 0, so the device's mark is turned into a status code that the entry
    // can keep.
    if (type == 0) {
      StoreValue(id, kStatusUnreadable, nullptr, 0);
      ++unreadable;
    } else {
      // The record starts at its length byte, hence offset + 3. The length doubles as size hint: a
      // String first seen here with 5 bytes gets a slot of 6, and later values are cut to that.
      StoreValue(id, type, answer.data() + offset + 3, length);
    }
    offset += kListRecordHeader + length;
  }
  return unreadable;
}

void ApplyWriteAnswer(std::uint16_t id, std::uint16_t count,
                      std::span<const std::uint8_t> request) {
  if (request.size() < kWriteRecordByte + 1) return;
  const std::size_t length = request[kWriteRecordByte];
  if (kWriteRecordByte + 1 + length > request.size()) return;
  // WriteVariable sends the type in the count parameter, so the type is taken from there. The size
  // hint 0 gives a String entry created by a write 64 value bytes, however long the text is.
  StoreValue(id, static_cast<std::uint16_t>(count & 0xFF), request.data() + kWriteRecordByte, 0);
}

}  // namespace

int BuildWriteRecord(std::uint16_t type, const char* text, std::uint8_t* out,
                     std::size_t capacity) {
  // The text is encoded into a local buffer first, so out stays untouched when the record exceeds
  // capacity. Its zeroed first byte serves as the length byte of the empty record.
  std::uint8_t record[kValueRecordCapacity] = {};
  int length = ParseValueText(type, text, record);
  if (length == 0) length = 1;  // unknown type: the empty record
  if (!out || static_cast<std::size_t>(length) > capacity) return -1;
  std::memcpy(out, record, static_cast<std::size_t>(length));
  return length;
}

// The meaning of the parameters depends on code: param is the variable's id except for a list,
// whose ids come from the answer, and count is used only by a write, as the value's type.
std::uint32_t ApplyVariableAnswer(std::uint16_t code, std::uint16_t param, std::uint16_t count,
                                  void* data, std::span<const std::uint8_t> request,
                                  std::span<const std::uint8_t> answer) {
  switch (code) {
    case kReadVariable:
      ApplyReadAnswer(param, static_cast<char*>(data), answer);
      return 0;
    case kReadVariableList:
      return ApplyListAnswer(answer);
    case kWriteVariable:
      ApplyWriteAnswer(param, count, request);
      return 0;
    default:
      return 0;
  }
}

ListReads ListReadSupport() {
  return g_listReads.load();
}

void ForgetListReadSupport() {
  g_listReads.store(ListReads::kUnknown);
}

TransactResult ReadVariable(const FrameContext& context, const char* logText, std::uint16_t id,
                            char* text) {
  auto apply = [&](std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer) {
    ApplyVariableAnswer(kReadVariable, id, 0, text, request, answer);
  };
  return Transact(context, logText, kReadVariable, id, 0, nullptr, apply);
}

TransactResult ReadVariableList(const FrameContext& context, const char* logText,
                                const std::uint8_t* ids, std::uint16_t count,
                                std::uint32_t* unreadable) {
  // Set by the callback during Transact, so it may be read only after Transact has returned; it
  // stays 0 when no answer was applied.
  std::uint32_t marked = 0;
  auto apply = [&](std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer) {
    marked = ApplyVariableAnswer(kReadVariableList, 0, count, nullptr, request, answer);
  };
  TransactResult result = Transact(context, logText, kReadVariableList, 0, count, ids, apply);
  if (unreadable) *unreadable = marked;
  // Only a success or exception 1 (status 0x8001) changes the note. After a time-out or another
  // exception the earlier finding still stands.
  if (result.ok()) {
    g_listReads.store(ListReads::kAnswered);
  } else if (result.status == (kStatusException | kExceptionIllegalFunction)) {
    g_listReads.store(ListReads::kRefused);
  }
  return result;
}

TransactResult WriteVariable(const FrameContext& context, const char* logText, std::uint16_t id,
                             std::uint16_t type, const char* text) {
  std::uint8_t record[kValueRecordCapacity] = {};
  // The frame holds the header, id, type and checksum besides the record.
  constexpr std::size_t kRecordRoom = kFrameCapacity - 9;
  // A 256-byte frame less 9 leaves 247 bytes: the length byte and at most 246 value bytes. Longer
  // records must be stopped here, before Transact is called.
  if (BuildWriteRecord(type, text, record, kRecordRoom) < 1) {
    LogLine(kLogError, "Request 0x%04X refused: %s", static_cast<unsigned>(kWriteVariable),
            "it does not fit the 256-byte frame");
    // Since no exchange takes place, the result is filled in by hand with the request code and
    // device address, so that the caller can handle it like any other failure.
    TransactResult refused;
    refused.status = kStatusRequestTooLong;
    refused.code = kWriteVariable;
    refused.address = context.deviceAddr;
    return refused;
  }
  auto apply = [&](std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer) {
    ApplyVariableAnswer(kWriteVariable, id, type, nullptr, request, answer);
  };
  return Transact(context, logText, kWriteVariable, id, type, record, apply);
}

void FormatRawValues(char* text, std::uint16_t typeCode, const std::uint8_t* values,
                     std::uint16_t count) {
  if (count == 0 || !text) return;
  if (!values || typeCode == 0 || typeCode > kLastValueType) {
    text[0] = '\0';
    return;
  }
  // A String or Binary value carries its own length, so only one can be read.
  if (typeCode == kTypeString || typeCode == kTypeBinary) count = 1;
  std::string out;
  const std::uint8_t* value = values;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (i > 0) out += '|';
    // AppendValueText returns how far to move on to the next value: with 2-byte values, three of
    // them are read at offsets 0, 2 and 4.
    value += AppendValueText(out, typeCode, value, true);
  }
  // The text is copied whole with its terminator and no capacity is passed in, so the caller's
  // buffer must have room for all count values and the bars between them.
  std::memcpy(text, out.c_str(), out.size() + 1);
}

}  // namespace qmx
