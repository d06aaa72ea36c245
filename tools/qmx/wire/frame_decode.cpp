/*
 * Turns the bytes of requests and answers into events with a readable meaning, and writes such
 * events as a line of text or as JSON. A code taken from the request's bytes picks the wording for
 * the request and for its answer, so an answer is explained by the request before it. FrameDecoder
 * and TapDecoder keep that request and its time between calls, which is why a request must be fed
 * before its answer. FrameDecoder counts the attempts itself, while TapDecoder takes them, and the
 * reasons for dropped frames, from the entries it is given.
 */
#include "wire/frame_decode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/os.h"
#include "qmxlib_protocol.h"
#include "values/value_check.h"

namespace qmxcli {

namespace {

// Masked to one byte, so a whole code may be passed to show its low half: 0x6407 gives 0x07.
std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
  return text;
}

std::string HexBytes(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(piece, sizeof piece, text.empty() ? "%02X" : " %02X", byte);
    text += piece;
  }
  return text;
}

// Highest byte first, as ids and alarm numbers are sent. There is no range check: the caller must
// know that at + 1 lies inside the frame.
unsigned Be16(const Bytes& bytes, std::size_t at) {
  return static_cast<unsigned>(bytes[at]) << 8 | bytes[at + 1];
}

// Lowest byte first, as values and the clock are sent, unlike the ids: 78 56 34 12 gives
// 0x12345678.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t Be32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The controller's clock: seconds since 1970 in its local time, no zone.
std::string ClockText(std::uint32_t seconds) {
  // Split up as if it were UTC, because the time is already local and this computer's zone must
  // not be added: 0 gives 1970-01-01 00:00:00.
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm parts = os::UtcParts(t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Five decimals with the trailing zeros removed, as the library writes floats.
std::string FloatText(double value) {
  if (std::isnan(value)) return "#nan#";
  // The largest double has 309 digits before the point, so 400 characters hold any value with its
  // sign and decimals.
  char text[400];
  std::snprintf(text, sizeof text, "%.5f", value);
  // The point stops the removal of zeros, so 100.00000 ends as 100 and not as 1; 2.50000 ends as
  // 2.5.
  std::string result = text;
  while (!result.empty() && result.back() == '0') result.pop_back();
  if (!result.empty() && result.back() == '.') result.pop_back();
  return result;
}

// The text of one value of type at p with n bytes; false when the bytes do
// not hold a value of that type.
bool ValueText(int type, const std::uint8_t* p, std::size_t n, std::string* text) {
  // Only a least size is asked for: a record longer than its fixed-size type is still read, from
  // its first bytes.
  auto need = [&](std::size_t size) { return n >= size; };
  switch (type) {
    case QMX_TYPE_BOOL:
      if (!need(1)) return false;
      *text = p[0] ? "true" : "false";
      return true;
    case QMX_TYPE_INT8:
    case QMX_TYPE_FUNCTION:
      if (!need(1)) return false;
      *text = std::to_string(static_cast<std::int8_t>(p[0]));
      return true;
    case QMX_TYPE_UINT8:
      if (!need(1)) return false;
      *text = std::to_string(p[0]);
      return true;
    // The two bytes join as an int, so it is the cast that makes FF FF read as -1 instead of
    // 65535.
    case QMX_TYPE_INT16:
      if (!need(2)) return false;
      *text = std::to_string(static_cast<std::int16_t>(p[0] | p[1] << 8));
      return true;
    case QMX_TYPE_UINT16:
    case QMX_TYPE_ENUM:
      if (!need(2)) return false;
      *text = std::to_string(p[0] | p[1] << 8);
      return true;
    case QMX_TYPE_INT32:
      if (!need(4)) return false;
      *text = std::to_string(static_cast<std::int32_t>(Le32(p)));
      return true;
    case QMX_TYPE_UINT32:
      if (!need(4)) return false;
      *text = std::to_string(Le32(p));
      return true;
    case QMX_TYPE_FLOAT32: {
      if (!need(4)) return false;
      // The bits are put together as an integer first, so the byte order of this computer does not
      // matter, and then copied unchanged into the float: 00 00 C0 3F gives 0x3FC00000, which is
      // 1.5.
      std::uint32_t bits = Le32(p);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      *text = FloatText(value);
      return true;
    }
    case QMX_TYPE_FLOAT64: {
      if (!need(8)) return false;
      std::uint64_t bits = Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
      double value;
      std::memcpy(&value, &bits, sizeof value);
      *text = FloatText(value);
      return true;
    }
    // Takes all n bytes, as the length comes from the record and no terminator is looked for; an
    // empty record gives a pair of quotes.
    case QMX_TYPE_STRING:
      text->assign(reinterpret_cast<const char*>(p), n);
      *text = "\"" + *text + "\"";
      return true;
    case QMX_TYPE_BINARY: {
      text->clear();
      char piece[4];
      for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(piece, sizeof piece, "%02X", p[i]);
        *text += piece;
      }
      return true;
    }
    default:
      return false;
  }
}

// "UInt16 300" from a type byte and a value record (length byte first).
std::string TypedValue(const Bytes& frame, std::size_t typeAt, std::size_t end) {
  // The type byte is at typeAt, its length byte next, then the value; end is the index just past
  // the data. The record 05 02 2C 01 reads as "UInt16 300", since 0x012C is 300.
  if (typeAt + 2 > end) return "(no value)";
  int type = frame[typeAt];
  std::size_t length = frame[typeAt + 1];
  if (typeAt + 2 + length > end) return std::string(ValueTypeName(type)) + " (value cut short)";
  std::string text;
  // An unknown type, or too few bytes for a known one, is shown raw instead: 05 01 2C gives "type
  // 5 2C".
  if (!ValueText(type, frame.data() + typeAt + 2, length, &text)) {
    return "type " + std::to_string(type) + " " +
           HexBytes(Bytes(frame.begin() + typeAt + 2,
                          frame.begin() + typeAt + 2 + static_cast<long>(length)));
  }
  return std::string(ValueTypeName(type)) + " " + text;
}

// The code is the function byte and the byte after it: 2B 0E gives 0x2B0E. Function 0x6E is told
// apart by byte 4 and mapped to 0xFF01 to 0xFF04, which RequestMeaning knows as the tunnel
// requests; with another byte 4 it keeps its plain code. Requests under three bytes give 0.
std::uint16_t CodeOf(const Bytes& request) {
  if (request.size() < 3) return 0;
  if (request[1] == 0x6E && request.size() >= 5) {
    switch (request[4]) {
      case 0x42:
        return 0xFF01;
      case 0x43:
        return 0xFF02;
      case 0x44:
        return 0xFF03;
      case 0x10:
        return 0xFF04;
    }
  }
  return static_cast<std::uint16_t>(request[1] << 8 | request[2]);
}

// Byte 1 is the function, byte 2 the sub-function, and the details mostly begin at byte 4. Where
// the details need more bytes than came before the checksum, a case falls back to its bare
// wording, so a short frame is never read past its end. A new case must check has() in the same
// way before it indexes r.
std::string RequestMeaning(std::uint16_t code, const Bytes& r) {
  std::size_t end = r.size() >= 2 ? r.size() - 2 : 0;  // before the checksum
  auto has = [&](std::size_t bytes) { return end >= bytes; };
  switch (code) {
    case 0x2B0E:
      return has(5) ? "identify object " + std::to_string(r[4]) : "identify";
    case 0x4101:
      return has(6) ? "read " + Hex4(Be16(r, 4)) : "read";
    case 0x4104: {
      std::string text = "read list";
      // Two bytes for each id up to the checksum: 10 00 10 01 gives 0x1000 and 0x1001. An odd byte
      // at the end is left out.
      for (std::size_t at = 4; at + 2 <= end; at += 2) text += " " + Hex4(Be16(r, at));
      return text;
    }
    case 0x4201:
      if (!has(7)) return "write";
      return "write " + Hex4(Be16(r, 4)) + " " + TypedValue(r, 6, end);
    case 0x4401:
      return has(7) ? "execute " + Hex4(Be16(r, 4)) + " stage " + std::to_string(r[6]) : "execute";
    case 0x4802:
      if (!has(12)) return "file block";
      // Byte 6 is 0 in the last block; the position is four bytes, highest first, from byte 7. Of
      // the block's data only the size is shown.
      return "file " + std::to_string(Be16(r, 4)) + " block at " + std::to_string(Be32(r, 7)) +
             ", " + std::to_string(r[11]) + " bytes" + (r[6] == 0 ? " (last)" : "");
    case 0x4804:
      return has(7) ? "file " + std::to_string(Be16(r, 4)) + " control " + std::to_string(r[6])
                    : "file control";
    case 0x6406:
      return "reboot";
    case 0x6407:
      return has(6) ? "acknowledge alarm " + std::to_string(Be16(r, 4)) : "acknowledge alarm";
    case 0x6409:
      return "acknowledge all alarms";
    case 0x640A:
      return "delete all alarms";
    case 0x640B:
      return "read clock";
    case 0x640C:
      return has(8) ? "set clock " + ClockText(Le32(r.data() + 4)) : "set clock";
    case 0x6503:
      return has(6) ? "pending alarms from " + std::to_string(Be16(r, 4)) : "pending alarms";
    case 0x6504:
      return has(6) ? "alarm history from " + std::to_string(Be16(r, 4)) : "alarm history";
    case 0xFF01:
      return "tunnel file open";
    case 0xFF02:
      // One byte holds both: the low seven bits are the block's number and the top bit marks the
      // last, so 0x83 is block 3 (last).
      return has(8) ? "tunnel file block " + std::to_string(r[7] & 0x7F) +
                          ((r[7] & 0x80) ? " (last)" : "")
                    : "tunnel file block";
    case 0xFF03:
      return "tunnel file close";
    case 0xFF04:
      return "tunnel write registers";
    default:
      // A code without its own case still shows both halves: 0x6420 gives "function 0x64 sub
      // 0x20".
      return "function " + Hex2(code >> 8) + " sub " + Hex2(code);
  }
}

// The answer must have at least two bytes, or end would wrap around; DecodeAnswer refuses anything
// under five before it calls this. The code is the request's, so the answer is read in the layout
// its request asks for.
std::string AnswerMeaning(std::uint16_t code, const Bytes& request, const Bytes& a) {
  std::size_t end = a.size() - 2;
  switch (code) {
    case 0x4101: {
      // The id is taken from the request; without one that is long enough the value is shown
      // alone.
      std::string id = request.size() >= 6 ? Hex4(Be16(request, 4)) + " " : "";
      return id + TypedValue(a, 6, end);
    }
    case 0x4104: {
      std::string text;
      // An entry is an id of two bytes, a type, a length and the value, so the step is 4 plus the
      // length: 10 00 05 02 2C 01 takes 6 bytes. Type 0 marks a variable that could not be read. A
      // value that runs past the end is reported as cut short, and the step then ends the loop.
      for (std::size_t at = 4; at + 4 <= end; at += 4 + a[at + 3]) {
        if (!text.empty()) text += ", ";
        text += Hex4(Be16(a, at)) + " ";
        text += a[at + 2] == 0 ? std::string("unreadable") : TypedValue(a, at + 2, end);
      }
      return text.empty() ? "no values" : text;
    }
    case 0x640B:
      return end >= 8 ? "clock " + ClockText(Le32(a.data() + 4)) : "clock";
    case 0x2B0E: {
      // Read Device Identification: code, conformity, more, next, count, objects.
      if (end < 8) return "identification";
      std::string text;
      std::size_t at = 8;
      // An object is its number, its length and its text. The count in byte 7 is only an upper
      // limit: the loop also ends at the checksum, and an object that would run past it is left
      // out.
      for (unsigned i = 0; i < a[7] && at + 2 <= end; ++i) {
        std::size_t length = a[at + 1];
        if (at + 2 + length > end) break;
        if (!text.empty()) text += ", ";
        text += "object " + std::to_string(a[at]) + " \"" +
                std::string(reinterpret_cast<const char*>(a.data() + at + 2), length) + "\"";
        at += 2 + length;
      }
      return text.empty() ? "identification" : text;
    }
    case 0x6503:
    case 0x6504:
      // These are unsigned: with the shortest answer end is 3, and 3 - 4 wraps to a huge number.
      // That is larger than end, so 0 is shown.
      return "alarm page, " + std::to_string(end - 4 > end ? 0 : end - 4) + " bytes";
    default:
      return "ok";
  }
}

}  // namespace

std::string ExceptionName(int code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 8:
      return "memory parity error";
    case 0x0A:
      return "gateway path unavailable";
    case 0x0B:
      return "gateway target failed to respond";
    default:
      return "unknown exception";
  }
}

std::string ExceptionText(int code) {
  char status[16];
  // The exception code goes into the low byte of the library's exception status, so the text shows
  // both numbers.
  std::snprintf(status, sizeof status, "0x%04X", QMX_STATUS_EXCEPTION | (code & 0xFF));
  return "exception " + std::to_string(code) + ", " + ExceptionName(code) + " (" + status + ")";
}

std::string RequestName(std::uint16_t code) {
  // The published NAME in mixed case: READ_VARIABLE_LIST gives ReadVariableList.
  auto mixedCase = [](const char* name) {
    std::string text;
    bool wordStart = true;
    for (const char* c = name; *c; ++c) {
      if (*c == '_') {
        wordStart = true;
        continue;
      }
      text += wordStart ? *c : static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
      wordStart = false;
    }
    return text;
  };
  switch (code) {
// Each entry of the two lists becomes a case, and #NAME makes its identifier the text for
// mixedCase. As they are case labels, a code that stands twice in the lists does not compile.
#define QMX_REQUEST_NAME_CASE(value, NAME, name) \
  case value:                                    \
    return mixedCase(#NAME);
    QMX_REQUEST_CODES(QMX_REQUEST_NAME_CASE)
    QMX_TUNNEL_REQUEST_CODES(QMX_REQUEST_NAME_CASE)
#undef QMX_REQUEST_NAME_CASE
    default:
      return "";
  }
}

std::string BytesHex(const Bytes& bytes) {
  return HexBytes(bytes);
}

FrameEvent DecodeRequest(const Bytes& request) {
  FrameEvent event;
  event.kind = FrameEvent::Kind::Request;
  event.bytes = request;
  event.code = CodeOf(request);
  // Address, function and checksum already take four bytes, so anything less is shown as plain
  // bytes. Time and attempt are left to the caller.
  event.meaning =
      request.size() < 4 ? "short frame " + HexBytes(request) : RequestMeaning(event.code, request);
  return event;
}

// The checks go from the outside in: length, checksum, address, and only then the contents, so the
// meaning names the first thing wrong. No bytes at all stand for a timeout. The address is not
// compared when no request is known.
FrameEvent DecodeAnswer(const Bytes& request, const Bytes& answer) {
  FrameEvent event;
  event.bytes = answer;
  event.code = CodeOf(request);
  if (answer.empty()) {
    event.kind = FrameEvent::Kind::Timeout;
    event.meaning = "timeout";
    return event;
  }
  // Set in advance: it stays unless the frame passes the checks below and is an answer or a real
  // exception.
  event.kind = FrameEvent::Kind::Invalid;
  // The shortest answer is an exception: address, function, code and two bytes of checksum.
  // Passing this also makes answer[2] below exist.
  if (answer.size() < 5) {
    event.meaning = "too short (" + std::to_string(answer.size()) + " bytes), ignored";
  } else if (qmx_crc16_modbus(answer.data(), answer.size()) != 0) {
    // The Modbus CRC over a frame with its own checksum included is 0 when the bytes are intact.
    event.meaning = "wrong checksum, ignored";
  } else if (!request.empty() && answer[0] != request[0]) {
    event.meaning = "from address " + std::to_string(answer[0]) + " instead of " +
                    std::to_string(request[0]) + ", ignored";
  } else if (answer[1] & 0x80) {
    event.exception = answer[2];
    // 255 keeps the kind Invalid, so FrameDecoder treats it as a failed attempt and counts a
    // repeated request as a retry.
    if (event.exception == 0xFF) {
      event.meaning = "exception 255, taken as no answer";
    } else {
      event.kind = FrameEvent::Kind::Exception;
      event.meaning = ExceptionText(event.exception);
    }
  } else {
    event.kind = FrameEvent::Kind::Answer;
    event.meaning = AnswerMeaning(event.code, request, answer);
  }
  return event;
}

std::string EventText(const FrameEvent& event) {
  std::string text;
  if (event.atMs >= 0) {
    char time[32];
    std::snprintf(time, sizeof time, "%8.3f ", event.atMs / 1000.0);
    text = time;
  }
  text += event.tx() ? "tx " : "rx ";
  text += Hex4(event.code) + " " + event.meaning;
  if (event.tx() && event.attempt > 1) {
    text += " (retry " + std::to_string(event.attempt - 1) + ")";
  }
  // A negative time is left out, and microseconds are preferred over milliseconds when both are
  // there.
  if (!event.tx() && event.rttUs >= 0) {
    text += " (" + std::to_string(event.rttUs) + " us)";
  } else if (!event.tx() && event.rttMs >= 0) {
    char rtt[32];
    std::snprintf(rtt, sizeof rtt, " (%.1f ms)", event.rttMs);
    text += rtt;
  }
  return text;
}

nlohmann::ordered_json EventJson(const FrameEvent& event) {
  // Indexed by the number of the kind, so the order here must stay that of FrameEvent::Kind.
  static const char* const kKinds[] = {"request", "answer", "exception", "timeout", "invalid"};
  nlohmann::ordered_json json;
  if (event.atMs >= 0) json["time_ms"] = std::round(event.atMs * 10) / 10;
  json["dir"] = event.tx() ? "tx" : "rx";
  json["kind"] = kKinds[static_cast<int>(event.kind)];
  json["code"] = Hex4(event.code);
  std::string name = RequestName(event.code);
  if (!name.empty()) json["request"] = name;
  json["meaning"] = event.meaning;
  if (event.tx()) json["attempt"] = event.attempt;
  if (event.kind == FrameEvent::Kind::Exception) {
    json["exception"] = event.exception;
    json["exception_name"] = ExceptionName(event.exception);
  }
  if (!event.tx() && event.rttMs >= 0) json["rtt_ms"] = std::round(event.rttMs * 10) / 10;
  if (!event.tx() && event.rttUs >= 0) json["rtt_us"] = event.rttUs;
  if (!event.dropped.empty()) json["dropped"] = event.dropped;
  json["bytes"] = HexBytes(event.bytes);
  return json;
}

// A request is a further attempt only when it repeats the last one and that one failed, up to
// three in a row. The same request sent four times, with a timeout after each, gets the attempts
// 1, 2, 3 and then 1 again. Without an answer or timeout fed in between, a repeat starts at 1.
FrameEvent FrameDecoder::Request(const Bytes& request, double atMs) {
  FrameEvent event = DecodeRequest(request);
  event.atMs = atMs;
  std::uint16_t code = event.code;
  // A write of the clock carries the time of each attempt, so only its
  // header must match; identification is sent once and never repeated.
  bool same = false;
  if (!lastRequest_.empty() && CodeOf(lastRequest_) == code && code != 0x2B0E) {
    // The limit of 4 bytes is cut to the frame's own size, as a request with this code may have
    // only three.
    same = code == 0x640C
               ? Bytes(request.begin(), request.begin() + std::min<long>(4, request.size())) ==
                     Bytes(lastRequest_.begin(),
                           lastRequest_.begin() + std::min<long>(4, lastRequest_.size()))
               : request == lastRequest_;
  }
  if (same && lastFailed_ && attempt_ < 3) {
    ++attempt_;
  } else {
    attempt_ = 1;
  }
  event.attempt = attempt_;
  // Replaced only after the comparison above; the failure mark stays off until Answer sees how
  // this attempt ends.
  lastRequest_ = request;
  lastRequestAt_ = atMs;
  lastFailed_ = false;
  return event;
}

FrameEvent FrameDecoder::Answer(const Bytes& answer, double atMs) {
  FrameEvent event = DecodeAnswer(lastRequest_, answer);
  event.atMs = atMs;
  if (atMs >= 0 && lastRequestAt_ >= 0) event.rttMs = atMs - lastRequestAt_;
  // An exception is a proper reply and no failure, so the same request sent after one counts as a
  // new first attempt.
  lastFailed_ = event.kind == FrameEvent::Kind::Timeout || event.kind == FrameEvent::Kind::Invalid;
  return event;
}

TapDecoder::TapDecoder(std::uint64_t startUs) : startUs_(startUs) {}

std::optional<FrameEvent> TapDecoder::Feed(const QMX_FRAME& entry) {
  // The entry's length is limited to the size of its array, so the copy below stays inside it.
  const std::uint16_t length = std::min<std::uint16_t>(entry.length, QMX_FRAME_CAPACITY);
  const Bytes bytes(entry.bytes, entry.bytes + length);
  // A start of 0 means none was given: the first entry fed then becomes time zero.
  if (startUs_ == 0) startUs_ = entry.timeUs;
  // The times are unsigned, so an entry from before the start would wrap to a huge number; it is
  // shown at 0 instead.
  const double atMs =
      entry.timeUs >= startUs_ ? static_cast<double>(entry.timeUs - startUs_) / 1000.0 : 0.0;
  FrameEvent event;
  switch (entry.kind) {
    case QMX_FRAME_REQUEST:
      event = DecodeRequest(bytes);
      // The entry brings its own attempt number, so nothing is compared with the request before.
      event.attempt = entry.attempt;
      event.atMs = atMs;
      request_ = bytes;
      requestUs_ = entry.timeUs;
      return event;
    case QMX_FRAME_ANSWER:
    case QMX_FRAME_TIMEOUT:
    case QMX_FRAME_DROPPED:
    case QMX_FRAME_ECHO:
      break;
    default:
      // Entries of other kinds give no event and leave the stored request as it was.
      return std::nullopt;
  }
  // The four remaining kinds are decoded against the stored request first and corrected below. A
  // timeout is passed on without bytes, which is how DecodeAnswer knows one.
  event = DecodeAnswer(request_, entry.kind == QMX_FRAME_TIMEOUT ? Bytes{} : bytes);
  event.atMs = atMs;
  // 0 means that no request has been seen yet; the second test keeps the unsigned difference from
  // wrapping.
  if (requestUs_ != 0 && entry.timeUs >= requestUs_) {
    event.rttUs = static_cast<std::int64_t>(entry.timeUs - requestUs_);
    event.rttMs = static_cast<double>(event.rttUs) / 1000.0;
  }
  // An echo has the request's own address and checksum and can pass as an answer, so its kind and
  // meaning are replaced.
  if (entry.kind == QMX_FRAME_ECHO) {
    event.kind = FrameEvent::Kind::Invalid;
    event.dropped = "echo";
    event.meaning = "echo of the request, dropped";
  } else if (entry.kind == QMX_FRAME_DROPPED) {
    // A dropped frame is Invalid even when its bytes decode well. The meaning from DecodeAnswer is
    // kept, except for an answer to another request: that one can pass every check there and would
    // read as a good answer.
    event.kind = FrameEvent::Kind::Invalid;
    switch (entry.detail) {
      case QMX_DROPPED_CRC:
        event.dropped = "crc";
        break;
      case QMX_DROPPED_WRONG_ADDRESS:
        event.dropped = "wrong address";
        break;
      case QMX_DROPPED_OTHER_REQUEST:
        event.dropped = "other request";
        event.meaning = "answers another request, dropped";
        break;
      default:
        event.dropped = "noise";
        break;
    }
  }
  return event;
}

}  // namespace qmxcli
