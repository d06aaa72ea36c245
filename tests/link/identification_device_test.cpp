// QMX_ReadDeviceId over the chain of answers, and QMX_AutoScan over ports
// and baud rates, against scripted controllers on pseudo-terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "scripted_responder.h"
#include "test_dirs.h"

namespace {

using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::WithCrc;

// Request 0x2B0E for one object, CRC included.
Bytes IdRequest(std::uint8_t object) {
  return WithCrc({0xF7, 0x2B, 0x0E, 0x03, object});
}

// An answer with more follows, next object id and (id, value) objects.
Bytes IdAnswer(std::uint8_t more, std::uint8_t next,
               const std::vector<std::pair<std::uint8_t, std::string>>& objects) {
  Bytes frame = {0xF7, 0x2B, 0x0E, 0x03,
                 0x83, more, next, static_cast<std::uint8_t>(objects.size())};
  for (const auto& [id, value] : objects) {
    frame.push_back(id);
    frame.push_back(static_cast<std::uint8_t>(value.size()));
    frame.insert(frame.end(), value.begin(), value.end());
  }
  return WithCrc(frame);
}

using qmxtest::CountContaining;
using qmxtest::DrainLog;

std::uint16_t TakeStatus() {
  std::uint16_t status = 0;
  QMX_GetLastError(&status);
  return status;
}

class Identification : public testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs_.path().c_str());
    QMX_SetIniVar("Temp Directory", logs_.File("temp").c_str());
    QMX_SetIniVar("Max Response Timeout", "50");
    QMX_SetIniVar("Poll Period", "0");  // no pings between the requests under test
  }
  void TearDown() override { QMX_Terminate(); }

  qmxtest::ScriptedResponder& Peer() {
    if (!peer_) peer_ = std::make_unique<qmxtest::ScriptedResponder>(com_.path(), 1);
    return *peer_;
  }
  void Open() {
    Peer();
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  }

  qmxtest::ComDir com_;
  qmxtest::TempDir logs_;
  std::unique_ptr<qmxtest::ScriptedResponder> peer_;
  char text_[8192] = {};
};

TEST_F(Identification, ThreeObjectsInOneAnswer) {
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0x00, 0x00, {{0, "V"}, {1, "P"}, {2, "1.0"}})));
  Open();
  EXPECT_EQ(QMX_ReadDeviceId(text_), 1);
  EXPECT_STREQ(text_, "0x00;V|0x01;P|0x02;1.0");
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(TakeStatus(), 0);
}

TEST_F(Identification, MoreFollowsChainsToTheNextObjectWithOneLogLine) {
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0xFF, 0x03, {{0, "Vendor"}, {1, "Q-7"}})));
  Peer().Add(qmxtest::Reply(IdRequest(3), IdAnswer(0xFF, 0x80, {{3, "http://q"}})));
  Peer().Add(qmxtest::Reply(IdRequest(0x80), IdAnswer(0x00, 0x00, {{0x80, "SN 1"}})));
  Open();
  DrainLog();
  EXPECT_EQ(QMX_ReadDeviceId(text_), 1);
  EXPECT_STREQ(text_, "0x00;Vendor|0x01;Q-7|0x03;http://q|0x80;SN 1");
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(CountContaining(DrainLog(), "DBG: Read Device ID"), 1);
}

TEST_F(Identification, ChainEndsAtNextIdFFOrAnIdThatDoesNotMoveOn) {
  struct Case {
    std::uint8_t next;
    const char* why;
  };
  Open();
  for (const Case c : {Case{0xFF, "no next object"}, Case{0x00, "the same object again"}}) {
    Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0xFF, c.next, {{0, "V"}})));
    EXPECT_EQ(QMX_ReadDeviceId(text_), 1) << c.why;
    EXPECT_STREQ(text_, "0x00;V") << c.why;
    ASSERT_TRUE(Peer().WaitDone(1000));
  }
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(Peer().Received().size(), 2u) << "one request each";
}

TEST_F(Identification, FailuresReturnZero) {
  Open();
  // Zero objects and no more follows.
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0x00, 0x00, {})));
  EXPECT_EQ(QMX_ReadDeviceId(text_), 0);
  EXPECT_STREQ(text_, "");
  // An exception answer: one attempt, its status.
  Peer().Add(qmxtest::Reply(IdRequest(0), qmxtest::ExceptionAnswer(0xF7, 0x2B, 0x02)));
  EXPECT_EQ(QMX_ReadDeviceId(text_), 0);
  EXPECT_EQ(TakeStatus(), 0x8002);
  // A later request of the chain unanswered: the objects read so far stay.
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0xFF, 0x02, {{0, "V"}, {1, "P"}})));
  Peer().Add(qmxtest::Silent(IdRequest(2)));
  EXPECT_EQ(QMX_ReadDeviceId(text_), 0);
  EXPECT_STREQ(text_, "0x00;V|0x01;P");
  EXPECT_EQ(TakeStatus(), 0x80FF);
  EXPECT_TRUE(Peer().Met()) << "each identification request is sent once";
}

TEST_F(Identification, WithoutAPortNothingIsSent) {
  std::strcpy(text_, "old");
  EXPECT_EQ(QMX_ReadDeviceId(text_), 0);
  EXPECT_STREQ(text_, "");
  EXPECT_EQ(TakeStatus(), 0x80FE);
}

// ---- each object exactly (QMX_ReadDeviceObjects) ----------------------------

// The records of QMX_ReadDeviceObjects as (id, value) pairs.
std::vector<std::pair<std::uint8_t, std::string>> Objects(const std::uint8_t* records,
                                                          std::int32_t length) {
  std::vector<std::pair<std::uint8_t, std::string>> objects;
  for (std::int32_t at = 0; at + 2 <= length; at += 2 + records[at + 1]) {
    objects.emplace_back(
        records[at], std::string(reinterpret_cast<const char*>(records + at + 2), records[at + 1]));
  }
  return objects;
}

TEST_F(Identification, ObjectsComeThroughExactlyWithSeparatorsAndLongValues) {
  // "|" and ";" would break the joined text; a NUL would end it; a value of
  // 100 bytes would be cut to 63 there. Over two answers of the chain.
  const std::string withNul("a\0b", 3);
  const std::string long100(100, 'L');
  Peer().Add(
      qmxtest::Reply(IdRequest(0), IdAnswer(0xFF, 0x02, {{0, "QMX; Controls|GmbH"}, {1, "|;|"}})));
  Peer().Add(qmxtest::Reply(IdRequest(2),
                            IdAnswer(0x00, 0x00, {{2, ""}, {0x80, withNul}, {0x81, long100}})));
  Open();
  std::uint8_t records[512] = {};
  std::int32_t count = -1;
  const std::int32_t length = QMX_ReadDeviceObjects(records, sizeof records, &count);
  const std::vector<std::pair<std::uint8_t, std::string>> expected = {
      {0, "QMX; Controls|GmbH"}, {1, "|;|"}, {2, ""}, {0x80, withNul}, {0x81, long100}};
  EXPECT_EQ(count, 5);
  EXPECT_EQ(length, 2 * 5 + 18 + 3 + 0 + 3 + 100);
  EXPECT_EQ(Objects(records, length), expected);
  EXPECT_EQ(TakeStatus(), 0);
  EXPECT_TRUE(Peer().Met());
  char reason[256] = {};
  EXPECT_EQ(QMX_GetErrorText(reason, sizeof reason), 0) << reason;

  // The joined text of the same objects stays as it is specified.
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0x00, 0x00, {{0, "a|b;c"}})));
  EXPECT_EQ(QMX_ReadDeviceId(text_), 1);
  EXPECT_STREQ(text_, "0x00;a|b;c");
}

TEST_F(Identification, ObjectsRefuseASmallBufferAndReportFailures) {
  Open();
  // Objects are never cut: 2 + 5 bytes do not fit in 6.
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0x00, 0x00, {{0, "Vendr"}})));
  std::uint8_t records[64] = {};
  std::int32_t count = -1;
  EXPECT_EQ(QMX_ReadDeviceObjects(records, 6, &count), 0);
  EXPECT_EQ(count, 0);
  char reason[256] = {};
  QMX_GetErrorText(reason, sizeof reason);
  EXPECT_NE(std::string(reason).find("need 7 bytes, capacity is 6"), std::string::npos) << reason;
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0x00, 0x00, {{0, "Vendr"}})));
  EXPECT_EQ(QMX_ReadDeviceObjects(records, 7, nullptr), 7);

  // No objects; an exception; no port.
  Peer().Add(qmxtest::Reply(IdRequest(0), IdAnswer(0x00, 0x00, {})));
  EXPECT_EQ(QMX_ReadDeviceObjects(records, sizeof records, &count), 0);
  Peer().Add(qmxtest::Reply(IdRequest(0), qmxtest::ExceptionAnswer(0xF7, 0x2B, 0x02)));
  EXPECT_EQ(QMX_ReadDeviceObjects(records, sizeof records, &count), 0);
  EXPECT_EQ(TakeStatus(), 0x8002);
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(QMX_ReadDeviceObjects(nullptr, 64, &count), 0);
  EXPECT_EQ(QMX_ReadDeviceObjects(records, 0, &count), 0);
  QMX_Close();
  EXPECT_EQ(QMX_ReadDeviceObjects(records, sizeof records, &count), 0);
  EXPECT_EQ(TakeStatus(), 0x80FE);
}

// ---- the scan -------------------------------------------------------------

class Scan : public Identification {
 protected:
  // A controller on COM<port> that answers only at the given baud rate
  // (0: never), with the objects 0x00 "QMX Controls" and 0x01 "QMX-200".
  qmxtest::ScriptedResponder& Port(unsigned port, std::uint32_t answersAt = 0) {
    ports_.push_back(std::make_unique<qmxtest::ScriptedResponder>(com_.path(), port));
    qmxtest::ScriptedResponder* peer = ports_.back().get();
    EXPECT_TRUE(peer->ok());
    peer->SetFallback([peer, answersAt](const Bytes& request) {
      if (answersAt == 0 || peer->HostBaud() != answersAt || request != IdRequest(0))
        return Bytes{};
      return IdAnswer(0x00, 0x00, {{0, "QMX Controls"}, {1, "QMX-200"}});
    });
    return *peer;
  }
  void TearDown() override {
    QMX_Terminate();
    ports_.clear();
  }
  std::vector<std::unique_ptr<qmxtest::ScriptedResponder>> ports_;
  std::uint16_t port_ = 99;
  std::uint32_t baud_ = 99;
};

TEST_F(Scan, FindsTheControllerOnCom3At38400) {
  QMX_SetIniVar("Max Response Timeout", "5");
  auto& com1 = Port(1);
  auto& com2 = Port(2);
  auto& device = Port(3, 38400);
  DrainLog();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QMX_AutoScan(text_, &port_, &baud_), 1);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_EQ(port_, 3);
  EXPECT_EQ(baud_, 38400u);
  EXPECT_EQ(qmx::Library().currentPort, 3);
  EXPECT_STREQ(text_, "0x00;QMX Controls|0x01;QMX-200");
  EXPECT_EQ(device.HostBaud(), 38400u);

  // Every rate on the silent ports, then 115200 and 57600 unanswered on COM3.
  EXPECT_EQ(com1.Received().size(), 5u);
  EXPECT_EQ(com2.Received().size(), 5u);
  EXPECT_EQ(device.Received().size(), 3u);
  for (const auto& request : device.Received()) EXPECT_EQ(request, IdRequest(0));
  const auto log = DrainLog();
  EXPECT_EQ(CountContaining(log, "COM1: closed"), 5);
  EXPECT_EQ(CountContaining(log, "COM2: closed"), 5);
  EXPECT_EQ(CountContaining(log, "COM3: closed"), 2);
  EXPECT_EQ(CountContaining(log, "DBG: Read Device ID"), 13);
  // Twelve tries without an answer, each followed by a pause of 50 ms (the
  // close itself no longer pauses).
  EXPECT_GE(tookMs, 12 * 50);
  RecordProperty("scan_ms", std::to_string(tookMs));
  std::printf("scan to COM3 at 38400 took %lld ms\n", static_cast<long long>(tookMs));

  // The port stays open for the host's next requests.
  EXPECT_EQ(QMX_ReadDeviceId(text_), 1);
}

TEST_F(Scan, NothingAnsweringLeavesNoPortOpen) {
  QMX_SetIniVar("Max Response Timeout", "5");
  auto& com2 = Port(2);  // COM1 and COM3..COM32 do not exist
  std::strcpy(text_, "old");
  EXPECT_EQ(QMX_AutoScan(text_, &port_, &baud_), 0);
  EXPECT_EQ(port_, 0);
  EXPECT_EQ(baud_, 0u);
  EXPECT_STREQ(text_, "");
  EXPECT_EQ(qmx::Library().currentPort, 0);
  EXPECT_EQ(com2.Received().size(), 5u);
  const auto log = DrainLog();
  EXPECT_EQ(CountContaining(log, "COM1: cannot open"), 1) << "a missing port is tried once";
  EXPECT_EQ(CountContaining(log, "COM32: cannot open"), 1);
}

TEST_F(Scan, ClosesAPortTheHostHadOpenFirst) {
  QMX_SetIniVar("Max Response Timeout", "5");
  Port(1, 57600);
  ASSERT_EQ(QMX_Open("COM1:57600,E,8,1"), 1);
  EXPECT_EQ(QMX_AutoScan(text_, &port_, &baud_), 1);
  EXPECT_EQ(port_, 1);
  EXPECT_EQ(baud_, 57600u);
  EXPECT_EQ(qmx::Library().currentPort, 1);
}

}  // namespace
