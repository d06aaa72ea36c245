/*
 * Works out the length of a serial frame from its first bytes, checks whether an answer fits its
 * request and whether a request is consistent in itself, and describes both as text and fields.
 * Standard function codes are handled by switches here; the controller's own codes go to
 * qmx_request_length and qmx_answer_length for lengths and to the frame decoder for meaning. The
 * length functions accept an unfinished frame and may ask for more bytes, while the checks and
 * descriptions of answers read whole frames, whose last two bytes are the checksum. No state is
 * kept between calls, so the caller passes the request along with its answer.
 */
#include "wire/modbus_functions.h"

#include <cstdio>

#include "qmxlib_protocol.h"
#include "wire/frame_decode.h"

namespace qmxcli {

namespace {

// Codes accepted in addition to the standard ones. AnswerLengthAlone needs them to recognise
// exception answers: 0xC1 without its top bit is 0x41, so it is taken as a five-byte exception.
constexpr std::uint8_t kControllerFunctions[] = {
    0x41, 0x42, 0x44, 0x48, 0x64, 0x65, QMX_TUNNEL_FUNCTION};

// Lengths are often built from a count byte in the frame itself, so stray bytes can ask for much:
// 13u + p[10] reaches 268. A length equal to the capacity still passes.
FrameLength Known(std::size_t bytes) {
  // No frame is longer than the line's capacity: a longer "layout" is a
  // misreading of other bytes.
  if (bytes > QMX_PROTOCOL_FRAME_CAPACITY) return {FrameLength::Kind::NoLayout, 0};
  return {FrameLength::Kind::Known, bytes};
}
FrameLength NeedMore() {
  return {FrameLength::Kind::NeedMore, 0};
}
FrameLength NoLayout() {
  return {FrameLength::Kind::NoLayout, 0};
}

// A length from the published layouts (qmx_request_length, qmx_answer_length).
FrameLength FromLayout(int length) {
  // Both sentinels are sorted out before the cast to size_t, so neither can be taken for a byte
  // count.
  if (length == QMX_LAYOUT_NEED_MORE) return NeedMore();
  if (length == QMX_LAYOUT_NONE) return NoLayout();
  return Known(static_cast<std::size_t>(length));
}

// High byte first: 01 2C gives 300. There is no bounds check, so the caller must make sure that at
// + 1 lies inside the frame.
unsigned Be16(const Bytes& bytes, std::size_t at) {
  return static_cast<unsigned>(bytes[at]) << 8 | bytes[at + 1];
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
  return text;
}

// "FC03", "FC2B/0E".
std::string FunctionText(const Bytes& frame) {
  // Dropping the top bit gives an exception answer the function it refuses: 0x83 becomes FC03.
  const unsigned function = frame[1] & 0x7F;
  std::string text = "FC" + Hex2(function);
  if (function == 0x2B && frame.size() > 2) text += "/" + Hex2(frame[2]);
  return text;
}

std::string StandardName(const Bytes& frame) {
  switch (frame[1] & 0x7F) {
    case 0x01:
      return "read coils";
    case 0x02:
      return "read discrete inputs";
    case 0x03:
      return "read holding registers";
    case 0x04:
      return "read input registers";
    case 0x05:
      return "write single coil";
    case 0x06:
      return "write single register";
    case 0x07:
      return "read exception status";
    case 0x08:
      return "diagnostics";
    case 0x0B:
      return "get comm event counter";
    case 0x0C:
      return "get comm event log";
    case 0x0F:
      return "write multiple coils";
    case 0x10:
      return "write multiple registers";
    case 0x11:
      return "report server id";
    case 0x14:
      return "read file record";
    case 0x15:
      return "write file record";
    case 0x16:
      return "mask write register";
    case 0x17:
      return "read/write multiple registers";
    case 0x18:
      return "read FIFO queue";
    case 0x2B:
      if (frame.size() > 2 && frame[2] == 0x0E) return "read device identification";
      if (frame.size() > 2 && frame[2] == 0x0D) return "CANopen general reference";
      return "encapsulated interface transport";
    default:
      return "function " + Hex2(frame[1] & 0x7F);
  }
}

std::string ControllerName(const Bytes& frame) {
  // The function byte and the one after it form the request code: 41 01 gives 0x4101. A frame
  // without a third byte gets 0 as its low half.
  const unsigned code = (frame[1] & 0x7F) << 8 | (frame.size() > 2 ? frame[2] : 0);
  switch (code) {
// The list in the protocol header expands to one case per code, so a code added there gets its
// name without a change here. Two entries with the same value would not compile.
#define QMX_NAME_CASE(value, symbol, text) \
  case value:                              \
    return text;
    QMX_REQUEST_CODES(QMX_NAME_CASE)
#undef QMX_NAME_CASE
    default:
      return (frame[1] & 0x7F) == QMX_TUNNEL_FUNCTION ? "tunnel" : "";
  }
}

// Registers from at on, count of them (as many as there are).
nlohmann::ordered_json Registers(const Bytes& frame, std::size_t at, std::size_t count,
                                 std::string* text) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  // The bound stops before the checksum, whatever count claims: in a nine-byte frame with at = 3,
  // values are read at 3 and 5, and a third would end at 9, past the limit of 7. The frame must
  // hold at least two bytes, or the unsigned subtraction wraps.
  for (std::size_t i = 0; i < count && at + 2 * i + 2 <= frame.size() - 2; ++i) {
    const unsigned value = Be16(frame, at + 2 * i);
    values.push_back(value);
    *text += " " + std::to_string(value);
  }
  return values;
}

// Bits from at on, least significant first, count of them.
nlohmann::ordered_json Bits(const Bytes& frame, std::size_t at, std::size_t count,
                            std::string* text) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  // Bit i sits in byte at + i / 8 at position i % 8, so bit 9 is bit 1 of the second byte. As with
  // registers, reading ends at the checksum even when count asks for more.
  for (std::size_t i = 0; i < count && at + i / 8 < frame.size() - 2; ++i) {
    const int bit = (frame[at + i / 8] >> (i % 8)) & 1;
    values.push_back(bit);
    *text += bit ? " 1" : " 0";
  }
  return values;
}

// The range is half open. The max turns a range whose end lies before its start into an empty one;
// from itself must not lie beyond the frame.
std::string HexOf(const Bytes& frame, std::size_t from, std::size_t to) {
  return BytesHex(Bytes(frame.begin() + static_cast<long>(from),
                        frame.begin() + static_cast<long>(std::max(from, to))));
}

FrameMeaning StandardRequest(const Bytes& r) {
  FrameMeaning m;
  m.function = FunctionText(r);
  m.name = StandardName(r);
  m.text = m.name;
  auto& f = m.fields;
  // Offset of the checksum. Each case compares it with the end of the fields it reads, so a
  // request cut short keeps its name as text and gets no fields.
  const std::size_t end = r.size() - 2;
  // Reads bytes 2 to 5, so callers check end >= 6 first. With 00 64 00 02 the text of function 03
  // becomes "read holding registers 100, quantity 2".
  auto addressQuantity = [&] {
    f["address"] = Be16(r, 2);
    f["quantity"] = Be16(r, 4);
    m.text += " " + std::to_string(Be16(r, 2)) + ", quantity " + std::to_string(Be16(r, 4));
  };
  switch (r[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
      if (end >= 6) addressQuantity();
      break;
    case 0x05:
      if (end < 6) break;
      f["address"] = Be16(r, 2);
      // Only 0xFF00 counts as on; other values are shown as off. RequestAgrees is the place that
      // accepts nothing but 0xFF00 and 0x0000.
      f["value"] = Be16(r, 4) == 0xFF00;
      m.text += " " + std::to_string(Be16(r, 2)) + (Be16(r, 4) == 0xFF00 ? " on" : " off");
      break;
    case 0x06:
      if (end < 6) break;
      f["address"] = Be16(r, 2);
      f["value"] = Be16(r, 4);
      m.text += " " + std::to_string(Be16(r, 2)) + " = " + std::to_string(Be16(r, 4));
      break;
    case 0x08:
      if (end < 6) break;
      f["sub_function"] = Be16(r, 2);
      f["data"] = Be16(r, 4);
      m.text += " sub " + std::to_string(Be16(r, 2)) + ", data " + Hex4(Be16(r, 4));
      break;
    case 0x0F:
      if (end < 7) break;
      addressQuantity();
      m.text += ":";
      // Byte 6 is the byte count, so the values start at 7. How many are shown follows from the
      // quantity, not from that count.
      f["values"] = Bits(r, 7, Be16(r, 4), &m.text);
      break;
    case 0x10:
      if (end < 7) break;
      addressQuantity();
      m.text += ":";
      f["values"] = Registers(r, 7, Be16(r, 4), &m.text);
      break;
    case 0x14:
    case 0x15:
      if (end >= 3) m.text += ", " + std::to_string(r[2]) + " bytes";
      break;
    case 0x16:
      if (end < 8) break;
      f["address"] = Be16(r, 2);
      f["and_mask"] = Be16(r, 4);
      f["or_mask"] = Be16(r, 6);
      m.text += " " + std::to_string(Be16(r, 2)) + ", and " + Hex4(Be16(r, 4)) + ", or " +
                Hex4(Be16(r, 6));
      break;
    case 0x17:
      if (end < 11) break;
      f["read_address"] = Be16(r, 2);
      f["read_quantity"] = Be16(r, 4);
      f["write_address"] = Be16(r, 6);
      f["write_quantity"] = Be16(r, 8);
      m.text += ": read " + std::to_string(Be16(r, 2)) + ", quantity " +
                std::to_string(Be16(r, 4)) + "; write " + std::to_string(Be16(r, 6)) +
                ", quantity " + std::to_string(Be16(r, 8)) + ":";
      // The write part has its own quantity at 8 and a byte count at 10, which puts the first
      // value at 11.
      f["values"] = Registers(r, 11, Be16(r, 8), &m.text);
      break;
    case 0x18:
      if (end < 4) break;
      f["address"] = Be16(r, 2);
      m.text += " " + std::to_string(Be16(r, 2));
      break;
    case 0x2B:
      if (end >= 5 && r[2] == 0x0E) {
        f["read_code"] = r[3];
        f["object_id"] = r[4];
        m.text += ", read code " + std::to_string(r[3]) + ", object " + std::to_string(r[4]);
      } else {
        // Leaves out address, function and the third byte: a ten-byte frame has end = 8 and
        // reports 5 bytes.
        m.text += ", " + std::to_string(end >= 3 ? end - 3 : 0) + " bytes";
      }
      break;
    default:
      break;
  }
  return m;
}

FrameMeaning StandardAnswer(const Bytes& request, const Bytes& a) {
  FrameMeaning m;
  m.function = FunctionText(a);
  m.name = StandardName(a);
  auto& f = m.fields;
  const std::size_t end = a.size() - 2;
  // An answer with coils or inputs tells only how many whole bytes it carries; the exact number of
  // bits stands in the request. For 10 coils the answer holds 2 bytes: with the request 10 values
  // are shown, without it all 16.
  const bool paired = request.size() >= 6 && request[1] == a[1];
  switch (a[1]) {
    case 0x01:
    case 0x02:
      if (end < 3) break;
      m.text = a[1] == 0x01 ? "coils" : "inputs";
      f["values"] = Bits(a, 3, paired ? Be16(request, 4) : 8u * a[2], &m.text);
      break;
    case 0x03:
    case 0x04:
    case 0x17:
      if (end < 3) break;
      m.text = "registers";
      // Byte 2 counts bytes and a register takes two, so a count of 4 gives two values.
      f["values"] = Registers(a, 3, a[2] / 2u, &m.text);
      break;
    case 0x05:
    case 0x06:
    case 0x08:
    case 0x16:
      // The answer is laid out like its request, so the same reader serves both and the text
      // becomes, say, "done: write single register 5 = 7". The reference f stays valid because m
      // is assigned to, not replaced.
      m = StandardRequest(a);  // an echo of the request
      m.text = "done: " + m.text;
      break;
    case 0x07:
      if (end < 3) break;
      f["status"] = a[2];
      m.text = "status 0x" + Hex2(a[2]);
      break;
    case 0x0B:
      if (end < 6) break;
      f["status"] = Be16(a, 2);
      f["event_count"] = Be16(a, 4);
      m.text = "status " + Hex4(Be16(a, 2)) + ", " + std::to_string(Be16(a, 4)) + " events";
      break;
    case 0x0F:
    case 0x10:
      if (end < 6) break;
      f["address"] = Be16(a, 2);
      f["quantity"] = Be16(a, 4);
      m.text = "written " + std::to_string(Be16(a, 2)) + ", quantity " + std::to_string(Be16(a, 4));
      break;
    case 0x0C:
    case 0x11:
    case 0x14:
    case 0x15:
      if (end < 3) break;
      f["data"] = HexOf(a, 3, end);
      m.text = std::to_string(a[2]) + " bytes: " + HexOf(a, 3, end);
      break;
    case 0x18:
      if (end < 6) break;
      m.text = std::to_string(Be16(a, 4)) + " values:";
      // Here the byte count takes two bytes (2 and 3) and the number of values follows at 4, so
      // the values begin at 6.
      f["values"] = Registers(a, 6, Be16(a, 4), &m.text);
      break;
    case 0x2B: {
      // DescribeAnswer lets no answer under five bytes through, so a[2] can be read. The
      // identification header runs up to the object count in a[7], hence the 8.
      if (a[2] != 0x0E || end < 8) {
        m.text = std::to_string(end >= 3 ? end - 3 : 0) + " bytes";
        break;
      }
      f["read_code"] = a[3];
      f["conformity"] = a[4];
      f["more"] = a[5] == 0xFF;
      f["next_object"] = a[6];
      nlohmann::ordered_json objects = nlohmann::ordered_json::object();
      std::size_t at = 8;
      // An object is an id, a length and that many bytes: one at 8 with length 3 has its value at
      // 10 to 12, and the next starts at 13. The test for the two header bytes must come before
      // a[at + 1] is read. An object that would run into the checksum ends the list; those before
      // it are kept.
      for (unsigned i = 0; i < a[7] && at + 2 <= end && at + 2 + a[at + 1] <= end; ++i) {
        const std::string value(reinterpret_cast<const char*>(a.data() + at + 2), a[at + 1]);
        // If an id occurs twice, the later value replaces the earlier one in the fields, while the
        // text lists both.
        objects[std::to_string(a[at])] = value;
        if (!m.text.empty()) m.text += ", ";
        m.text += "object " + std::to_string(a[at]) + " \"" + value + "\"";
        at += 2 + a[at + 1];
      }
      f["objects"] = objects;
      if (m.text.empty()) m.text = "no objects";
      break;
    }
    default:
      m.text = std::to_string(end >= 2 ? end - 2 : 0) + " bytes";
      break;
  }
  if (m.text.empty()) m.text = "ok";
  return m;
}

// The length of a 2B/0E answer: the controller's identification layout. A
// chain of objects that already runs past the line's capacity is no frame:
// the listener looks for the next one at once instead of waiting for more.
FrameLength IdentificationLength(const Bytes& p) {
  std::size_t atLeast = 0;
  const int length = qmx_answer_length(nullptr, 0, p.data(), p.size(), &atLeast);
  // atLeast starts at 0, so a plain request for more bytes, with no minimum reported, still means
  // waiting.
  if (length == QMX_LAYOUT_NEED_MORE && atLeast > QMX_PROTOCOL_FRAME_CAPACITY) return NoLayout();
  return FromLayout(length);
}

// The standard answer layouts that do not need the request.
FrameLength StandardAnswerLength(const Bytes& p) {
  switch (p[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0C:
    case 0x11:
    case 0x14:
    case 0x15:
    case 0x17:
      // The 5 is address, function, count byte and two checksum bytes: two registers give a count
      // of 4 and a frame of 9.
      return p.size() < 3 ? NeedMore() : Known(5u + p[2]);
    case 0x05:
    case 0x06:
    case 0x0B:
    case 0x0F:
    case 0x10:
      return Known(8);
    case 0x07:
      return Known(5);
    case 0x16:
      return Known(10);
    case 0x18:
      // The two-byte count also covers the number of values that follows it. With two values it is
      // 6, and address, function, the count itself and the checksum add 6 more, which makes 12.
      return p.size() < 4 ? NeedMore() : Known(6u + Be16(p, 2));
    case 0x2B:
      if (p.size() < 3) return NeedMore();
      return p[2] == 0x0E ? IdentificationLength(p) : NoLayout();
    // Function 0x08 ends up here too: its answer is as long as its request, which only
    // AnswerLength knows.
    default:
      return NoLayout();
  }
}

}  // namespace

// Expects the code without the exception bit: 0x83 is not standard, 0x83 & 0x7F is. Callers that
// may hold an exception answer mask it first.
bool StandardFunction(std::uint8_t function) {
  switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10:
    case 0x11:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x2B:
      return true;
    default:
      return false;
  }
}

bool KnownFunction(std::uint8_t function) {
  for (std::uint8_t code : kControllerFunctions) {
    if (function == code) return true;
  }
  return StandardFunction(function);
}

// Can be called again as bytes arrive: it asks for more until the byte that decides the length is
// there, and for most standard codes the function byte is enough.
FrameLength RequestLength(const Bytes& p) {
  if (p.size() < 2) return NeedMore();
  const std::uint8_t function = p[1];
  switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x08:
      return Known(8);
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
      return Known(4);
    case 0x0F:
    case 0x10:
      // Nine bytes surround the values: address, function, start, quantity, byte count and
      // checksum. Two registers make p[6] = 4 and a request of 13 bytes.
      return p.size() < 7 ? NeedMore() : Known(9u + p[6]);
    case 0x14:
    case 0x15:
      return p.size() < 3 ? NeedMore() : Known(5u + p[2]);
    case 0x16:
      return Known(10);
    case 0x17:
      // The second address and quantity move the byte count to offset 10 and raise the fixed part
      // to 13.
      return p.size() < 11 ? NeedMore() : Known(13u + p[10]);
    case 0x18:
      return Known(6);
    default:
      break;
  }
  // A variable list, 2B/0D and codes nobody here knows have none.
  return FromLayout(qmx_request_length(p.data(), p.size()));
}

// Compares the answer with its request as early as its bytes allow, so a frame from another device
// or for another function is turned down without waiting for its end.
FrameLength AnswerLength(const Bytes& request, const Bytes& p) {
  if (request.size() < 4 || p.empty()) return NeedMore();
  if (p[0] != request[0]) return NoLayout();
  if (p.size() < 2) return NeedMore();
  // An exception is the request's function with the top bit set, a code and the checksum: 0x83
  // answers 0x03 in 5 bytes. This has to come before the next test, which would reject the changed
  // function byte.
  if (p[1] == (request[1] | 0x80)) return Known(5);
  if (p[1] != request[1]) return NoLayout();
  switch (p[1]) {
    case 0x08:
      return Known(request.size());  // the diagnostics echo their data
    case 0x2B:
      if (p.size() < 3) return NeedMore();
      return p[2] == request[2] ? StandardAnswerLength(p) : NoLayout();
    default:
      if (StandardFunction(p[1])) return StandardAnswerLength(p);
      break;
  }
  // For the other controller codes the third byte is the low half of the request code, so a
  // different one means an answer to something else. Tunnel frames skip this test.
  if (p[1] != QMX_TUNNEL_FUNCTION) {
    if (p.size() < 3) return NeedMore();
    if (p[2] != request[2]) return NoLayout();
  }
  return FromLayout(qmx_answer_length(request.data(), request.size(), p.data(), p.size(), nullptr));
}

FrameLength AnswerLengthAlone(const Bytes& p) {
  if (p.size() < 2) return NeedMore();
  // With no request to compare, the top bit alone proves little, so the rest of the byte must be a
  // function known here.
  if ((p[1] & 0x80) && KnownFunction(p[1] & 0x7F)) return Known(5);
  if (StandardFunction(p[1])) return StandardAnswerLength(p);
  if (p.size() < 3) return NeedMore();
  // The controller's answers that no request looks like (the others repeat
  // their request or are as short as one).
  switch (p[1] << 8 | p[2]) {
    case QMX_REQUEST_READ_VARIABLE:
    case QMX_REQUEST_WRITE_VARIABLE:
    case QMX_REQUEST_FILE_WRITE_BLOCK:
    case QMX_REQUEST_READ_CLOCK:
    case QMX_REQUEST_READ_PENDING_ALARMS:
    case QMX_REQUEST_READ_HISTORICAL_ALARMS:
      return FromLayout(qmx_answer_length(nullptr, 0, p.data(), p.size(), nullptr));
    default:
      return NoLayout();
  }
}

// Tests whether a whole answer belongs to the request, beyond address and function: by its byte
// count, by the parts it repeats or by being an exact echo. An exception needs no more than the
// matching function. Codes without a case of their own are accepted on address and function alone.
bool AnswerAgrees(const Bytes& request, const Bytes& a) {
  if (request.size() < 4 || a.size() < 5 || a[0] != request[0]) return false;
  if (a[1] == (request[1] | 0x80)) return true;
  if (a[1] != request[1]) return false;
  // Compares the half-open range from up to to; a frame that ends before to counts as different.
  auto same = [&](std::size_t from, std::size_t to) {
    if (request.size() < to || a.size() < to) return false;
    for (std::size_t i = from; i < to; ++i) {
      if (request[i] != a[i]) return false;
    }
    return true;
  };
  switch (a[1]) {
    case 0x01:
    case 0x02:
      // Rounds up to whole bytes: 10 coils need (10 + 7) / 8 = 2.
      return request.size() >= 8 && a[2] == (Be16(request, 4) + 7) / 8;
    case 0x03:
    case 0x04:
      return request.size() >= 8 && a[2] == 2 * Be16(request, 4);
    case 0x17:
      return request.size() >= 13 && a[2] == 2 * Be16(request, 4);
    case 0x05:
    case 0x06:
    case 0x08:
    case 0x15:
    case 0x16:
      // These answers repeat the request byte for byte, so the comparison includes the checksum.
      return a == request;
    case 0x0F:
    case 0x10:
      return same(2, 6);
    case 0x2B:
      return same(2, 4);
    case 0x41:
      if (request[2] == 0x04) {
        // The records carry the ids asked, in order.
        std::size_t at = 4;
        // Ids are two bytes each from offset 4, and the bound keeps the checksum from being read
        // as one: a ten-byte request yields the ids at 4 and 6.
        for (std::size_t id = 4; id + 2 + 2 <= request.size(); id += 2) {
          if (at + 4 > a.size() - 2 || Be16(a, at) != Be16(request, id)) return false;
          // A record is four bytes, the last of them the length of its data, and then the data:
          // with length 2 the next record starts 6 further on. The check above has made sure that
          // the length byte lies before the checksum.
          at += 4 + a[at + 3];
        }
        return true;
      }
      return same(4, 6);
    case 0x42:
    case 0x48:
      return same(4, 6);
    case 0x44:
      return a == request;
    case 0x64:
      // Only 0x6407 has to come back as an exact echo; the other 0x64 requests pass.
      return request[2] != 0x07 || a == request;
    case QMX_TUNNEL_FUNCTION:
      return same(2, 3) && a.size() > 4 && request.size() > 4 && a[4] == request[4];
    default:
      return true;
  }
}

// Gives an early confirmation from the first three bytes of an answer. False means only that
// nothing is confirmed: exceptions and functions without a case here get it as well.
bool AnswerPrefixAgrees(const Bytes& request, const Bytes& p) {
  if (p.size() < 3 || request.size() < 8 || p[0] != request[0] || p[1] != request[1]) {
    return false;
  }
  switch (p[1]) {
    case 0x01:
    case 0x02:
      return p[2] == (Be16(request, 4) + 7) / 8;
    case 0x03:
    case 0x04:
    case 0x17:
      return p[2] == 2 * Be16(request, 4);
    default:
      return false;
  }
}

// Checks a request against itself: quantities within their limits and byte counts that match them.
// Functions without such a rule pass, so true is no proof that the bytes are a request.
bool RequestAgrees(const Bytes& r) {
  if (r.size() < 4) return false;
  auto quantityIn = [&](std::size_t at, unsigned most) {
    // The 4 covers the quantity and the checksum, and the size is tested first, so Be16 never
    // reads past the end.
    return r.size() >= at + 4 && Be16(r, at) >= 1 && Be16(r, at) <= most;
  };
  switch (r[1]) {
    case 0x01:
    case 0x02:
      return quantityIn(4, 2000);
    case 0x03:
    case 0x04:
      return quantityIn(4, 125);
    case 0x05:
      return r.size() >= 8 && (Be16(r, 4) == 0xFF00 || Be16(r, 4) == 0x0000);
    case 0x0F:
      // quantityIn has already required eight bytes, so r[6] exists. For 10 coils it must be 2.
      return quantityIn(4, 1968) && r[6] == (Be16(r, 4) + 7) / 8;
    case 0x10:
      return quantityIn(4, 123) && r[6] == 2 * Be16(r, 4);
    case 0x17:
      // The second call requires twelve bytes, which covers r[10]; the order of the tests matters
      // for that.
      return quantityIn(4, 125) && quantityIn(8, 121) && r[10] == 2 * Be16(r, 8);
    default:
      return true;
  }
}

FrameMeaning DescribeRequest(const Bytes& request) {
  // Address, function and checksum already take four bytes, so anything shorter is shown as plain
  // hex.
  if (request.size() < 4) return {"", "", "short frame " + BytesHex(request), {}};
  if (StandardFunction(request[1])) return StandardRequest(request);
  const FrameEvent event = qmxcli::DecodeRequest(request);
  FrameMeaning m;
  m.function = Hex4(event.code);
  m.name = ControllerName(request);
  m.text = event.meaning;
  return m;
}

FrameMeaning DescribeAnswer(const Bytes& request, const Bytes& answer) {
  if (answer.size() < 5) return {"", "", "short frame " + BytesHex(answer), {}};
  const bool standard = StandardFunction(answer[1] & 0x7F);
  FrameMeaning m;
  if (answer[1] & 0x80) {
    // A controller exception does not repeat the low half of the request code, so it is taken from
    // the request: 41 01 answered by C1 02 gives 0x4101. Without a request the low half stays 0,
    // which gives 0x4100.
    m.function = standard ? FunctionText(answer)
                          : Hex4(static_cast<unsigned>(answer[1] & 0x7F) << 8 |
                                 (request.size() > 2 ? request[2] : 0));
    m.name =
        standard ? StandardName(answer) : ControllerName(request.size() > 2 ? request : answer);
    m.fields["exception"] = answer[2];
    m.text = "exception " + std::to_string(answer[2]) + ", " + ExceptionName(answer[2]);
    return m;
  }
  if (standard) return StandardAnswer(request, answer);
  // Without a usable request the answer takes its place, so code and name are read from the
  // answer's own second and third bytes.
  const Bytes& asked = request.size() >= 4 ? request : answer;
  const FrameEvent event = qmxcli::DecodeAnswer(asked, answer);
  m.function = Hex4(event.code);
  m.name = ControllerName(asked);
  m.text = event.meaning;
  return m;
}

}  // namespace qmxcli
