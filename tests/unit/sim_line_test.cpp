// The receive side of a simulated USB adapter: when bytes from the line
// reach the host, and in which pieces.
#include "sim_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qmxsim::Bytes;

struct Arrival {
  std::int64_t atUs;
  std::size_t bytes;
};

struct Release {
  std::int64_t atUs;
  std::size_t bytes;
  bool operator==(const Release&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Release& r) {
  return out << r.bytes << "@" << r.atUs;
}

// Feeds the arrivals in order and takes every partial chunk the moment it
// falls due, as the simulator's thread does; checks that the bytes come out
// whole and in order.
std::vector<Release> Releases(int latencyMs, int chunk, const std::vector<Arrival>& arrivals) {
  qmxsim::UsbReceiver usb;
  usb.Configure(latencyMs, chunk);
  std::vector<Release> out;
  Bytes sent, received;
  auto take = [&](std::int64_t at, const Bytes& piece) {
    out.push_back({at, piece.size()});
    received.insert(received.end(), piece.begin(), piece.end());
  };
  for (const Arrival& a : arrivals) {
    for (std::int64_t due = usb.dueUs(); due >= 0 && due <= a.atUs; due = usb.dueUs())
      take(due, usb.TakeDue(due));
    Bytes bytes(a.bytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(sent.size() + (&b - bytes.data()));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    for (const Bytes& piece : usb.Arrive(a.atUs, bytes)) take(a.atUs, piece);
  }
  for (std::int64_t due = usb.dueUs(); due >= 0; due = usb.dueUs()) {
    EXPECT_TRUE(usb.TakeDue(due - 1).empty()) << "released before it was due";
    take(due, usb.TakeDue(due));
  }
  EXPECT_EQ(received, sent);
  return out;
}

TEST(SimUsbReceiver, ReleasesFullChunksAtOnceAndTheRestAfterTheLatency) {
  struct Case {
    const char* what;
    int latencyMs, chunk;
    std::vector<Arrival> arrivals;
    std::vector<Release> releases;
  } cases[] = {
      {"no adapter: bytes pass as they come, whatever the chunk",
       0,
       4,
       {{0, 10}, {500, 3}},
       {{0, 10}, {500, 3}}},
      {"a short answer waits for the latency", 16, 64, {{1000, 12}}, {{17000, 12}}},
      {"a long answer: full chunks at once, the tail later",
       16,
       64,
       {{0, 150}},
       {{0, 64}, {0, 64}, {16000, 22}}},
      {"a chunk that fills exactly goes at once", 16, 64, {{0, 64}}, {{0, 64}}},
      // Paced at about 11 bytes a millisecond: chunks fill before the latency.
      {"paced bytes fill chunks before the latency",
       16,
       64,
       {{0, 11},
        {1000, 11},
        {2000, 11},
        {3000, 11},
        {4000, 11},
        {5000, 11},
        {6000, 11},
        {7000, 11}},
       {{5000, 64}, {21000, 24}}},
      // Slow bytes: the latency runs out before the chunk is full.
      {"slow bytes go in pieces at each latency",
       10,
       64,
       {{0, 4}, {6000, 4}, {12000, 4}, {18000, 4}, {24000, 4}},
       {{10000, 8}, {22000, 8}, {34000, 4}}},
      {"echo and answer share one chunk", 16, 64, {{0, 8}, {300, 12}}, {{16000, 20}}},
      {"a chunk of one byte passes every byte on", 16, 1, {{0, 3}}, {{0, 1}, {0, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Releases(c.latencyMs, c.chunk, c.arrivals), c.releases);
  }
}

TEST(SimUsbReceiver, DueTimeAndReset) {
  qmxsim::UsbReceiver usb;
  usb.Configure(16, 64);
  EXPECT_FALSE(usb.passThrough());
  EXPECT_EQ(usb.dueUs(), -1);
  EXPECT_TRUE(usb.Arrive(100, Bytes(5, 0xAA)).empty());
  EXPECT_EQ(usb.dueUs(), 16100);
  // More bytes do not restart the timer of the chunk they join.
  EXPECT_TRUE(usb.Arrive(9000, Bytes(5, 0xBB)).empty());
  EXPECT_EQ(usb.dueUs(), 16100);
  // A partial chunk that fell due goes before the bytes that come later.
  auto out = usb.Arrive(20000, Bytes(2, 0xCC));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 10u);
  EXPECT_EQ(usb.dueUs(), 36000);
  // Unplugged: what it held is gone.
  usb.Reset();
  EXPECT_EQ(usb.dueUs(), -1);
  EXPECT_TRUE(usb.TakeDue(1 << 30).empty());
  // Switched to no latency: what it still holds goes with the next bytes.
  EXPECT_TRUE(usb.Arrive(0, Bytes(3, 1)).empty());
  usb.Configure(0, 64);
  EXPECT_TRUE(usb.passThrough());
  out = usb.Arrive(10, Bytes(2, 2));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Bytes(3, 1));
  EXPECT_EQ(out[1], Bytes(2, 2));
}

}  // namespace
