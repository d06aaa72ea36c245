// The frame tap against the scripted responder, with the log off: each kind
// of entry with its exact bytes, attempts and time stamps; the lost counter;
// and the wait for changes.
#include "link/frame_tap.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "core/changes.h"
#include "link/transact.h"
#include "link_fixture.h"
#include "vars/var_table.h"

// Declared by hand to match the C definition. With C linkage the linker does not check parameter
// types, so a change to one signature must be made in both. The caller provides room for nine
// offsets.
extern "C" int qmxtest_frame_layout_from_c(unsigned long* offsets, unsigned long* size);

namespace {

using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::ToHex;
using qmxtest::WithCrc;

// The request is spelled out with its two checksum bytes, so the tap is compared with fixed bytes
// and not with the output of the checksum helper.
const Bytes kRead = Hex("F7 41 01 00 12 34 25 D8");
const Bytes kReadAnswer = WithCrc(Hex("F7 41 01 00 12 34 03 01 2A"));
// Differs from kReadAnswer only in the low id byte and the checksum that follows from it. The
// frame is intact and has the right function and sub-code, so only the id can rule it out.
const Bytes kOtherAnswer = WithCrc(Hex("F7 41 01 00 12 35 03 01 2A"));  // id 0x1235
const Bytes kIdent = Hex("F7 2B 0E 03 00 B9 02");

// Takes `a` by value and returns the extended copy, so the shared constants stay as they are. The
// result goes out as one reply, and the receiver has to find the boundary between the two frames
// itself.
Bytes Joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a test expects of one entry.
struct Expected {
  std::uint16_t kind;
  std::uint16_t attempt;
  // Depends on the kind: the drop reason for a dropped frame, the status for an exception answer
  // (0x8002 for exception code 0x02), otherwise 0.
  std::uint16_t detail;
  Bytes bytes;
};

// Both overloads must produce the same format, because entries are compared as these strings; a
// mismatch then prints readably. Only the first `length` bytes are rendered. Port, sequence and
// time are not part of the text and are checked separately.
std::string Describe(const QMX_FRAME& entry) {
  return "kind " + std::to_string(entry.kind) + " attempt " + std::to_string(entry.attempt) +
         " detail " + std::to_string(entry.detail) + " [" +
         ToHex(Bytes(entry.bytes, entry.bytes + entry.length)) + "]";
}
std::string Describe(const Expected& entry) {
  return "kind " + std::to_string(entry.kind) + " attempt " + std::to_string(entry.attempt) +
         " detail " + std::to_string(entry.detail) + " [" + ToHex(entry.bytes) + "]";
}

std::string ErrorText() {
  char text[512] = {};
  QMX_GetErrorText(text, sizeof text);
  return text;
}

// Empties the tap in one call: the buffer holds eight entries more than the tap does. Tests also
// call it just to discard entries left from before.
std::vector<QMX_FRAME> TakeFrames(std::uint32_t* lost = nullptr) {
  std::vector<QMX_FRAME> frames(QMX_FRAME_TAP_ENTRIES + 8);
  const std::int32_t count =
      QMX_ReadFrames(frames.data(), static_cast<std::int32_t>(frames.size()), lost);
  frames.resize(static_cast<std::size_t>(count));
  return frames;
}

// The library ends with each case (QMX_Terminate), before the peer goes away.
class FrameTap : public qmxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    QMX_SetIniVar("Max Response Timeout", "400");
    QMX_SetIniVar("Enable Log", "0");
  }
  // Goes through Transact, so retries happen inside this one call. The table test ignores the
  // status, since exceptions and time-outs are expected outcomes there.
  std::uint16_t Read(std::uint16_t code, std::uint16_t param) {
    return qmx::Transact(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr, code,
                         param, 0, nullptr)
        .status;
  }
};

TEST_F(FrameTap, RecordsEachKindOfEntryByteExactWithTheLogOff) {
  struct Case {
    const char* name;
    bool localEcho;
    std::uint16_t code;
    std::vector<qmxtest::Step> steps;
    std::vector<Expected> entries;
  };
  const Bytes corrupted = qmxtest::Corrupted(kReadAnswer);
  const Bytes stranger = qmxtest::FromAddress(kReadAnswer, 0x01);
  const Bytes exception = qmxtest::ExceptionAnswer(0xF7, 0x41, 0x02);
  // A dropped frame does not end its attempt: the wait goes on until a time-out entry is written,
  // and only then does attempt 2 start. Where the real answer follows the dropped frame in the
  // same reply, the attempt stays 1 and there is no time-out entry.
  const Case cases[] = {
      {"answer",
       false,
       qmx::kReadVariable,
       {qmxtest::Reply(kRead, kReadAnswer)},
       {{QMX_FRAME_REQUEST, 1, 0, kRead}, {QMX_FRAME_ANSWER, 1, 0, kReadAnswer}}},
      {"exception",
       false,
       qmx::kReadVariable,
       {qmxtest::Reply(kRead, exception)},
       {{QMX_FRAME_REQUEST, 1, 0, kRead}, {QMX_FRAME_ANSWER, 1, 0x8002, exception}}},
      {"bad checksum, then the retry's answer",
       false,
       qmx::kReadVariable,
       {qmxtest::Reply(kRead, corrupted), qmxtest::Reply(kRead, kReadAnswer)},
       {{QMX_FRAME_REQUEST, 1, 0, kRead},
        {QMX_FRAME_DROPPED, 1, QMX_DROPPED_CRC, corrupted},
        {QMX_FRAME_TIMEOUT, 1, 0, {}},
        {QMX_FRAME_REQUEST, 2, 0, kRead},
        {QMX_FRAME_ANSWER, 2, 0, kReadAnswer}}},
      {"another unit's address, then the retry's answer",
       false,
       qmx::kReadVariable,
       {qmxtest::Reply(kRead, stranger), qmxtest::Reply(kRead, kReadAnswer)},
       {{QMX_FRAME_REQUEST, 1, 0, kRead},
        {QMX_FRAME_DROPPED, 1, QMX_DROPPED_WRONG_ADDRESS, stranger},
        {QMX_FRAME_TIMEOUT, 1, 0, {}},
        {QMX_FRAME_REQUEST, 2, 0, kRead},
        {QMX_FRAME_ANSWER, 2, 0, kReadAnswer}}},
      {"an answer to another request before the answer",
       false,
       qmx::kReadVariable,
       {qmxtest::Reply(kRead, Joined(kOtherAnswer, kReadAnswer))},
       {{QMX_FRAME_REQUEST, 1, 0, kRead},
        {QMX_FRAME_DROPPED, 1, QMX_DROPPED_OTHER_REQUEST, kOtherAnswer},
        {QMX_FRAME_ANSWER, 1, 0, kReadAnswer}}},
      {"the line's echo before the answer",
       true,
       qmx::kReadVariable,
       {qmxtest::Reply(kRead, Joined(kRead, kReadAnswer))},
       {{QMX_FRAME_REQUEST, 1, 0, kRead},
        {QMX_FRAME_ECHO, 1, 0, kRead},
        {QMX_FRAME_ANSWER, 1, 0, kReadAnswer}}},
      {"no answer (identification: one attempt)",
       false,
       qmx::kReadDeviceIdentification,
       {qmxtest::Silent(kIdent)},
       {{QMX_FRAME_REQUEST, 1, 0, kIdent}, {QMX_FRAME_TIMEOUT, 1, 0, {}}}},
  };
  auto& peer = Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200,E,8,1@0xF7"), 1);
  TakeFrames();
  // Carried across the cases, so a gap between two exchanges is noticed too. The first entry seen
  // only sets the starting point, as the numbering need not begin at 0 here.
  std::uint32_t nextSequence = 0;
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for both values, so that the case after the echo case runs with the echo off again.
    QMX_SetIniVar("Local Echo", c.localEcho ? "1" : "0");
    for (const auto& step : c.steps) peer.Add(step);
    Read(c.code, c.code == qmx::kReadVariable ? 0x1234 : 0);
    EXPECT_TRUE(peer.Met());
    // Starts at a value that is not expected, so the 0 below shows that the call really wrote it.
    std::uint32_t lost = 99;
    const std::vector<QMX_FRAME> frames = TakeFrames(&lost);
    EXPECT_EQ(lost, 0u);
    // Must stop the test on a mismatch, because the loop indexes c.entries by the position in
    // frames.
    ASSERT_EQ(frames.size(), c.entries.size());
    for (std::size_t index = 0; index < frames.size(); ++index) {
      const QMX_FRAME& got = frames[index];
      EXPECT_EQ(Describe(got), Describe(c.entries[index])) << "entry " << index;
      EXPECT_EQ(got.port, 1);
      EXPECT_EQ(got.reserved, 0);
      if (!first) {
        EXPECT_EQ(got.sequence, nextSequence);
      }
      first = false;
      nextSequence = got.sequence + 1;
      if (index > 0) {
        EXPECT_GE(got.timeUs, frames[index - 1].timeUs);
      }
    }
  }
  // The log was off throughout: the frames came from the tap alone.
  EXPECT_TRUE(linktest::DrainLog().empty());
}

TEST_F(FrameTap, LostCountsTheEntriesOverwrittenUnread) {
  TakeFrames();
  const Bytes bytes = Hex("01 02 03");
  // Six more than the tap holds, so the six oldest entries are overwritten before anyone reads.
  const std::size_t written = QMX_FRAME_TAP_ENTRIES + 6;
  for (std::size_t index = 0; index < written; ++index) {
    qmx::TapFrame(qmx::kTapRequest, 1, 1, 0, bytes.data(), bytes.size());
  }
  // A reader that takes a few at a time gets the newest 1024, oldest first.
  QMX_FRAME some[10];
  std::uint32_t lost = 0;
  ASSERT_EQ(QMX_ReadFrames(some, 10, &lost), 10);
  // The loss is reported once: 6 with the first read, 0 with the next.
  EXPECT_EQ(lost, 6u);
  const std::vector<QMX_FRAME> rest = TakeFrames(&lost);
  EXPECT_EQ(lost, 0u);
  ASSERT_EQ(rest.size(), QMX_FRAME_TAP_ENTRIES - 10u);
  EXPECT_EQ(rest.front().sequence, some[9].sequence + 1);
  // With s as the first sequence read, the newest entry is s + 1023: ten were taken above and 1014
  // remain.
  EXPECT_EQ(rest.back().sequence, some[0].sequence + QMX_FRAME_TAP_ENTRIES - 1);
  EXPECT_EQ(ToHex(Bytes(rest.back().bytes, rest.back().bytes + rest.back().length)), "01 02 03");
  EXPECT_EQ(QMX_ReadFrames(some, 10, &lost), 0);
  EXPECT_EQ(lost, 0u);
  // Refusals: a negative capacity, no array.
  EXPECT_EQ(QMX_ReadFrames(some, -1, &lost), 0);
  // An empty tap returns 0 as well, so the error text is what tells a refusal from having nothing
  // to read.
  EXPECT_NE(ErrorText(), "");
  EXPECT_EQ(QMX_ReadFrames(nullptr, 4, &lost), 0);
  EXPECT_NE(ErrorText(), "");
}

TEST_F(FrameTap, AReaderOnAnotherThreadGetsEveryEntryInOrderOrCountsItLost) {
  TakeFrames();
  constexpr int kEach = 3000;
  std::atomic<int> writersDone{0};
  // The tag is both the port and the only byte of the entry, so an entry mixed from two writers
  // would show as a mismatch.
  auto write = [&](std::uint8_t tag) {
    for (int index = 0; index < kEach; ++index) {
      qmx::TapFrame(qmx::kTapRequest, tag, 1, 0, &tag, 1);
    }
    writersDone.fetch_add(1);
  };
  std::thread first(write, std::uint8_t{1});
  std::thread second(write, std::uint8_t{2});
  std::uint64_t taken = 0, lostTotal = 0;
  std::int64_t lastSequence = -1;
  bool ordered = true;
  std::vector<QMX_FRAME> batch(100);
  for (;;) {
    // Must be loaded before the read. Once both writers are done nothing can be added, so an empty
    // read after that proves the tap is drained. Loaded after the read, it could miss entries
    // written in between.
    const bool done = writersDone.load() == 2;
    // The short time-out lets the loop look at writersDone again even if no further change is
    // signalled.
    if (!done) QMX_WaitForChange(QMX_CHANGE_FRAME, 50);
    std::uint32_t lost = 0;
    const std::int32_t count = QMX_ReadFrames(batch.data(), 100, &lost);
    lostTotal += lost;
    for (std::int32_t index = 0; index < count; ++index) {
      const QMX_FRAME& entry = batch[static_cast<std::size_t>(index)];
      // Greater than, not exactly one more, because overwritten entries leave gaps. The signed
      // 64-bit start of -1 lets sequence 0 pass.
      ordered = ordered && static_cast<std::int64_t>(entry.sequence) > lastSequence &&
                entry.length == 1 && entry.bytes[0] == entry.port;
      lastSequence = entry.sequence;
    }
    taken += static_cast<std::uint64_t>(count);
    if (done && count == 0) break;
  }
  first.join();
  second.join();
  EXPECT_TRUE(ordered);
  // Two writers of 3000 entries make 6000, each of them either read or counted as lost.
  EXPECT_EQ(taken + lostTotal, 2u * kEach);
}

TEST(FrameLayout, IsTheSameFromCAndCxx) {
  unsigned long offsets[9] = {};
  unsigned long size = 0;
  ASSERT_EQ(qmxtest_frame_layout_from_c(offsets, &size), 9);
  EXPECT_EQ(size, 280u);
  // Eight bytes of time, four of sequence, then six 16-bit fields from 12 to 22. The frame bytes
  // start at 24, which leaves 256 up to the size of 280.
  const unsigned long expected[9] = {0, 8, 12, 14, 16, 18, 20, 22, 24};
  for (int index = 0; index < 9; ++index) EXPECT_EQ(offsets[index], expected[index]) << index;
}

TEST_F(FrameTap, WaitForChangeWakesOnAValueAndTimesOutWithZero) {
  QMX_WaitForChange(QMX_CHANGE_ALL, 0);  // what happened before counts no more
  const std::uint8_t value[] = {2, 0x2A, 0x01};
  // Nothing changes: 0 once the time-out has passed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QMX_WaitForChange(QMX_CHANGE_VALUE, 150), 0);
  // Ten milliseconds less than the time-out, as tolerance for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  // A value stored by another thread wakes the wait long before its time-out.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    qmx::StoreValue(0x1104, 3, value, 0);
  });
  start = std::chrono::steady_clock::now();
  // Only the bit that changed comes back, not the whole mask.
  EXPECT_EQ(QMX_WaitForChange(QMX_CHANGE_VALUE | QMX_CHANGE_LINK, 20000), QMX_CHANGE_VALUE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
  writer.join();
  // The same value again is no change; a frame is, but only for a mask that asks for it.
  qmx::StoreValue(0x1104, 3, value, 0);
  EXPECT_EQ(QMX_WaitForChange(QMX_CHANGE_VALUE, 50), 0);
  qmx::TapFrame(qmx::kTapRequest, 1, 1, 0, value, sizeof value);
  EXPECT_EQ(QMX_WaitForChange(QMX_CHANGE_VALUE, 50), 0);
  // Tapped anew, so the next check does not depend on whether the wait above left the earlier
  // frame change pending.
  qmx::TapFrame(qmx::kTapRequest, 1, 1, 0, value, sizeof value);
  EXPECT_EQ(QMX_WaitForChange(QMX_CHANGE_VALUE | QMX_CHANGE_FRAME, 0), QMX_CHANGE_FRAME);
  // Refusals: a mask of nothing, a negative time-out.
  EXPECT_EQ(QMX_WaitForChange(0, 10), 0);
  EXPECT_NE(ErrorText(), "");
  EXPECT_EQ(QMX_WaitForChange(QMX_CHANGE_ALL, -1), 0);
}

}  // namespace
