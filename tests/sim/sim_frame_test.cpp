// The simulator's framing: checksum, frame lengths, and how the byte stream
// is cut into frames addressed to it.
#include "sim_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qmxsim::Bytes;

Bytes WithCrc(Bytes frame) {
  qmxsim::AppendCrc(frame);
  return frame;
}

TEST(SimCrc, CheckValueAndKnownFrame) {
  const std::string digits = "123456789";
  EXPECT_EQ(qmxsim::Crc16(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), 9)),
            0x4B37);
  EXPECT_EQ(WithCrc({0xF7, 0x41, 0x01, 0x00, 0x12, 0x34}),
            (Bytes{0xF7, 0x41, 0x01, 0x00, 0x12, 0x34, 0x25, 0xD8}));
  EXPECT_EQ(WithCrc({0xF7, 0x2B, 0x0E, 0x03, 0x00}),
            (Bytes{0xF7, 0x2B, 0x0E, 0x03, 0x00, 0xB9, 0x02}));
  EXPECT_TRUE(qmxsim::CrcValid(Bytes{0xF7, 0x64, 0x0B, 0x00, 0x74, 0xBF}));
  EXPECT_FALSE(qmxsim::CrcValid(Bytes{0xF7, 0x64, 0x0B, 0x00, 0x74, 0xBE}));
}

TEST(SimFramer, ExpectedLengthsFollowTheHeader) {
  struct Case {
    Bytes prefix;
    std::size_t length;
  } cases[] = {
      {{0xF7, 0x2B, 0x0E}, 7},
      {{0xF7, 0x41, 0x01}, 8},
      {{0xF7, 0x64, 0x0B}, 6},
      {{0xF7, 0x64, 0x0C}, 10},
      {{0xF7, 0x44, 0x01}, 9},
      {{0xF7, 0x42, 0x01, 0x00, 0x00, 0x10, 0x06}, 0},  // length byte not seen yet
      {{0xF7, 0x42, 0x01, 0x00, 0x00, 0x10, 0x06, 0x04}, 14},
      {{0xF7, 0x48, 0x02, 0, 0, 1, 0xFF, 0, 0, 0, 0, 200}, 214},
      {{0xF7, 0x6E, 0x01, 0x01, 0x43, 0x00, 0x81}, 140},  // tunnel block of 128
      {{0xF7, 0x6E, 0x01, 0x01, 0x10}, 18},               // register write
      {{0xF7, 0x41, 0x04}, 0},                            // list: only the checksum tells
  };
  for (const Case& c : cases) EXPECT_EQ(qmxsim::ExpectedRequestLength(c.prefix), c.length);
}

TEST(SimFramer, FrameInOnePieceOrByteByByte) {
  const Bytes frame = WithCrc({0xF7, 0x41, 0x01, 0x00, 0x12, 0x34});
  qmxsim::Framer whole(0xF7);
  EXPECT_EQ(whole.Feed(frame), std::vector<Bytes>{frame});
  EXPECT_FALSE(whole.pending());

  qmxsim::Framer bytewise(0xF7);
  for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    EXPECT_TRUE(bytewise.Feed(std::span(&frame[i], 1)).empty());
  EXPECT_EQ(bytewise.Feed(std::span(&frame.back(), 1)), std::vector<Bytes>{frame});
}

TEST(SimFramer, BackToBackFramesAreSplit) {
  const Bytes a = WithCrc({0xF7, 0x64, 0x0B, 0x00});
  const Bytes b = WithCrc({0xF7, 0x41, 0x04, 0x00, 0x10, 0x00, 0x10, 0x01});
  const Bytes c = WithCrc({0xF7, 0x42, 0x01, 0x00, 0x00, 0x10, 0x05, 0x02, 0x2C, 0x01});
  Bytes stream = a;
  stream.insert(stream.end(), c.begin(), c.end());
  stream.insert(stream.end(), b.begin(), b.end());
  qmxsim::Framer framer(0xF7);
  EXPECT_EQ(framer.Feed(stream), (std::vector<Bytes>{a, c, b}));
}

TEST(SimFramer, NoiseIsDroppedAndCounted) {
  const Bytes good = WithCrc({0xF7, 0x64, 0x0B, 0x00});
  Bytes badCrc = good;
  badCrc.back() ^= 1;
  const Bytes otherSlave = WithCrc({0x01, 0x64, 0x0B, 0x00});

  qmxsim::Framer framer(0xF7);
  EXPECT_TRUE(framer.Feed(otherSlave).empty());
  EXPECT_EQ(framer.lastDiscarded(), otherSlave);
  EXPECT_TRUE(framer.Feed(badCrc).empty());
  EXPECT_TRUE(framer.pending());
  EXPECT_TRUE(framer.Gap().empty());
  EXPECT_EQ(framer.lastDiscarded(), badCrc);
  EXPECT_EQ(framer.discarded(), otherSlave.size() + badCrc.size());
  // After the silence the next frame is recognised again.
  EXPECT_EQ(framer.Feed(good), std::vector<Bytes>{good});
}

TEST(SimFramer, OddShapedFrameEndsAtTheGap) {
  // A 0x4101 request one byte too long: its checksum only fits the whole
  // thing, which becomes a frame once the line is silent (and is then
  // refused by the model for its length).
  const Bytes odd = WithCrc({0xF7, 0x41, 0x01, 0x00, 0x12, 0x34, 0x99});
  qmxsim::Framer framer(0xF7);
  EXPECT_TRUE(framer.Feed(odd).empty());
  EXPECT_EQ(framer.Gap(), std::vector<Bytes>{odd});
}

TEST(SimFramer, OverlongGarbageResynchronises) {
  qmxsim::Framer framer(0xF7);
  Bytes garbage(300, 0xF7);
  EXPECT_TRUE(framer.Feed(garbage).empty());
  EXPECT_FALSE(framer.pending());
  const Bytes good = WithCrc({0xF7, 0x64, 0x0B, 0x00});
  EXPECT_EQ(framer.Feed(good), std::vector<Bytes>{good});
}

}  // namespace
