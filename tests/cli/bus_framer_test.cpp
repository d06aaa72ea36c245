// Cutting a listened-to byte stream into frames, pairing requests with
// answers, and telling noise and time-outs.
#include "bus_framer.h"

#include <gtest/gtest.h>

namespace qmxcli {
namespace {

Bytes Frame(Bytes bytes) {
  std::uint16_t crc = Crc16(bytes.data(), bytes.size());
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Part(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

const Bytes kRead1104 = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04});
const Bytes kValue1104 = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01});
const Bytes kRead7777 = Frame({0xF7, 0x41, 0x01, 0x00, 0x77, 0x77});
const Bytes kException2 = Frame({0xF7, 0xC1, 0x02});
const Bytes kList = Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x12, 0x01});
const Bytes kListAnswer =
    Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01, 0x12, 0x01, 0x00, 0x00});
const Bytes kClock = Frame({0xF7, 0x64, 0x0B, 0x00});
const Bytes kClockAnswer = Frame({0xF7, 0x64, 0x0B, 0x00, 0xC0, 0x71, 0xE0, 0x65});

struct Chunk {
  Bytes bytes;
  double atMs;
};

// "request", "answer", "exception", "timeout", "noise 3", with the attempt
// of a repeated request ("request 2").
std::vector<std::string> Kinds(const std::vector<BusEvent>& events) {
  std::vector<std::string> kinds;
  for (const BusEvent& event : events) {
    if (event.kind == BusEvent::Kind::Noise) {
      kinds.push_back("noise " + std::to_string(event.noise.size()));
      continue;
    }
    static const char* const names[] = {"request", "answer", "exception", "timeout", "invalid"};
    std::string kind = names[static_cast<int>(event.frame.kind)];
    if (event.frame.tx() && event.frame.attempt > 1)
      kind += " " + std::to_string(event.frame.attempt);
    kinds.push_back(kind);
  }
  return kinds;
}

// Feeds the chunks with the line quiet between them (idle looks every ms).
std::vector<BusEvent> Listen(const std::vector<Chunk>& chunks, double endMs) {
  BusFramer framer(115200, 1000);
  std::vector<BusEvent> events;
  auto add = [&events](std::vector<BusEvent> more) {
    events.insert(events.end(), more.begin(), more.end());
  };
  double now = 0;
  for (const Chunk& chunk : chunks) {
    for (; now < chunk.atMs; now += 1) add(framer.Idle(now));
    add(framer.Feed(chunk.bytes.data(), chunk.bytes.size(), chunk.atMs));
  }
  for (; now < endMs; now += 1) add(framer.Idle(now));
  add(framer.Finish(endMs));
  return events;
}

TEST(BusFramer, CutsPairsAndReportsWhatItSaw) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<std::string> kinds;
  };
  Bytes corrupt = kValue1104;
  corrupt[8] ^= 0x40;
  const Case cases[] = {
      {"a request and its answer", {{kRead1104, 10}, {kValue1104, 13}}, {"request", "answer"}},
      {"an answer in two pieces with a pause between",
       {{kRead1104, 10}, {Part(kValue1104, 0, 4), 13}, {Part(kValue1104, 4, 12), 33}},
       {"request", "answer"}},
      {"request and answer in one read, a list whose length its header does not tell",
       {{Join(kList, kListAnswer), 10}},
       {"request", "answer"}},
      {"an exception answer", {{kRead7777, 10}, {kException2, 12}}, {"request", "exception"}},
      {"a corrupted answer, then the host's retry",
       {{kRead1104, 10}, {corrupt, 13}, {kRead1104, 220}, {kValue1104, 223}},
       {"request", "noise 12", "timeout", "request 2", "answer"}},
      {"a request nobody answers, then the next one",
       {{kRead1104, 10}, {kClock, 300}, {kClockAnswer, 303}},
       {"request", "timeout", "request", "answer"}},
      {"a last request without answer times out", {{kClock, 10}}, {"request", "timeout"}},
      {"stray bytes on a quiet line", {{Bytes{0x00, 0xFF, 0x13}, 10}}, {"noise 3"}},
      {"stray bytes before a frame",
       {{Join(Bytes{0x55, 0x55}, kRead1104), 10}, {kValue1104, 13}},
       {"noise 2", "request", "answer"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kinds(Listen(c.chunks, 2000)), c.kinds) << c.what;
  }
}

TEST(BusFramer, AReaderThatLooksLateStillJoinsThePieces) {
  // The second piece was read long after the first, without a quiet look
  // between: the pieces are still one answer.
  BusFramer framer(115200, 1000);
  std::vector<BusEvent> events = framer.Feed(kRead1104.data(), kRead1104.size(), 10);
  const Bytes first = Part(kValue1104, 0, 5);
  const Bytes second = Part(kValue1104, 5, 12);
  for (const Chunk& chunk : {Chunk{first, 13}, Chunk{second, 400}}) {
    auto more = framer.Feed(chunk.bytes.data(), chunk.bytes.size(), chunk.atMs);
    events.insert(events.end(), more.begin(), more.end());
  }
  auto rest = framer.Finish(500);
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"request", "answer"}));
}

TEST(BusFramer, AnswersCarryTheirDecodingAndDelay) {
  std::vector<BusEvent> events = Listen({{kRead1104, 10}, {kValue1104, 14.5}}, 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].frame.meaning, "read 0x1104");
  EXPECT_EQ(events[1].frame.meaning, "0x1104 UInt16 300");
  EXPECT_NEAR(events[1].frame.rttMs, 4.5, 0.01);
  EXPECT_EQ(BusEventJson(events[1])["bytes"], BytesHex(kValue1104));
  EXPECT_NE(BusEventText(events[1], true).find("[" + BytesHex(kValue1104) + "]"),
            std::string::npos);
}

TEST(BusFramer, ByteByByteGivesTheSameFrames) {
  // A slow reader or a USB adapter hands over bytes in any grouping.
  BusFramer framer(9600, 1000);
  std::vector<BusEvent> events;
  const Bytes stream = Join(Join(kRead1104, kValue1104), Join(kList, kListAnswer));
  double at = 0;
  for (std::uint8_t byte : stream) {
    auto more = framer.Feed(&byte, 1, at);
    events.insert(events.end(), more.begin(), more.end());
    at += 1.1;  // a character time at 9600 baud
  }
  auto rest = framer.Finish(at + 100);
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"request", "answer", "request", "answer"}));
}

TEST(BusFramer, FrameGapFollowsTheBaudRate) {
  EXPECT_NEAR(FrameGapMs(9600), 4.01, 0.01);
  EXPECT_NEAR(FrameGapMs(19200), 2.005, 0.01);
  EXPECT_DOUBLE_EQ(FrameGapMs(115200), 1.75);
}

TEST(FrameDecode, RequestLengthsAndAnswerShapes) {
  EXPECT_EQ(RequestFrameLength(kRead1104), 8u);
  EXPECT_EQ(RequestFrameLength(kClock), 6u);
  EXPECT_EQ(RequestFrameLength(kList), 0u);
  EXPECT_EQ(RequestFrameLength(Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 1, 2})), 12u);
  EXPECT_EQ(AnswerFits(kRead1104, kValue1104), AnswerShape::Exact);
  EXPECT_EQ(AnswerFits(kRead1104, kException2), AnswerShape::Exact);
  EXPECT_EQ(AnswerFits(kRead1104, kRead7777), AnswerShape::No);  // a request is no read answer
  EXPECT_EQ(AnswerFits(kList, kListAnswer), AnswerShape::Exact);
  EXPECT_EQ(AnswerFits(kClock, kClockAnswer), AnswerShape::Exact);
  EXPECT_EQ(AnswerFits(kClock, kValue1104), AnswerShape::No);
}

}  // namespace
}  // namespace qmxcli
