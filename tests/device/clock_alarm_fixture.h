// Shared pieces of the clock and alarm device tests: frames, log lines and
// a fixture one hour east of UTC with short time-outs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/report.h"
#include "library_fixture.h"
#include "link/transact.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "scripted_responder.h"
#include "test_dirs.h"

namespace clocktest {

using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::Reply;
using qmxtest::Silent;
using qmxtest::WithCrc;

constexpr std::uint32_t k20210601_080500 = 1622534700;  // the calendar read as UTC
constexpr std::uint32_t k20210601_081500 = 1622535300;
constexpr std::uint32_t k20240229_120000 = 1709208000;

using qmxtest::CountLines;
using qmxtest::DrainLog;

inline std::uint32_t Le32At(const Bytes& frame, std::size_t offset) {
  return static_cast<std::uint32_t>(frame[offset]) | (frame[offset + 1] << 8) |
         (frame[offset + 2] << 16) | (static_cast<std::uint32_t>(frame[offset + 3]) << 24);
}

inline void PutLe32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline Bytes WriteClockRequest(std::uint32_t value) {
  Bytes frame = Hex("F7 64 0C 00");
  PutLe32(frame, value);
  return WithCrc(frame);
}

inline Bytes ClockAnswer(std::uint32_t value) {
  Bytes frame = Hex("F7 64 0B 00");
  PutLe32(frame, value);
  return WithCrc(frame);
}

inline Bytes PageRequest(std::uint16_t code, std::uint16_t index) {
  return WithCrc({0xF7, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0x00,
                  static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
}

struct Entry {
  std::uint16_t number;
  std::uint8_t alarmClass;
  std::uint8_t state;
  std::uint32_t time1 = 0, time2 = 0, time3 = 0;
};

// A page answer; claimed is the count the page states (default: the truth).
inline Bytes PageAnswer(std::uint16_t code, std::uint8_t more, std::uint16_t nextIndex,
                        const std::vector<Entry>& entries, int claimed = -1) {
  Bytes frame = {0xF7,
                 static_cast<std::uint8_t>(code >> 8),
                 static_cast<std::uint8_t>(code),
                 0x00,
                 more,
                 static_cast<std::uint8_t>(nextIndex >> 8),
                 static_cast<std::uint8_t>(nextIndex),
                 static_cast<std::uint8_t>(claimed < 0 ? entries.size() : claimed)};
  for (const Entry& entry : entries) {
    frame.push_back(static_cast<std::uint8_t>(entry.number));
    frame.push_back(static_cast<std::uint8_t>(entry.number >> 8));
    frame.push_back(entry.alarmClass);
    frame.push_back(entry.state);
    frame.insert(frame.end(), 12, 0x5A);  // reserved
    PutLe32(frame, entry.time1);
    PutLe32(frame, entry.time2);
    PutLe32(frame, entry.time3);
  }
  return WithCrc(frame);
}

class ClockAlarmTest : public qmxtest::LibraryTest {
 protected:
  // A response time-out long enough that a peer slowed by a loaded machine
  // still answers the first attempt: a late answer would meet the repeat and
  // shift every scripted answer by one.
  ClockAlarmTest() : LibraryTest({.maxResponseTimeout = "400", .pollPeriod = "60000"}) {}
  void SetUp() override {
    // One hour east of UTC, no daylight saving; read by the library's start-up.
    setenv("TZ", "QMX-1", 1);
    tzset();
    LibraryTest::SetUp();
  }

  // A scripted peer on COM1, opened.
  qmxtest::ScriptedResponder& OpenPeer() {
    qmxtest::ScriptedResponder& peer = Peer(1);
    EXPECT_TRUE(peer.ok());
    EXPECT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
    DrainLog();
    return peer;
  }
};

}  // namespace clocktest
