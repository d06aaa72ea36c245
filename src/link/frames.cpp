#include "link/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/crc16.h"
#include "core/text_helpers.h"
#include "platform/platform.h"
#include "qmxlib_protocol.h"

namespace qmx {
namespace {

constexpr std::uint8_t kTunnelFunction = 0x6E;
constexpr std::uint8_t kTunnelUnit = 0x01;
// Write Multiple Registers for unit 1: registers 0x0800..0x0801 = 1, 0.
constexpr std::uint8_t kTunnelRegisterFrame[13] = {0x01, 0x10, 0x08, 0x00, 0x00, 0x02, 0x04,
                                                   0x00, 0x01, 0x00, 0x00, 0xC5, 0xAF};

// Writes into a fixed frame; every put checks the room left, so a layout
// that would not fit is noticed instead of written past the buffer.
class FrameWriter {
 public:
  explicit FrameWriter(RequestFrame& frame) : frame_(frame) { frame_.length = 0; }
  bool ok() const { return ok_; }
  std::uint16_t size() const { return size_; }
  std::uint8_t* at(std::size_t index) { return frame_.bytes.data() + index; }
  std::size_t room() const { return kFrameCapacity - size_; }

  void Byte(unsigned value) {
    if (!Reserve(1)) return;
    frame_.bytes[size_++] = static_cast<std::uint8_t>(value);
  }
  void Be16(unsigned value) {
    Byte(value >> 8);
    Byte(value);
  }
  void Be32(std::uint32_t value) {
    Be16(value >> 16);
    Be16(value & 0xFFFF);
  }
  void Le32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) Byte(value >> shift);
  }
  void Copy(const void* bytes, std::size_t count) {
    if (!Reserve(count)) return;
    if (bytes) {
      std::memcpy(frame_.bytes.data() + size_, bytes, count);
    } else {
      std::memset(frame_.bytes.data() + size_, 0, count);
    }
    size_ = static_cast<std::uint16_t>(size_ + count);
  }
  // The checksum of bytes from..end, low byte first.
  void Crc(std::size_t from) {
    if (!ok_) return;
    std::uint16_t crc = Crc16Modbus(frame_.bytes.data() + from, size_ - from);
    Byte(crc & 0xFF);
    Byte(crc >> 8);
  }
  void Fail() { ok_ = false; }
  void Finish() { frame_.length = ok_ ? size_ : 0; }

 private:
  bool Reserve(std::size_t count) {
    if (!ok_ || count > room()) ok_ = false;
    return ok_;
  }
  RequestFrame& frame_;
  std::uint16_t size_ = 0;
  bool ok_ = true;
};

// Fits a 32-bit sum without overflow: a block "ends at the total size" when
// bytesSent + count reaches it.
bool ReachesTotal(const FrameContext& context, std::uint16_t count) {
  return static_cast<std::uint64_t>(context.bytesSent) + count >= context.totalSize;
}

void TunnelHeader(FrameWriter& out, const FrameContext& context, std::uint8_t command,
                  unsigned payloadLength) {
  out.Byte(context.deviceAddr);
  out.Byte(kTunnelFunction);
  out.Byte(0x01);
  out.Byte(kTunnelUnit);
  out.Byte(command);
  out.Be16(payloadLength);
}

void Header(FrameWriter& out, const FrameContext& context, std::uint16_t code) {
  out.Byte(context.deviceAddr);
  out.Byte(code >> 8);
  out.Byte(code & 0xFF);
  out.Byte(context.deviceId);
}

}  // namespace

BuildResult BuildRequest(const FrameContext& context, std::uint16_t code, std::uint16_t param,
                         std::uint16_t count, const void* data, RequestFrame& frame) {
  FrameWriter out(frame);
  const char* remoteName = context.remoteName ? context.remoteName : "";
  constexpr std::size_t kInner = 3;  // the tunnel's inner frame starts at byte 3

  switch (code) {
    case kReadDeviceIdentification:
      out.Byte(context.deviceAddr);
      out.Byte(0x2B);
      out.Byte(0x0E);
      out.Byte(0x03);  // extended identification, stream access
      out.Byte(param & 0xFF);
      break;
    case kReadVariable:
    case kReadPendingAlarms:
    case kReadHistoricalAlarms:
    case kAcknowledgeAlarm:
      Header(out, context, code);
      out.Be16(param);
      break;
    case kReadVariableList:
      Header(out, context, code);
      if (count > out.room() - 2) return BuildResult::kTooLong;
      out.Copy(data, count);
      break;
    case kWriteVariable: {
      Header(out, context, code);
      out.Be16(param);
      out.Byte(count & 0xFF);
      // The ValueRecord: its length byte and that many value bytes.
      const auto* record = static_cast<const std::uint8_t*>(data);
      const std::size_t written = record ? 1u + record[0] : 1u;
      if (written > out.room() - 2) return BuildResult::kTooLong;
      out.Copy(record, written);
      break;
    }
    case kExecuteFunction:
      Header(out, context, code);
      out.Be16(param);
      out.Byte(count & 0xFF);
      break;
    case kFileWriteBlock:
      Header(out, context, code);
      if (count > out.room() - 10) return BuildResult::kTooLong;
      out.Be16(context.fileId);
      out.Byte(ReachesTotal(context, count) ? 0x00 : 0xFF);  // 0xFF: more blocks follow
      out.Be32(context.bytesSent);
      out.Byte(count & 0xFF);
      out.Copy(data, count);
      break;
    case kFileControl:
      Header(out, context, code);
      out.Be16(context.fileId);
      out.Byte(count & 0xFF);
      break;
    case kWriteClock: {
      std::uint32_t value = 0;
      const char* text = static_cast<const char*>(data);
      if (!ClockValueFromText(text, context.now, context.timeOffset, &value)) {
        return BuildResult::kBadClockText;
      }
      Header(out, context, code);
      out.Le32(value);
      break;
    }
    case kTunnelFileOpen: {
      std::size_t n = std::strlen(remoteName) + 1;  // with its NUL
      if (n + 16 > kFrameCapacity) return BuildResult::kTooLong;
      TunnelHeader(out, context, 0x42, static_cast<unsigned>(n + 5));
      out.Byte(context.fileId & 0xFF);
      out.Be32(context.totalSize);
      out.Copy(remoteName, n);
      out.Crc(kInner);
      break;
    }
    case kTunnelFileBlock:
      if (count + 12u > kFrameCapacity) return BuildResult::kTooLong;
      TunnelHeader(out, context, 0x43, count + 1u);
      out.Byte((context.blockCounter & 0x7F) | (ReachesTotal(context, count) ? 0x80 : 0x00));
      out.Copy(data, count);
      out.Crc(kInner);
      break;
    case kTunnelFileClose:
      TunnelHeader(out, context, 0x44, 0x0001);
      out.Byte(context.fileId & 0xFF);
      out.Crc(kInner);
      break;
    case kTunnelWriteRegisters:
      out.Byte(context.deviceAddr);
      out.Byte(kTunnelFunction);
      out.Byte(0x01);
      out.Copy(kTunnelRegisterFrame, sizeof kTunnelRegisterFrame);
      break;
    default:  // 0x6406, 0x6409, 0x640A, 0x640B and unknown codes: the header only
      Header(out, context, code);
      break;
  }
  out.Crc(0);
  out.Finish();
  return out.ok() ? BuildResult::kOk : BuildResult::kTooLong;
}

std::uint16_t AnswerStatus(std::span<const std::uint8_t> request,
                           std::span<const std::uint8_t> answer) {
  if (answer.size() < 5 || request.empty() || answer[0] != request[0]) return kStatusNoAnswer;
  std::size_t body = answer.size() - 2;
  std::uint16_t carried = static_cast<std::uint16_t>(answer[body] | (answer[body + 1] << 8));
  if (Crc16Modbus(answer.data(), body) != carried) return kStatusNoAnswer;
  if (answer[1] & 0x80) {
    // 0xFF would collide with "no answer" and is taken as one.
    if (answer[2] == 0xFF) return kStatusNoAnswer;
    return static_cast<std::uint16_t>(kStatusException + answer[2]);
  }
  return kStatusOk;
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One unsigned number as scanf's %u reads it (blanks, an optional "+",
// digits), at most maxDigits digits (0: any); values saturate.
bool ReadNumber(const char*& p, unsigned maxDigits, unsigned* value) {
  while (IsBlank(*p)) ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  std::uint64_t number = 0;
  unsigned digits = 0;
  while (*p >= '0' && *p <= '9' && (maxDigits == 0 || digits < maxDigits)) {
    if (number < 0xFFFFFFFFu) number = number * 10 + static_cast<unsigned>(*p - '0');
    ++p;
    ++digits;
  }
  *value = static_cast<unsigned>(std::min<std::uint64_t>(number, 0xFFFFFFFFu));
  return true;
}

bool IsLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr std::size_t kMinimumAnswer = 5;
constexpr std::size_t kChecksum = 2;

std::uint16_t Be16At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return LoadBigEndian16(bytes.data() + at);
}

// The number of variable ids a 0x4104 request asks for.
std::size_t ListIds(std::span<const std::uint8_t> request) {
  return request.size() >= 6 ? (request.size() - 6) / 2 : 0;
}

constexpr long kNeedMore = QMX_LAYOUT_NEED_MORE;

// The length the answer's own layout gives (qmx_answer_length, the one copy
// of the controller's answer layouts), kNeedMore while the bytes that tell it
// have not all come, QMX_LAYOUT_NONE (negative) when no layout can say.
long LayoutLength(std::span<const std::uint8_t> request, std::span<const std::uint8_t> bytes,
                  std::size_t* atLeast) {
  return qmx_answer_length(request.data(), request.size(), bytes.data(), bytes.size(), atLeast);
}

bool ChecksumValid(std::span<const std::uint8_t> bytes, std::size_t length) {
  return length >= kMinimumAnswer && length <= bytes.size() &&
         Crc16Modbus(bytes.data(), length) == 0;
}

// The shortest length from `from` on at which the bytes carry a valid
// checksum, or 0: one pass of the checksum over the bytes.
std::size_t NextValidEnd(std::span<const std::uint8_t> bytes, std::size_t from) {
  from = std::max(from, kMinimumAnswer);
  std::uint16_t crc = 0xFFFF;
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrcTable[(crc ^ bytes[index]) & 0xFFu]);
    if (crc == 0 && index + 1 >= from) return index + 1;
  }
  return 0;
}

bool IsCopyOf(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame) {
  return frame.size() == request.size() && std::equal(frame.begin(), frame.end(), request.begin());
}

AnswerScanResult Whole(std::span<const std::uint8_t> request, std::span<const std::uint8_t> bytes,
                       std::size_t length, bool matchIds) {
  const auto frame = bytes.first(length);
  // The echo of the request has its address and checksum and repeats its
  // codes and ids: only a request whose answer may repeat it can take it.
  if (IsCopyOf(request, frame) && !AnswerMayRepeatRequest(request)) {
    return {AnswerScan::kDiscard, static_cast<std::uint16_t>(length)};
  }
  const bool theirs = frame[0] != request[0] || AnswerMatches(request, frame, matchIds);
  return {theirs ? AnswerScan::kTake : AnswerScan::kDiscard, static_cast<std::uint16_t>(length)};
}

}  // namespace

ClockTextCheck ParseClockText(const char* text, ClockFields* fields, const char** why) {
  const char* ignored = nullptr;
  const char*& reason = why ? *why : ignored;
  ClockFields f;
  const char* p = text ? text : "";
  const char separators[] = {'-', '-', ' ', ':', ':'};
  unsigned* targets[] = {&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second};
  for (std::size_t k = 0; k < 6; ++k) {
    if (!ReadNumber(p, k == 0 ? 0 : 2, targets[k])) {
      reason = "not a date and time";
      return ClockTextCheck::kIncomplete;
    }
    if (k == 5) break;
    if (separators[k] == ' ') {
      while (IsBlank(*p)) ++p;  // a blank in the pattern takes any number of blanks
    } else if (*p++ != separators[k]) {
      reason = "not a date and time";
      return ClockTextCheck::kIncomplete;
    }
  }
  if (fields) *fields = f;
  static constexpr unsigned kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.year < 1970 || f.year > 2105) {
    reason = "year outside 1970 to 2105";
  } else if (f.month < 1 || f.month > 12) {
    reason = "month outside 1 to 12";
  } else if (f.day < 1 ||
             f.day > kDaysIn[f.month - 1] + (f.month == 2 && IsLeapYear(f.year) ? 1 : 0)) {
    reason = "no such day in that month";
  } else if (f.hour > 23) {
    reason = "hour outside 0 to 23";
  } else if (f.minute > 59) {
    reason = "minute outside 0 to 59";
  } else if (f.second > 59) {
    reason = "second outside 0 to 59";
  } else {
    return ClockTextCheck::kOk;
  }
  return ClockTextCheck::kOutOfRange;
}

bool AnswerMatches(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer,
                   bool matchIds) {
  if (request.size() < 5 || answer.size() < kMinimumAnswer) return false;
  if ((answer[1] & 0x7F) != request[1]) return false;
  if (answer[1] & 0x80) return true;  // an exception carries no more than its code
  const std::size_t body = answer.size() - kChecksum;
  if (answer[2] != request[2]) return false;
  const std::uint8_t function = request[1];
  if (function == 0x6E) {  // the tunnel's inner unit and command
    if (body < 5 || answer[3] != request[3] || answer[4] != request[4]) return false;
  }
  if (!matchIds) return true;
  const std::uint16_t code = static_cast<std::uint16_t>((request[1] << 8) | request[2]);
  switch (code) {
    case kReadVariable:
    case kWriteVariable:
    case kExecuteFunction:
    case kAcknowledgeAlarm:
      // Answers that repeat the id carry it at bytes 4-5; a bare header cannot be told apart.
      return body < 6 || Be16At(answer, 4) == Be16At(request, 4);
    case kReadVariableList: {
      std::size_t at = 4;
      for (std::size_t record = 0; record < ListIds(request); ++record) {
        if (at + 4 > body || Be16At(answer, at) != Be16At(request, 4 + 2 * record)) return false;
        at += 4u + answer[at + 3];
      }
      return at == body;
    }
    case kReadDeviceIdentification: {
      // The objects come from the one asked for on, in rising order.
      if (body < 8 || answer[3] != request[3]) return false;
      unsigned lowest = request[4];
      std::size_t at = 8;
      for (unsigned object = 0; object < answer[7] && at + 2 <= body; ++object) {
        if (answer[at] < lowest) return false;
        lowest = answer[at];
        at += 2u + answer[at + 1];
      }
      return true;
    }
    case kReadPendingAlarms:
    case kReadHistoricalAlarms:
      // A page that names a next index names one beyond the index asked for.
      return body < 7 || answer[4] != 0xFF || Be16At(answer, 5) > Be16At(request, 4);
    case kFileWriteBlock:  // file id, then the block's offset
      if (body >= 6 && Be16At(answer, 4) != Be16At(request, 4)) return false;
      return body < 10 || std::equal(answer.begin() + 6, answer.begin() + 10, request.begin() + 7);
    case kFileControl:
      return body < 6 || Be16At(answer, 4) == Be16At(request, 4);
    default:
      return true;
  }
}

bool AnswerMayRepeatRequest(std::span<const std::uint8_t> request) {
  if (request.size() < 3) return true;
  const std::uint16_t code = static_cast<std::uint16_t>((request[1] << 8) | request[2]);
  switch (code) {
    case kReadVariableList:
      return ListIds(request) == 0;  // records are longer than the ids asking for them
    case kReadDeviceIdentification:  // objects follow a longer header
    case kReadVariable:              // type, length and value follow the id
    case kWriteVariable:             // confirmed by the header and the id, without the value
    case kFileWriteBlock:            // confirmed by the file id and offset, without the block
    case kReadClock:                 // the clock value follows the header
    case kWriteClock:                // confirmed by the header alone
    case kReadPendingAlarms:         // a page follows the header
    case kReadHistoricalAlarms:
      return false;
    default:
      // The tunnel answers with the inner unit's own short frame.
      return request[1] != kTunnelFunction;
  }
}

AnswerScanResult ScanAnswer(std::span<const std::uint8_t> request,
                            std::span<const std::uint8_t> bytes, bool lineSilent, bool matchIds) {
  const std::size_t n = bytes.size();
  if (request.empty()) return {};
  std::size_t atLeast = kMinimumAnswer;
  const long layout = LayoutLength(request, bytes, &atLeast);
  const auto more = [&] {
    const std::size_t due =
        atLeast > n ? std::min(atLeast, kFrameCapacity) - std::min(n, atLeast) : 0;
    return AnswerScanResult{AnswerScan::kMore, 0, static_cast<std::uint16_t>(due)};
  };
  if (n < kMinimumAnswer) return more();
  // A valid checksum before the layout's length is a prefix, not an end.
  if (layout == kNeedMore || (layout > 0 && n < static_cast<std::size_t>(layout))) return more();
  if (layout > 0) {
    const auto length = static_cast<std::size_t>(layout);
    if (ChecksumValid(bytes, length)) return Whole(request, bytes, length, matchIds);
  }
  // No layout, or none whose length carries a valid checksum (a device that
  // sends more): look for the frame ends the checksum allows.
  for (std::size_t end = NextValidEnd(bytes, kMinimumAnswer); end != 0;
       end = NextValidEnd(bytes, end + 1)) {
    if (end == n) {
      if (!lineSilent) return {AnswerScan::kWaitSilence, static_cast<std::uint16_t>(n)};
      return Whole(request, bytes, n, matchIds);
    }
    // More bytes followed: a whole answer to another request is dropped;
    // otherwise this was a prefix that happened to carry a valid checksum.
    const auto frame = bytes.first(end);
    if (frame[0] == request[0] && !AnswerMatches(request, frame, matchIds)) {
      return {AnswerScan::kDiscard, static_cast<std::uint16_t>(end)};
    }
  }
  return {};
}

bool ClockValueFromText(const char* text, std::int64_t now, std::int32_t timeOffset,
                        std::uint32_t* value) {
  std::int64_t seconds = now;
  if (text && text[0] != '\0') {
    ClockFields f;
    if (ParseClockText(text, &f) != ClockTextCheck::kOk) return false;
    seconds = platform::MakeLocalTime(static_cast<int>(f.year), static_cast<int>(f.month),
                                      static_cast<int>(f.day), static_cast<int>(f.hour),
                                      static_cast<int>(f.minute), static_cast<int>(f.second));
  }
  *value = static_cast<std::uint32_t>(seconds + timeOffset);
  return true;
}

void FormatClockText(std::uint32_t value, char* out) {
  platform::CalendarTime time = platform::BreakDownUtc(value);
  std::snprintf(out, kClockTextSize, "%04u-%02u-%02u %02u:%02u:%02u", time.year, time.month,
                time.day, time.hour, time.minute, time.second);
}

std::uint32_t ClockValueOfAnswer(std::span<const std::uint8_t> answer) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < 4 && 4 + index < answer.size(); ++index) {
    value |= static_cast<std::uint32_t>(answer[4 + index]) << (8 * index);
  }
  return value;
}

}  // namespace qmx
