// Decoding frames, the library's frame tap and saved log lines into events.
#include "wire/frame_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "wire/saved_log.h"

namespace qmxcli {
namespace {

// The bytes with their checksum appended, low byte first.
Bytes Frame(Bytes bytes) {
  // The checksum must be taken before anything is appended, since it covers just the bytes passed
  // in. For F7 41 01 00 12 34 it is 0xD825, so 25 D8 follows.
  std::uint16_t crc = qmx_crc16_modbus(bytes.data(), bytes.size());
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

// Writes a frame as a saved log line that TraceReader can read back: stamp, tag, a zero-padded
// byte count in brackets, then the bytes in hex. An eight-byte frame starts its dump with "(008)".
// The count has to match the bytes that follow, because a line that counts more than it gives
// yields no event.
std::string TraceLine(const char* stamp, const char* tag, const Bytes& bytes) {
  char text[1024];
  int n = std::snprintf(text, sizeof text, "%s %s: (%03zu)", stamp, tag, bytes.size());
  // n is the write position and grows by three characters per byte. snprintf returns the length it
  // wanted, not what fitted, so the whole line has to stay below the 1024 characters of text; with
  // these stamps that allows about 330 bytes.
  for (std::uint8_t byte : bytes) n += std::snprintf(text + n, sizeof text - n, " %02X", byte);
  return text;
}

// Shared by several tests as the request to be answered. The variable number travels high byte
// first, so 11 04 is 0x1104.
const Bytes kRead1104 = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04});

TEST(FrameDecode, ChecksumIsModbus) {
  // A plain array without a terminating zero, so sizeof is exactly the nine digits. Their
  // CRC-16/MODBUS is the published check value 0x4B37.
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(qmx_crc16_modbus(digits, sizeof digits), 0x4B37);
  EXPECT_EQ(Frame({0xF7, 0x41, 0x01, 0x00, 0x12, 0x34}),
            (Bytes{0xF7, 0x41, 0x01, 0x00, 0x12, 0x34, 0x25, 0xD8}));
}

TEST(FrameDecode, RequestsSayWhatTheyAsk) {
  struct Case {
    Bytes frame;
    std::uint16_t code;
    const char* meaning;
  };
  // Byte order differs within a frame. Variable numbers come high byte first, but written values
  // low byte first: 2D 01 is 0x012D, or 301, and 00 00 20 40 is 0x40200000, the float 2.5. The
  // clock is a low-first count of seconds since 1970: C0 71 E0 65 is 0x65E071C0, or 1709208000,
  // noon on 2024-02-29.
  const Case cases[] = {
      {kRead1104, 0x4101, "read 0x1104"},
      {Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x11, 0x07}), 0x4104, "read list 0x1104 0x1107"},
      {Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2D, 0x01}), 0x4201,
       "write 0x1104 UInt16 301"},
      {Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x0A, 0x0B, 0x02, 'h', 'i'}), 0x4201,
       "write 0x110A String \"hi\""},
      {Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x07, 0x08, 0x04, 0x00, 0x00, 0x20, 0x40}), 0x4201,
       "write 0x1107 Float32 2.5"},
      {Frame({0xF7, 0x2B, 0x0E, 0x03, 0x00}), 0x2B0E, "identify object 0"},
      {Frame({0xF7, 0x44, 0x01, 0x00, 0x20, 0x01, 0x02}), 0x4401, "execute 0x2001 stage 2"},
      {Frame({0xF7, 0x64, 0x0B, 0x00}), 0x640B, "read clock"},
      {Frame({0xF7, 0x64, 0x0C, 0x00, 0xC0, 0x71, 0xE0, 0x65}), 0x640C,
       "set clock 2024-02-29 12:00:00"},
      {Frame({0xF7, 0x65, 0x04, 0x00, 0x00, 0x0A}), 0x6504, "alarm history from 10"},
      {Frame({0xF7, 0x48, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}),
       0x4802, "file 7 block at 256, 2 bytes (last)"},
      {Frame({0xF7, 0x6E, 0x01, 0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00}), 0xFF03,
       "tunnel file close"},
  };
  for (const Case& c : cases) {
    FrameEvent event = DecodeRequest(c.frame);
    EXPECT_EQ(event.kind, FrameEvent::Kind::Request);
    EXPECT_EQ(event.code, c.code) << c.meaning;
    EXPECT_EQ(event.meaning, c.meaning);
  }
  // An event decoded on its own has no time column and no retry note; those appear when a decoder
  // has followed the exchange.
  EXPECT_EQ(EventText(DecodeRequest(kRead1104)), "tx 0x4101 read 0x1104");
}

TEST(FrameDecode, AnswersCarryValuesAndExceptionsTheirNames) {
  struct Case {
    Bytes request;
    Bytes answer;
    FrameEvent::Kind kind;
    const char* meaning;
  };
  // Values depend on the type byte before the length: with type 5, 2C 01 is 300, while with type
  // 4, FE FF is the signed -2. Type 0 with length 0 marks one variable as unreadable without
  // spoiling the rest of the list. An exception sets the top bit of the function byte, 0x41
  // becoming 0xC1. The frame from address 5 has a correct checksum, so the address alone makes it
  // invalid, and an empty answer stands for a timeout.
  const Case cases[] = {
      {kRead1104, Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01}),
       FrameEvent::Kind::Answer, "0x1104 UInt16 300"},
      {kRead1104, Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x04, 0x02, 0xFE, 0xFF}),
       FrameEvent::Kind::Answer, "0x1104 Int16 -2"},
      {kRead1104, Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x0C, 0x03, 0x00, 0xFF, 0x10}),
       FrameEvent::Kind::Answer, "0x1104 Binary 00FF10"},
      {Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x11, 0x05}),
       Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01, 0x11, 0x05, 0x00, 0x00}),
       FrameEvent::Kind::Answer, "0x1104 UInt16 300, 0x1105 unreadable"},
      {Frame({0xF7, 0x64, 0x0B, 0x00}), Frame({0xF7, 0x64, 0x0B, 0x00, 0xC0, 0x71, 0xE0, 0x65}),
       FrameEvent::Kind::Answer, "clock 2024-02-29 12:00:00"},
      {Frame({0xF7, 0x2B, 0x0E, 0x03, 0x00}),
       Frame({0xF7, 0x2B, 0x0E, 0x03, 0x83, 0x00, 0x00, 0x02, 0x00, 0x03, 'Q', 'M', 'X', 0x01, 0x01,
              '2'}),
       FrameEvent::Kind::Answer, "object 0 \"QMX\", object 1 \"2\""},
      {kRead1104, Frame({0xF7, 0xC1, 0x02}), FrameEvent::Kind::Exception,
       "exception 2, illegal data address (0x8002)"},
      {kRead1104, Frame({0xF7, 0xC1, 0xFF}), FrameEvent::Kind::Invalid,
       "exception 255, taken as no answer"},
      {kRead1104, Frame({0x05, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01}),
       FrameEvent::Kind::Invalid, "from address 5 instead of 247, ignored"},
      {kRead1104, Bytes{0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01, 0x00, 0x00},
       FrameEvent::Kind::Invalid, "wrong checksum, ignored"},
      {kRead1104, Bytes{}, FrameEvent::Kind::Timeout, "timeout"},
  };
  for (const Case& c : cases) {
    FrameEvent event = DecodeAnswer(c.request, c.answer);
    EXPECT_EQ(event.kind, c.kind) << c.meaning;
    EXPECT_EQ(event.meaning, c.meaning);
    // Timeouts and rejected frames count as the receiving side too.
    EXPECT_FALSE(event.tx());
  }
}

TEST(FrameDecode, ExceptionNames) {
  struct Case {
    int code;
    const char* text;
  };
  // The bracketed number is 0x8000 plus the code, so 10 gives 0x800A. Code 7 has no name of its
  // own and shows the fallback text.
  const Case cases[] = {
      {1, "exception 1, illegal function (0x8001)"},
      {2, "exception 2, illegal data address (0x8002)"},
      {3, "exception 3, illegal data value (0x8003)"},
      {4, "exception 4, server device failure (0x8004)"},
      {5, "exception 5, acknowledge (0x8005)"},
      {6, "exception 6, server device busy (0x8006)"},
      {8, "exception 8, memory parity error (0x8008)"},
      {0x0A, "exception 10, gateway path unavailable (0x800A)"},
      {0x0B, "exception 11, gateway target failed to respond (0x800B)"},
      {7, "exception 7, unknown exception (0x8007)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExceptionText(c.code), c.text);
}

// Times are passed in milliseconds. A repeat of the same request after a timeout raises the
// attempt number, up to three; an exception ends the exchange, so the count starts again at 1.
TEST(FrameDecode, DecoderCountsRetriesAndMeasuresTheAnswer) {
  FrameDecoder decoder;
  std::vector<FrameEvent> events;
  events.push_back(decoder.Request(kRead1104, 0));
  events.push_back(decoder.Answer({}, 200));
  events.push_back(decoder.Request(kRead1104, 201));
  events.push_back(decoder.Answer(Frame({0xF7, 0xC1, 0x02}), 203.25));
  // The same request again after an exception is a new exchange.
  events.push_back(decoder.Request(kRead1104, 300));
  events.push_back(decoder.Answer({}, 500));
  events.push_back(decoder.Request(kRead1104, 501));
  events.push_back(decoder.Answer({}, 701));
  events.push_back(decoder.Request(kRead1104, 702));
  events.push_back(decoder.Answer({}, 902));
  // A fourth time is the next exchange's first attempt.
  events.push_back(decoder.Request(kRead1104, 903));
  const int attempts[] = {1, 2, 1, 2, 3, 1};
  // Requests and answers alternate, which puts the requests at the even indexes.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(events[2 * i].attempt, attempts[i]) << i;
  EXPECT_EQ(events[3].kind, FrameEvent::Kind::Exception);
  // Measured from the latest attempt, 203.25 - 201, not from the first one at 0.
  EXPECT_DOUBLE_EQ(events[3].rttMs, 2.25);
  EXPECT_EQ(EventText(events[2]), "   0.201 tx 0x4101 read 0x1104 (retry 1)");
  // 2.25 is an exact tie at one decimal: the text shows 2.2, while the JSON below gives 2.3.
  EXPECT_EQ(EventText(events[3]),
            "   0.203 rx 0x4101 exception 2, illegal data address (0x8002) (2.2 ms)");
  EXPECT_EQ(EventText(events[1]), "   0.200 rx 0x4101 timeout (200.0 ms)");

  nlohmann::ordered_json json = EventJson(events[3]);
  EXPECT_EQ(json["dir"], "rx");
  EXPECT_EQ(json["kind"], "exception");
  // The code is that of the request, although the answer itself carried 0xC1.
  EXPECT_EQ(json["code"], "0x4101");
  EXPECT_EQ(json["request"], "ReadVariable");
  EXPECT_EQ(json["exception"], 2);
  EXPECT_EQ(json["exception_name"], "illegal data address");
  EXPECT_DOUBLE_EQ(json["rtt_ms"].get<double>(), 2.3);
  // The JSON counts attempts from 1, so the text's "retry 1" is attempt 2 here.
  EXPECT_EQ(EventJson(events[2])["attempt"], 2);
}

TEST(FrameDecode, LogLinesFeedTheDecoder) {
  Bytes answer = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01});
  const std::string lines[] = {
      "24-Dec-26 23:59:59.990 INF: COM1 @ 115200 opened",
      "24-Dec-26 23:59:59.995 DBG: Read var 0x1104",
      TraceLine("24-Dec-26 23:59:59.998", "tx", kRead1104),
      TraceLine("25-Dec-26 00:00:00.001", "rx", answer),  // across midnight
      TraceLine("25-Dec-26 00:00:00.010", "tx", kRead1104),
      "25-Dec-26 00:00:00.210 rx: timeout",
      "not a log line",
      "25-Dec-26 00:00:00.300 tx: (008) F7 41",  // cut short: more counted than given
  };
  // The reader keeps state between lines: a request must be fed before its answer for the round
  // trip to be known.
  TraceReader reader;
  std::vector<FrameEvent> events;
  for (const std::string& line : lines) {
    for (FrameEvent& event : reader.Feed(line)) events.push_back(event);
  }
  // Eight lines give four events: the two messages, the unparsable line and the cut-short dump add
  // none. This stops the test before the indexing below could run past the end.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(EventText(events[0]), "   0.000 tx 0x4101 read 0x1104");
  // From 23:59:59.998 to 00:00:00.001 is 3 ms, although the time of day drops back to nearly zero.
  // The clock column counts from the first frame, not from the first log line.
  EXPECT_EQ(EventText(events[1]), "   0.003 rx 0x4101 0x1104 UInt16 300 (3.0 ms)");
  EXPECT_EQ(events[2].attempt, 1);  // a new exchange after a valid answer
  EXPECT_EQ(events[3].kind, FrameEvent::Kind::Timeout);
  EXPECT_DOUBLE_EQ(events[3].rttMs, 200);

  std::optional<LogLine> line = ParseLogLine("05-Mar-24 14:03:07.123 WRN: COM3: cannot open (2)");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->stamp, "05-Mar-24 14:03:07.123");
  EXPECT_EQ(line->tag, "WRN");
  // The message keeps its own colon; the split is at the one after the tag.
  EXPECT_EQ(line->message, "COM3: cannot open (2)");
  // Milliseconds since midnight, here 50587123; the date plays no part.
  EXPECT_DOUBLE_EQ(line->dayMs, ((14 * 60 + 3) * 60 + 7) * 1000 + 123);
  EXPECT_FALSE(ParseTraceBytes("timeout"));
  EXPECT_EQ(ParseTraceBytes("(002) 0A ff"), (Bytes{0x0A, 0xFF}));
}

// Builds an entry as the library's tap would deliver it. The attempt number is supplied here, not
// worked out by the decoder, and timeUs is in microseconds.
QMX_FRAME TapEntry(std::uint16_t kind, std::uint16_t attempt, std::uint64_t timeUs,
                   const Bytes& bytes, std::uint16_t detail = 0) {
  QMX_FRAME entry{};
  entry.kind = kind;
  entry.attempt = attempt;
  entry.timeUs = timeUs;
  entry.detail = detail;
  entry.port = 1;
  entry.length = static_cast<std::uint16_t>(bytes.size());
  // std::copy checks no bounds, so the frame has to fit the entry's byte array.
  std::copy(bytes.begin(), bytes.end(), entry.bytes);
  return entry;
}

TEST(FrameDecode, TapEntriesGiveEventsWithRoundTripsInMicroseconds) {
  Bytes answer = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01});
  Bytes broken = answer;
  // Inverting the last checksum byte guarantees a mismatch while the content stays the same.
  broken.back() ^= 0xFF;
  const QMX_FRAME entries[] = {
      TapEntry(QMX_FRAME_REQUEST, 1, 1'000'000, kRead1104),
      TapEntry(QMX_FRAME_DROPPED, 1, 1'000'900, broken, QMX_DROPPED_CRC),
      TapEntry(QMX_FRAME_TIMEOUT, 1, 1'060'000, {}),
      TapEntry(QMX_FRAME_REQUEST, 2, 1'060'100, kRead1104),
      TapEntry(QMX_FRAME_ECHO, 2, 1'060'200, kRead1104),
      TapEntry(QMX_FRAME_ANSWER, 2, 1'060'512, answer),
  };
  TapDecoder decoder;
  std::vector<FrameEvent> events;
  for (const QMX_FRAME& entry : entries) {
    std::optional<FrameEvent> event = decoder.Feed(entry);
    // Dropped frames and echoes must give events as well; the check also protects the dereference
    // below.
    ASSERT_TRUE(event);
    events.push_back(*event);
  }
  EXPECT_EQ(EventText(events[0]), "   0.000 tx 0x4101 read 0x1104");
  EXPECT_EQ(events[1].kind, FrameEvent::Kind::Invalid);
  EXPECT_EQ(events[1].dropped, "crc");
  EXPECT_EQ(events[1].rttUs, 900);
  // The dropped frame did not end the wait: the timeout is still measured from the request,
  // 1060000 - 1000000.
  EXPECT_EQ(EventText(events[2]), "   0.060 rx 0x4101 timeout (60000 us)");
  EXPECT_EQ(EventText(events[3]), "   0.060 tx 0x4101 read 0x1104 (retry 1)");
  EXPECT_EQ(EventJson(events[4])["dropped"], "echo");
  // 1060512 - 1060100 is 412 us, counted from the second attempt and undisturbed by the echo
  // between. The clock column counts from the first entry: 60512 us rounds to 0.061 s.
  EXPECT_EQ(EventText(events[5]), "   0.061 rx 0x4101 0x1104 UInt16 300 (412 us)");
  nlohmann::ordered_json json = EventJson(events[5]);
  EXPECT_EQ(json["rtt_us"], 412);
  EXPECT_EQ(json["kind"], "answer");
}

}  // namespace
}  // namespace qmxcli
