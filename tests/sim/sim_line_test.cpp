// The simulator's line. First the receive side of a simulated USB adapter on
// its own: when bytes from the line reach the host, and in which pieces. Then
// the simulator on its pseudo-terminal, driven from the host side with plain
// POSIX calls: framing on the line, the baud rate check, the frame log,
// faults, the line going away, reboot, pacing and file reception.
#include "sim_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_host_line.h"
#include "simulator.h"
#include "test_dirs.h"
#include "wait_for.h"

namespace {

using qmxsim::Bytes;
using qmxsim::FaultRule;
using qmxsim::FrameRecord;
using simtest::HostLine;

// ---- the USB adapter's receive side, as a function of arrival times ---------

struct Arrival {
  // Microseconds on a scale the test makes up. The receiver gets its times as arguments, so no
  // case has to wait for real.
  std::int64_t atUs;
  std::size_t bytes;
};

struct Release {
  std::int64_t atUs;
  std::size_t bytes;
  bool operator==(const Release&) const = default;
};

// Lets a failed comparison print a piece as, for example, 64@5000: 64 bytes released at 5000 µs.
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
    // Partial chunks due up to and including this arrival go out first, stamped with their due
    // time and not the arrival's. The due time is asked for again after each take, and a negative
    // one means nothing is held.
    for (std::int64_t due = usb.dueUs(); due >= 0 && due <= a.atUs; due = usb.dueUs())
      take(due, usb.TakeDue(due));
    Bytes bytes(a.bytes);
    // Numbers the bytes by their place in the whole stream, modulo 256: the bytes sent before plus
    // the index in this arrival. sent must therefore grow only after this loop. A lost or swapped
    // byte then shows in the comparison at the end.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(sent.size() + (&b - bytes.data()));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    for (const Bytes& piece : usb.Arrive(a.atUs, bytes)) take(a.atUs, piece);
  }
  // Drains what is left after the last arrival. Asking one microsecond early must yield nothing,
  // which pins the release to the exact due time.
  for (std::int64_t due = usb.dueUs(); due >= 0; due = usb.dueUs()) {
    EXPECT_TRUE(usb.TakeDue(due - 1).empty()) << "released before it was due";
    take(due, usb.TakeDue(due));
  }
  EXPECT_EQ(received, sent);
  return out;
}

// Latencies are given in milliseconds, times in microseconds. In the paced case five arrivals make
// 55 bytes; the sixth, at 5000, makes 66, so 64 go at once. The 2 left over start a new timer at
// 5000 and grow to 24 with the last two arrivals, due at 5000 + 16000 = 21000. In the slow case
// the bytes of 0 and 6000 leave together at 10000, and the next timer starts only with the arrival
// at 12000.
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
  // The timer runs from the first byte of the chunk: 100 + 16 * 1000 = 16100.
  EXPECT_EQ(usb.dueUs(), 16100);
  // More bytes do not restart the timer of the chunk they join.
  EXPECT_TRUE(usb.Arrive(9000, Bytes(5, 0xBB)).empty());
  EXPECT_EQ(usb.dueUs(), 16100);
  // A partial chunk that fell due goes before the bytes that come later.
  auto out = usb.Arrive(20000, Bytes(2, 0xCC));
  // The chunk due at 16100 was never taken, so the arrival at 20000 pushes out its 5 + 5 bytes as
  // one piece. The two new bytes stay behind with a timer of their own, due at 20000 + 16000 =
  // 36000.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 10u);
  EXPECT_EQ(usb.dueUs(), 36000);
  // Unplugged: what it held is gone.
  usb.Reset();
  EXPECT_EQ(usb.dueUs(), -1);
  // The time asked for is far beyond any due time used here, so an empty result means the bytes
  // were dropped and not merely held back.
  EXPECT_TRUE(usb.TakeDue(1 << 30).empty());
  // Switched to no latency: what it still holds goes with the next bytes.
  EXPECT_TRUE(usb.Arrive(0, Bytes(3, 1)).empty());
  usb.Configure(0, 64);
  EXPECT_TRUE(usb.passThrough());
  // Configure leaves held bytes in place. They come out as a separate piece ahead of the new ones,
  // which keeps the order of the stream.
  out = usb.Arrive(10, Bytes(2, 2));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Bytes(3, 1));
  EXPECT_EQ(out[1], Bytes(2, 2));
}

// ---- the simulator on its pseudo-terminal --------------------------------

const Bytes kReadClock{0xF7, 0x64, 0x0B, 0x00};
// Stored without a checksum, like kReadClock, because HostLine::Send appends it. A test that uses
// WriteRaw has to add it itself.
const Bytes kReadUInt16{0xF7, 0x41, 0x01, 0x00, 0x11, 0x04};  // 0x1104 = 300

Bytes WithCrc(Bytes frame) {
  qmxsim::AppendCrc(frame);
  return frame;
}

// Starts a fresh simulator on COM3 in a temporary folder for each test and opens the host end
// through the link there. The link has to exist when Start returns, since SetUp opens it straight
// away.
class SimLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start(dir.path(), 3)) << sim.Error();
    line = std::make_unique<HostLine>(dir.File("COM3"));
    ASSERT_TRUE(line->ok());
  }
  void Reopen(unsigned baud = 115200) {
    // Closes the old descriptor before the new one is opened. Assigning directly would open the
    // second while the first was still open.
    line.reset();
    line = std::make_unique<HostLine>(dir.File("COM3"), baud);
    ASSERT_TRUE(line->ok());
  }
  std::size_t Count(FrameRecord::Kind kind) {
    std::size_t n = 0;
    for (const auto& r : sim.FrameLog()) n += r.kind == kind;
    return n;
  }
  // Members are destroyed in reverse order: the host end closes first, then the simulator goes,
  // and last the folder that holds its link.
  qmxtest::TempDir dir;
  qmxsim::Simulator sim;
  std::unique_ptr<HostLine> line;
};

TEST_F(SimLine, AnswersOverThePtyAndLogsBothDirections) {
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("COM3")));
  Bytes answer = line->Exchange(kReadUInt16);
  // The answer repeats the six request bytes, then carries 5, the data length 2 and the value low
  // byte first: 0x2C + 0x01 * 256 = 300.
  EXPECT_EQ(answer, WithCrc({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 5, 2, 0x2C, 0x01}));
  ASSERT_TRUE(qmxsim::CrcValid(answer));

  auto log = sim.FrameLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, FrameRecord::Kind::Rx);
  EXPECT_EQ(log[0].bytes, WithCrc(kReadUInt16));
  EXPECT_EQ(log[1].kind, FrameRecord::Kind::Tx);
  EXPECT_EQ(log[1].bytes, answer);
  EXPECT_LE(log[0].timeUs, log[1].timeUs);
  EXPECT_EQ(sim.Requests(0x4101).size(), 1u);
  EXPECT_EQ(sim.RequestCount(0x640B), 0u);
}

TEST_F(SimLine, IgnoresNoiseOtherAddressesAndBadChecksums) {
  Bytes bad = kReadClock;
  qmxsim::AppendCrc(bad);
  bad.back() ^= 0xFF;
  ASSERT_TRUE(line->WriteRaw(bad));
  // Waiting in vain also leaves the line silent for 150 ms, which ends the bad bytes as a unit of
  // their own. The three separate Noise records counted below depend on such a pause after each
  // attempt.
  EXPECT_TRUE(line->Receive(150).empty());
  EXPECT_TRUE(line->Exchange({0x05, 0x64, 0x0B, 0x00}, 150).empty());
  ASSERT_TRUE(line->WriteRaw({0x00, 0x13, 0x37}));
  EXPECT_TRUE(line->Receive(150).empty());
  // The line recovers for the next proper request.
  Bytes answer = line->Exchange(kReadClock);
  EXPECT_EQ(answer.size(), 10u);
  EXPECT_EQ(sim.RequestCount(), 1u);
  EXPECT_EQ(Count(FrameRecord::Kind::Noise), 3u);
}

TEST_F(SimLine, SilentWhileTheHostBaudRateDiffers) {
  Reopen(57600);
  // The simulator reads the rate the host set on the terminal. A pseudo-terminal passes bytes on
  // at any setting, so silence at the wrong rate comes from comparing the two rates.
  EXPECT_EQ(sim.HostBaud(), 57600u);
  EXPECT_TRUE(line->Exchange(kReadClock, 200).empty());
  auto log = sim.FrameLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, FrameRecord::Kind::Ignored);
  EXPECT_EQ(log.back().note, "host baud 57600");
  line->SetBaud(115200);
  EXPECT_FALSE(line->Exchange(kReadClock).empty());
  // Another baud rate of its own, and it follows.
  sim.SetBaud(57600);
  EXPECT_TRUE(line->Exchange(kReadClock, 200).empty());
  line->SetBaud(57600);
  EXPECT_FALSE(line->Exchange(kReadClock).empty());
}

TEST_F(SimLine, AddressChangeAndSilence) {
  sim.SetAddress(0x10);
  EXPECT_TRUE(line->Exchange(kReadClock, 150).empty());
  Bytes answer = line->Exchange({0x10, 0x64, 0x0B, 0x00});
  // The reply is 4 header bytes, 4 bytes of time and 2 of checksum, and its address byte follows
  // the new setting.
  ASSERT_EQ(answer.size(), 10u);
  EXPECT_EQ(answer[0], 0x10);
  sim.SetSilent(true);
  EXPECT_TRUE(line->Exchange({0x10, 0x64, 0x0B, 0x00}, 150).empty());
}

TEST_F(SimLine, FaultsOnTheWire) {
  // Ignore and NoAnswer look the same to the host, as both stay silent. Only requestsProcessed
  // tells them apart: 0 when the request was never handled, 1 when just its answer was held back.
  struct Case {
    const char* what;
    FaultRule::Action action;
    int requestsProcessed;
    bool answer, validCrc;
  } cases[] = {
      {"ignore", FaultRule::Action::Ignore, 0, false, false},
      {"noAnswer", FaultRule::Action::NoAnswer, 1, false, false},
      {"corruptCrc", FaultRule::Action::CorruptCrc, 1, true, false},
      {"wrongAddress", FaultRule::Action::WrongAddress, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.ClearFaults();
    // Requests are counted per case. Without clearing, the properly answered request that ends one
    // case would be added to the next.
    sim.ClearFrameLog();
    FaultRule rule;
    rule.action = c.action;
    rule.requestCode = 0x4101;
    rule.count = 1;
    sim.AddFault(rule);
    // With a spoiled checksum Receive never sees a valid end, so it returns the bytes only after
    // the full 200 ms.
    Bytes got = line->Exchange(kReadUInt16, 200);
    EXPECT_EQ(!got.empty(), c.answer);
    // The two silent cases rely on CrcValid being false for an empty buffer.
    EXPECT_EQ(qmxsim::CrcValid(got), c.validCrc);
    if (c.action == FaultRule::Action::WrongAddress) {
      EXPECT_EQ(got.at(0), 0xF8);
    }
    // Has to be checked before the next exchange, which adds another 0x4101 request.
    EXPECT_EQ(static_cast<int>(sim.RequestCount(0x4101)), c.requestsProcessed);
    // The rule struck once; the next request is answered properly.
    EXPECT_EQ(line->Exchange(kReadUInt16).size(), 12u);
  }
}

TEST_F(SimLine, ExceptionFaultLeavesTheStateAlone) {
  FaultRule rule;
  rule.action = FaultRule::Action::Exception;
  rule.requestCode = 0x4201;
  rule.id = 0x1104;
  rule.exception = 6;
  sim.AddFault(rule);
  const Bytes write{0xF7, 0x42, 0x01, 0x00, 0x11, 0x04, 5, 2, 0x01, 0x00};
  Bytes got = line->Exchange(write);
  // A refusal sets the high bit of the function byte, 0x42 | 0x80 = 0xC2, and the rule's exception
  // code 6 follows it.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{0xF7, 0xC2, 0x06}));
  // The write carried the value 1, so reading 300 shows that it was refused before it reached the
  // stored value.
  EXPECT_EQ(sim.Number(0x1104), 300);
  // Other ids are not targeted.
  got = line->Exchange({0xF7, 0x42, 0x01, 0x00, 0x11, 0x03, 4, 2, 0x01, 0x00});
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(sim.Number(0x1103), 1);
}

TEST_F(SimLine, EveryNthRequest) {
  FaultRule rule;
  rule.action = FaultRule::Action::NoAnswer;
  // With no code, id or count set, the rule fits every request and does not run out: the second,
  // fourth and sixth stay unanswered.
  rule.everyNth = 2;
  sim.AddFault(rule);
  std::vector<bool> answered;
  for (int i = 0; i < 6; ++i) answered.push_back(!line->Exchange(kReadClock, 150).empty());
  EXPECT_EQ(answered, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(SimLine, SplitAndLateAnswers) {
  FaultRule split;
  split.action = FaultRule::Action::Split;
  split.pieces = 3;
  // The pause keeps the pieces apart, so that each is picked up by a read of its own; sent back to
  // back, they could arrive in one.
  split.pauseMs = 30;
  split.count = 1;
  sim.AddFault(split);
  ASSERT_TRUE(line->Send(kReadUInt16));
  int pieces = 0;
  Bytes got = line->Receive(1000, &pieces);
  EXPECT_TRUE(qmxsim::CrcValid(got));
  EXPECT_EQ(pieces, 3);

  FaultRule late;
  late.action = FaultRule::Action::Delay;
  late.delayMs = 300;
  late.count = 1;
  sim.AddFault(late);
  // A host with a short time-out misses it; the answer then waits in its queue.
  EXPECT_TRUE(line->Exchange(kReadClock, 100).empty());
  // Nothing is sent here. The clock answer delayed by 300 ms arrives after the 100 ms time-out and
  // is collected by this second wait.
  Bytes stale = line->Receive(2000);
  EXPECT_EQ(stale.size(), 10u);
  EXPECT_TRUE(qmxsim::CrcValid(stale));
}

TEST_F(SimLine, LineGoesAwayAndComesBack) {
  sim.SetLineUp(false);
  EXPECT_FALSE(sim.LineUp());
  // symlink_status looks at the link itself. Following it would also report a link left dangling
  // as missing, and the test would not notice that it was still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File("COM3"))));
  EXPECT_TRUE(line->Exchange(kReadClock, 100).empty());
  sim.SetLineUp(true);
  EXPECT_TRUE(sim.LineUp());
  // The descriptor in line belongs to the terminal that went away, so the host has to open the new
  // link.
  Reopen();
  EXPECT_EQ(line->Exchange(kReadClock).size(), 10u);

  // As a fault: the request that triggers it takes the terminal away for a while.
  FaultRule drop;
  drop.action = FaultRule::Action::LineDown;
  // Much longer than the 100 ms exchange below, so that the line is still down when LineUp is
  // checked.
  drop.lineDownMs = 1000;
  drop.count = 1;
  sim.AddFault(drop);
  EXPECT_TRUE(line->Exchange(kReadClock, 100).empty());
  EXPECT_FALSE(sim.LineUp());
  EXPECT_EQ(sim.FrameLog().back().note, "fault: lineDown");
  qmxtest::WaitFor([&] { return sim.LineUp(); }, 3000);
  // Repeats the condition because the wait may also end by its time-out.
  ASSERT_TRUE(sim.LineUp());
  Reopen();
  EXPECT_EQ(line->Exchange(kReadClock).size(), 10u);
}

TEST_F(SimLine, RebootSilenceThenAnswersAgain) {
  sim.SetBootMs(300);
  // The reboot request itself is still answered, with its 4 bytes and a checksum; the silence
  // begins afterwards.
  EXPECT_EQ(line->Exchange({0xF7, 0x64, 0x06, 0x00}).size(), 6u);
  EXPECT_TRUE(sim.Booting());
  EXPECT_TRUE(line->Exchange(kReadClock, 100).empty());
  EXPECT_EQ(sim.FrameLog().back().note, "booting");
  qmxtest::WaitFor([&] { return !sim.Booting(); }, 1000);
  EXPECT_EQ(line->Exchange(kReadClock).size(), 10u);
  EXPECT_EQ(sim.Reboots(), 1u);
}

TEST_F(SimLine, FrameLogStaysWithinItsLimit) {
  sim.SetFrameLogLimit(10);
  // Each exchange logs a request and an answer, so 20 of them make 40 records against a limit of
  // 10.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(line->Exchange(kReadClock).size(), 10u);
  auto log = sim.FrameLog();
  EXPECT_LE(log.size(), 10u);
  EXPECT_EQ(log.back().kind, FrameRecord::Kind::Tx);  // the newest records stay
  EXPECT_EQ(sim.Wire().framesIn, 20u);                // statistics count everything
}

TEST_F(SimLine, LiveCounterAdvancesBetweenReads) {
  auto counter = [&] {
    Bytes a = line->Exchange({0xF7, 0x41, 0x01, 0x00, 0x10, 0x00});
    EXPECT_EQ(a.size(), 14u);
    // The value starts at byte 8, low byte first, after six repeated request bytes and two more.
    // The size check keeps a short answer from being indexed beyond its end.
    return a.size() < 12 ? 0u : a[8] | (a[9] << 8) | (a[10] << 16);
  };
  unsigned first = counter();
  // A fixed wait on purpose: the counter's period is what is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  unsigned second = counter();
  EXPECT_GE(second, first + 3);  // one a 100 ms
  // The counter may have moved on since the last answer, hence no test for equality. A missing
  // value becomes 0 and fails, as second is at least 3 by now.
  EXPECT_EQ(sim.Number(0x1000).value_or(0) >= second, true);
}

TEST_F(SimLine, PacingTakesAtLeastTheWireTime) {
  sim.SetBaud(9600);
  // Both ends have to change to 9600, or the request would be ignored as in the baud rate test.
  line->SetBaud(9600);
  sim.SetPacing(true);
  sim.ClearFrameLog();
  const auto start = std::chrono::steady_clock::now();
  Bytes answer = line->Exchange({0xF7, 0x2B, 0x0E, 0x03, 0x00}, 3000);
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(qmxsim::CrcValid(answer));
  qmxsim::WireStats wire = sim.Wire();
  EXPECT_EQ(wire.framesIn, 1u);
  EXPECT_EQ(wire.framesOut, 1u);
  EXPECT_EQ(wire.bytesIn, 7u);
  EXPECT_EQ(wire.bytesOut, answer.size());
  // Each byte is charged 11 bit times, about 1.146 ms at 9600 baud, so the 7 request bytes alone
  // take about 8.02 ms. Both directions count.
  EXPECT_NEAR(wire.wireMs, (7.0 + answer.size()) * 11 * 1000 / 9600, 0.01);
  EXPECT_GE(elapsedMs, wire.wireMs * 0.95);
}

TEST_F(SimLine, DirectFileReceivedAndSaved) {
  qmxtest::TempDir save;
  sim.SetFileSaveDir(save.path());
  // One request is to be refused with exception 4. The first exchange below still succeeds, the
  // next gets C8 04, and the same bytes sent again are accepted.
  sim.SetFileBusy(1, 4);
  Bytes file(300);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  EXPECT_EQ(line->Exchange({0xF7, 0x48, 0x04, 0x00, 0x00, 0x09, 0x00}).size(), 9u);
  Bytes busy = line->Exchange({0xF7, 0x48, 0x04, 0x00, 0x00, 0x09, 0x02});
  EXPECT_EQ(Bytes(busy.begin(), busy.begin() + 3), (Bytes{0xF7, 0xC8, 0x04}));
  EXPECT_EQ(line->Exchange({0xF7, 0x48, 0x04, 0x00, 0x00, 0x09, 0x02}).size(), 9u);
  // 300 bytes make two blocks: 242 bytes at offset 0 marked 0xFF for more to come, then 58 at
  // offset 242 marked 0x00 as the last. A full block is 12 + 242 + 2 = 256 bytes on the line.
  for (std::size_t offset = 0; offset < file.size(); offset += 242) {
    // The template argument is spelled out because 242 is an int and the other operand a size_t,
    // from which std::min can deduce no common type.
    const std::size_t n = std::min<std::size_t>(242, file.size() - offset);
    Bytes block{0xF7,
                0x48,
                0x02,
                0x00,
                0x00,
                0x09,
                static_cast<std::uint8_t>(offset + n < file.size() ? 0xFF : 0x00),
                0,
                0,
                static_cast<std::uint8_t>(offset >> 8),
                static_cast<std::uint8_t>(offset),
                static_cast<std::uint8_t>(n)};
    block.insert(block.end(), file.begin() + offset, file.begin() + offset + n);
    Bytes ack = line->Exchange(block);
    ASSERT_TRUE(qmxsim::CrcValid(ack));
    // The high bit in the function byte would mark a refused block.
    ASSERT_FALSE(ack[1] & 0x80);
  }
  EXPECT_EQ(line->Exchange({0xF7, 0x48, 0x04, 0x00, 0x00, 0x09, 0x00}).size(), 9u);
  auto files = sim.ReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].complete);
  EXPECT_EQ(files[0].data, file);
  // The 9 in the file name is the number 0x09 that the requests carry.
  std::string saved = qmxtest::ReadWholeFile(save.File("file-9.bin"));
  EXPECT_EQ(Bytes(saved.begin(), saved.end()), file);
}

TEST(SimStart, TempDirAndStop) {
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.StartInTempDir(7));
  // Copied before Stop, since the folder's name is needed afterwards to check that it was removed.
  const std::string dir = sim.ComDir();
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/COM7"));
  EXPECT_FALSE(sim.Start(dir, 8));  // already running
  {
    // The inner scope closes the host end before the simulator is stopped.
    HostLine line(dir + "/COM7");
    EXPECT_EQ(line.Exchange(kReadClock).size(), 10u);
  }
  sim.Stop();
  EXPECT_FALSE(sim.Running());
  EXPECT_FALSE(std::filesystem::exists(dir));
  sim.Stop();  // twice is fine
}

TEST(SimStart, RefusesAMissingFolder) {
  qmxsim::Simulator sim;
  EXPECT_FALSE(sim.Start("/nonexistent/qmx-com", 1));
  EXPECT_FALSE(sim.Error().empty());
  EXPECT_FALSE(sim.Running());
}

TEST(SimStart, ScenarioFaultsAndClock) {
  qmxsim::Scenario s = qmxsim::DefaultScenario();
  // With the host's time switched off, the clock starts from clockBase, which makes the value read
  // below predictable.
  s.clockFromHost = false;
  s.controller.clockBase = 1709208000;
  FaultRule rule;
  rule.action = FaultRule::Action::Exception;
  rule.requestCode = 0x640B;
  rule.exception = 4;
  rule.count = 1;
  s.faults.push_back(rule);
  qmxtest::TempDir dir;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(dir.path(), 2, s));
  HostLine line(dir.File("COM2"));
  // An exception answer is 5 bytes: address, function, code and checksum. The rule's count of 1
  // lets the second read through.
  EXPECT_EQ(line.Exchange(kReadClock).size(), 5u);
  Bytes clock = line.Exchange(kReadClock);
  ASSERT_EQ(clock.size(), 10u);
  const std::uint32_t value = clock[4] | (clock[5] << 8) | (clock[6] << 16) | (clock[7] << 24);
  EXPECT_GE(value, 1709208000u);
  // The clock may tick between the start and the read, so up to five seconds past the base are
  // accepted.
  EXPECT_LE(value, 1709208000u + 5);
}

}  // namespace
