// The controller model's request handlers, called as pure functions of the
// state, the request frame and the time.
#include "sim_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim_scenario.h"
#include "sim_values.h"

namespace {

using qmxsim::Bytes;
using qmxsim::ControllerState;
using qmxsim::HandleRequest;
using qmxsim::Reply;

// Requests carry a trailing checksum of two bytes, while Reply::frame holds none, which is why the
// tests compare replies without it. The body is taken by value, so the caller's bytes stay as they
// were.
Bytes Frame(Bytes body) {
  qmxsim::AppendCrc(body);
  return body;
}

// A request of the device's own codes: address, function, sub, device id, payload.
Bytes Request(std::uint16_t code, Bytes payload = {}) {
  // The code's high byte becomes the function and its low byte the sub-code: 0x4101 gives F7 41 01
  // 00, then the payload.
  Bytes f{0xF7, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0x00};
  f.insert(f.end(), payload.begin(), payload.end());
  return Frame(f);
}

// Ids travel high byte first, unlike the variable values, which are little-endian. 0x1104 is sent
// as 11 04.
Bytes Id(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

// An exception reply is exactly three bytes: address, function with its top bit set, code. -1
// stands for everything else, so a silent reply also gives -1, and tests that need the content
// compare the frame itself.
int ExceptionOf(const Reply& r) {
  if (r.silent || r.frame.size() != 3 || !(r.frame[1] & 0x80)) return -1;
  return r.frame[2];
}

// The clock is pinned to 1000000 s at time 0, so a time stamp taken at 3000 ms must come out as
// 1000003.
ControllerState Default() {
  ControllerState s = qmxsim::DefaultScenario().controller;
  qmxsim::SetClock(s, 1000000, 0);
  return s;
}

// ---- identification ----------------------------------------------------------

struct IdentPage {
  bool more;
  int next;
  std::vector<std::pair<int, std::string>> objects;
};

// Eight header bytes, then an id, a length and the text for each object. An exception reply is too
// short for at(5), which throws and fails the test.
IdentPage ParseIdent(const Reply& r) {
  IdentPage p{r.frame.at(5) == 0xFF, r.frame.at(6), {}};
  std::size_t at = 8;
  for (int i = 0; i < r.frame.at(7); ++i) {
    int id = r.frame.at(at), len = r.frame.at(at + 1);
    p.objects.emplace_back(id,
                           std::string(r.frame.begin() + at + 2, r.frame.begin() + at + 2 + len));
    at += 2 + len;
  }
  // The last object has to end exactly where the reply does, so a wrong count or length shows up
  // here.
  EXPECT_EQ(at, r.frame.size());
  return p;
}

// Built without Request because this function has no device id byte: the read code and the object
// id follow 2B 0E directly.
Bytes IdentRequest(std::uint8_t readCode, std::uint8_t object) {
  return Frame({0xF7, 0x2B, 0x0E, readCode, object});
}

TEST(SimIdentification, AllObjectsInOneAnswer) {
  ControllerState s = Default();
  Reply r = HandleRequest(s, IdentRequest(3, 0), 0);
  ASSERT_EQ(ExceptionOf(r), -1);
  // The answer repeats the read code and then gives the conformity level, 0x83 in Modbus terms:
  // extended objects, readable as a stream or one at a time.
  EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + 5), (Bytes{0xF7, 0x2B, 0x0E, 0x03, 0x83}));
  IdentPage p = ParseIdent(r);
  EXPECT_FALSE(p.more);
  ASSERT_EQ(p.objects.size(), 8u);
  EXPECT_EQ(p.objects[0], (std::pair<int, std::string>{0, "QMX Controls"}));
  EXPECT_EQ(p.objects[7], (std::pair<int, std::string>{0x80, "SN 200-000147"}));
}

TEST(SimIdentification, LongListsFollowMoreAndNextId) {
  ControllerState s = Default();
  // Eight objects at three per answer make the pages 0 1 2, 3 4 5 and 6 0x80, hence the three
  // requests counted below. The ids jump from 6 to 0x80, so the next id has to come from the reply
  // and can't be computed by adding to the last one.
  s.identPerAnswer = 3;
  std::vector<int> seen;
  int requests = 0;
  std::uint8_t next = 0;
  for (;;) {
    IdentPage p = ParseIdent(HandleRequest(s, IdentRequest(3, next), 0));
    ++requests;
    EXPECT_LE(p.objects.size(), 3u);
    for (auto& o : p.objects) seen.push_back(o.first);
    if (!p.more) break;
    next = static_cast<std::uint8_t>(p.next);
  }
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0x80}));

  // Objects that together exceed one answer are split by size as well.
  s.identPerAnswer = 0;
  s.identification.clear();
  for (std::uint8_t id = 0; id < 6; ++id)
    s.identification.push_back({id, std::string(60, 'a' + id)});
  // Each object takes 2 + 60 bytes. Three give 8 + 3 * 62 + 2 = 196 bytes with the checksum; a
  // fourth would give 258, over the 256 of a frame. The page therefore stops at id 2 and names 3
  // as next.
  IdentPage first = ParseIdent(HandleRequest(s, IdentRequest(3, 0), 0));
  EXPECT_TRUE(first.more);
  EXPECT_EQ(first.objects.size(), 3u);
  EXPECT_EQ(first.next, 3);
}

TEST(SimIdentification, ReadCodesAndUnknownObjects) {
  ControllerState s = Default();
  EXPECT_EQ(ParseIdent(HandleRequest(s, IdentRequest(1, 0), 0)).objects.size(), 3u);  // basic
  EXPECT_EQ(ParseIdent(HandleRequest(s, IdentRequest(2, 0), 0)).objects.size(), 7u);  // regular
  // Read code 4 fetches a single object, so an unknown id has nothing to fall back on and is
  // refused with 2, where the stream codes start over.
  IdentPage one = ParseIdent(HandleRequest(s, IdentRequest(4, 0x80), 0));
  ASSERT_EQ(one.objects.size(), 1u);
  EXPECT_EQ(one.objects[0].first, 0x80);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, IdentRequest(4, 0x42), 0)), 2);
  // Stream access from an unknown id starts over at the first object.
  EXPECT_EQ(ParseIdent(HandleRequest(s, IdentRequest(3, 0x42), 0)).objects.at(0).first, 0);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, IdentRequest(5, 0), 0)), 3);
}

// ---- variables ---------------------------------------------------------------

TEST(SimVariables, ReadAnswersTheValueRecordOfEveryType) {
  // Numbers are little-endian, negative ones in two's complement: D4 FE is -300, 90 EE FE FF is
  // -70000, and 00 00 A0 3F is the float 1.25. Strings and raw bytes come as they are, with no
  // terminator.
  struct Case {
    std::uint16_t id;
    std::uint8_t type;
    Bytes value;
  } cases[] = {
      {0x1100, 1, {0x01}},
      {0x1101, 2, {0xFB}},
      {0x1102, 3, {0xC8}},
      {0x1103, 4, {0xD4, 0xFE}},
      {0x1104, 5, {0x2C, 0x01}},
      {0x1105, 6, {0x90, 0xEE, 0xFE, 0xFF}},
      {0x1106, 7, {0x00, 0x28, 0x6B, 0xEE}},
      {0x1107, 8, {0x00, 0x00, 0xA0, 0x3F}},
      {0x1108, 9, {0x11, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}},
      {0x1109, 10, {0x03, 0x00}},
      {0x110A, 11, {'Q', 'M', 'X', '-', '2', '0', '0'}},
      {0x110B, 12, {0x00, 0xFF, 0x10}},
      {0x3000, 13, {0x00}},
  };
  ControllerState s = Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Reply r = HandleRequest(s, Request(0x4101, Id(c.id)), 0);
    // The expected record is the header, the id high byte first, the type, the length and then the
    // value.
    Bytes expected{0xF7, 0x41, 0x01, 0x00};
    Bytes id = Id(c.id);
    expected.insert(expected.end(), id.begin(), id.end());
    expected.push_back(c.type);
    expected.push_back(static_cast<std::uint8_t>(c.value.size()));
    expected.insert(expected.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(r.frame, expected);
  }
}

TEST(SimVariables, ReadRefusals) {
  ControllerState s = Default();
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4101, Id(0x7777)), 0)), 2);  // unknown
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4101, Id(0x1201)), 0)), 2);  // unreadable
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4101, {0x11, 0x04, 0x00}), 0)), 3);  // length
  // The exception reply carries 0x41 | 0x80 = 0xC1 and the code, but neither the sub-code nor the
  // device id.
  EXPECT_EQ(HandleRequest(s, Request(0x4101, Id(0x7777)), 0).frame, (Bytes{0xF7, 0xC1, 0x02}));
}

TEST(SimVariables, ListAnswersRecordsInOrderWithTypeZeroForUnreadable) {
  ControllerState s = Default();
  Bytes ids;
  for (std::uint16_t id : {0x1104, 0x7777, 0x1201, 0x110A}) {
    Bytes b = Id(id);
    ids.insert(ids.end(), b.begin(), b.end());
  }
  // Unlike the single read, a list doesn't fail because of one bad id. Unknown and unreadable ids
  // both get a four-byte record with type 0 and length 0, so the records still match the ids one
  // for one.
  Reply r = HandleRequest(s, Request(0x4104, ids), 0);
  Bytes expected{0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 5, 2,   0x2C, 0x01, 0x77, 0x77, 0,   0,  0x12,
                 0x01, 0,    0,    0x11, 0x0A, 11,   7, 'Q', 'M',  'X',  '-',  '2',  '0', '0'};
  EXPECT_EQ(r.frame, expected);
  // No ids: the bare header.
  EXPECT_EQ(HandleRequest(s, Request(0x4104), 0).frame, (Bytes{0xF7, 0x41, 0x04, 0x00}));
}

TEST(SimVariables, ListWhoseAnswerWouldNotFitIsRefused) {
  ControllerState s = Default();
  Bytes ids;
  // Each of these strings makes a record of 4 + 60 = 64 bytes.
  for (std::uint16_t id = 0x5000; id < 0x5004; ++id) {
    s.variables[id] = qmxsim::Variable{id, qmxsim::kString, Bytes(60, 'x'), true, true, {}};
    Bytes b = Id(id);
    ids.insert(ids.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4104, ids), 0)), 3);  // 4 + 4 * 64 + 2 > 256
  // Six bytes keep the first three ids: 4 + 3 * 64 + 2 = 198 bytes fit.
  ids.resize(6);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4104, ids), 0)), -1);  // three fit
}

TEST(SimVariables, WriteChecksTypeLengthAndAccess) {
  // A write's payload is the id, the type, the length and the value. Types 6 and 7 are both four
  // bytes wide, so the mismatch case shows that the type itself is compared and not just the size.
  // An expected exception of -1 means the write is accepted.
  struct Case {
    const char* what;
    Bytes payload;
    int exception;
  } cases[] = {
      {"ok", {0x11, 0x05, 6, 4, 0xF9, 0xFF, 0xFF, 0xFF}, -1},
      {"unknown id", {0x77, 0x77, 6, 4, 0, 0, 0, 0}, 2},
      {"type mismatch", {0x11, 0x05, 7, 4, 0, 0, 0, 0}, 3},
      {"short value", {0x11, 0x05, 6, 2, 0, 0}, 3},
      {"read-only", {0x12, 0x00, 5, 2, 1, 0}, 4},
      {"string of any length", {0x11, 0x0A, 11, 2, 'h', 'i'}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, so that an accepted write can't affect the next one.
    ControllerState s = Default();
    EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4201, c.payload), 0)), c.exception);
  }
  ControllerState s = Default();
  HandleRequest(s, Request(0x4201, {0x11, 0x05, 6, 4, 0xF9, 0xFF, 0xFF, 0xFF}), 0);
  // The bytes of -7 are stored as they arrived.
  EXPECT_EQ(s.variables[0x1105].value, (Bytes{0xF9, 0xFF, 0xFF, 0xFF}));
  // A length byte that disagrees with the frame's length.
  Bytes bad = Request(0x4201, {0x11, 0x05, 6, 4, 0xF9, 0xFF, 0xFF});
  EXPECT_EQ(ExceptionOf(HandleRequest(s, bad, 0)), 3);
}

// ---- live values, functions, clock -------------------------------------------

TEST(SimLive, CounterSineAndRandomWalkMoveWithTime) {
  ControllerState s = Default();
  // Time 0 becomes the starting point of the live values; the expectations below are measured from
  // it.
  for (auto& [id, v] : s.variables) qmxsim::StartLive(v, 0);
  // Brings the variable up to the given time first, then decodes its stored bytes. Each variable
  // is asked at times that don't go backwards, since its state carries over from call to call.
  auto number = [&](std::uint16_t id, std::int64_t now) {
    qmxsim::AdvanceLive(s.variables[id], now);
    return qmxsim::DecodeNumber(s.variables[id].type, s.variables[id].value);
  };
  EXPECT_EQ(number(0x1000, 0), 0);
  EXPECT_EQ(number(0x1000, 99), 0);
  // The counter gains one per full 100 ms: still 0 at 99, 2 at 250 and 10 at 1000.
  EXPECT_EQ(number(0x1000, 250), 2);
  EXPECT_EQ(number(0x1000, 1000), 10);
  EXPECT_NEAR(number(0x1001, 2500), 100, 1e-3);  // a quarter period: offset + amplitude
  // Three quarters of the 10000 ms period is the low point, offset minus amplitude. With 100 at
  // the top and 0 here, both are 50.
  EXPECT_NEAR(number(0x1001, 7500), 0, 1e-3);
  double walk = number(0x1002, 100000);
  EXPECT_GE(walk, 0);
  EXPECT_LE(walk, 40);
  // A second state takes the same single step from 0 to 100000 ms. Equal bytes mean that the walk
  // depends on its seed and the time, not on a random source shared between states.
  ControllerState again = Default();
  qmxsim::StartLive(again.variables[0x1002], 0);
  qmxsim::AdvanceLive(again.variables[0x1002], 100000);
  EXPECT_EQ(again.variables[0x1002].value, s.variables[0x1002].value);  // same seed, same walk

  // A written counter counts on from the written value.
  HandleRequest(s, Request(0x4201, {0x10, 0x00, 7, 4, 0, 0, 0, 0}), 0);  // read-only
  s.variables[0x1000].writable = true;
  HandleRequest(s, Request(0x4201, {0x10, 0x00, 7, 4, 50, 0, 0, 0}), 1000);
  // Written as 50 at 1000 ms; 150 ms later one full step has passed, which gives 51.
  EXPECT_EQ(number(0x1000, 1150), 51);
}

TEST(SimFunctions, VariableReadsTheStageUntilDone) {
  ControllerState s = Default();
  // The value starts at index 8, after four header bytes, two id bytes, the type and the length.
  auto value = [&](std::int64_t now) {
    Reply r = HandleRequest(s, Request(0x4101, Id(0x3001)), now);
    return static_cast<int>(r.frame.at(8));
  };
  EXPECT_EQ(value(0), 0);
  // Started at 100 ms, stage 2 runs until 1100. The reads below show that the end is exclusive:
  // 1099 still reads 2 and 1100 reads 0.
  EXPECT_EQ(HandleRequest(s, Request(0x4401, {0x30, 0x01, 2}), 100).frame,
            (Bytes{0xF7, 0x44, 0x01, 0x00, 0x30, 0x01, 0x02}));
  EXPECT_EQ(value(500), 2);
  EXPECT_EQ(value(1099), 2);
  EXPECT_EQ(value(1100), 0);  // stage 2 takes 1000 ms
  HandleRequest(s, Request(0x4401, {0x30, 0x01, 1}), 2000);
  EXPECT_EQ(value(2100), 1);
  EXPECT_EQ(value(2200), 0);  // the other stages 200 ms
  // Left alone, this stage would run until 3200, so the 0 read at 3060 can only come from the
  // stop.
  HandleRequest(s, Request(0x4401, {0x30, 0x01, 1}), 3000);
  HandleRequest(s, Request(0x4401, {0x30, 0x01, 0}), 3050);  // stage 0 stops it
  EXPECT_EQ(value(3060), 0);
  // Every accepted start is logged in order, including the stop as stage 0.
  EXPECT_EQ(s.functions[0x3001].stagesStarted, (std::vector<std::uint8_t>{2, 1, 1, 0}));
  // 0x1104 is a plain variable, not a function, and is refused like an unknown id.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4401, {0x11, 0x04, 1}), 0)), 2);
}

TEST(SimClock, ReadsCountOnFromTheWrittenValue) {
  ControllerState s = Default();
  // The time is sent as little-endian seconds and takes effect at the moment of the request, here
  // 5000 ms. Only whole seconds count: 5999 still reads the written value, while 7000 reads two
  // more, C2 instead of C0.
  Reply set = HandleRequest(s, Request(0x640C, {0xC0, 0x1F, 0xE0, 0x65}), 5000);  // 1709187008
  EXPECT_EQ(set.frame, (Bytes{0xF7, 0x64, 0x0C, 0x00}));
  EXPECT_EQ(HandleRequest(s, Request(0x640B), 5999).frame,
            (Bytes{0xF7, 0x64, 0x0B, 0x00, 0xC0, 0x1F, 0xE0, 0x65}));
  EXPECT_EQ(HandleRequest(s, Request(0x640B), 7000).frame,
            (Bytes{0xF7, 0x64, 0x0B, 0x00, 0xC2, 0x1F, 0xE0, 0x65}));
}

TEST(SimReboot, AnswersThenFallsSilentAndForgetsReceptions) {
  ControllerState s = Default();
  s.bootMs = 1500;
  // Opens a direct transfer of file 1, to have something for the reboot to forget.
  HandleRequest(s, Request(0x4804, {0x00, 0x01, 0}), 0);
  ASSERT_TRUE(s.direct.open);
  EXPECT_EQ(HandleRequest(s, Request(0x6406), 100).frame, (Bytes{0xF7, 0x64, 0x06, 0x00}));
  // The boot time runs from the request: 100 + 1500.
  EXPECT_EQ(s.bootUntilMs, 1600);
  EXPECT_EQ(s.reboots, 1u);
  EXPECT_FALSE(s.direct.open);
}

TEST(SimRequests, UnknownCodesAnswerIllegalFunction) {
  ControllerState s = Default();
  // 0x4102 and 0x2B0D use functions the model does answer, so the sub-code has to match as well as
  // the function.
  for (std::uint16_t code : {0x0300, 0x4102, 0x6401, 0x6599, 0x2B0D}) {
    SCOPED_TRACE(code);
    Reply r = HandleRequest(s, Request(code, {0, 0}), 0);
    EXPECT_EQ(ExceptionOf(r), 1);
    // The refusal names the function only: 0x4102 comes back as 0xC1.
    EXPECT_EQ(r.frame[1], (code >> 8) | 0x80);
  }
}

// ---- alarms -------------------------------------------------------------------

struct AlarmPage {
  bool more;
  int next;
  std::vector<int> numbers;
};

// The header holds the more flag, the next index high byte first and the count; 28-byte entries
// follow. The alarm number inside an entry is little-endian, the opposite of the index.
AlarmPage ParsePage(const Reply& r) {
  AlarmPage p{r.frame.at(4) == 0xFF, (r.frame.at(5) << 8) | r.frame.at(6), {}};
  const int count = r.frame.at(7);
  EXPECT_EQ(r.frame.size(), 8u + 28u * count);
  for (int i = 0; i < count; ++i)
    p.numbers.push_back(r.frame[8 + 28 * i] | (r.frame[9 + 28 * i] << 8));
  return p;
}

TEST(SimAlarms, PagesOfEightWithMoreAndNextIndex) {
  ControllerState s = Default();
  s.historical.clear();
  // Nineteen alarms make pages of 8, 8 and 3. Eight is the most a frame takes: 8 + 8 * 28 + 2 =
  // 234 bytes, while nine entries would need 262.
  for (std::uint16_t n = 1; n <= 19; ++n) s.historical.push_back({n, 0, 3, 0, 0, 0});
  AlarmPage p0 = ParsePage(HandleRequest(s, Request(0x6504, {0, 0}), 0));
  AlarmPage p1 = ParsePage(HandleRequest(s, Request(0x6504, {0, 8}), 0));
  AlarmPage p2 = ParsePage(HandleRequest(s, Request(0x6504, {0, 16}), 0));
  EXPECT_TRUE(p0.more);
  EXPECT_EQ(p0.next, 8);
  EXPECT_EQ(p0.numbers.size(), 8u);
  EXPECT_EQ(p1.next, 16);
  EXPECT_FALSE(p2.more);
  // The last page has no next index and says so with 0xFFFF.
  EXPECT_EQ(p2.next, 0xFFFF);
  EXPECT_EQ(p2.numbers, (std::vector<int>{17, 18, 19}));
  // A start index beyond the end of the list is refused. Index 0 of an empty list is not, as the
  // last part of this test shows.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x6504, {0, 20}), 0)), 2);
  // Exactly a page's worth: one page, no more.
  s.historical.resize(8);
  AlarmPage full = ParsePage(HandleRequest(s, Request(0x6504, {0, 0}), 0));
  EXPECT_FALSE(full.more);
  EXPECT_EQ(full.numbers.size(), 8u);
  // An empty list is one empty last page.
  s.pending.clear();
  AlarmPage empty = ParsePage(HandleRequest(s, Request(0x6503, {0, 0}), 0));
  EXPECT_FALSE(empty.more);
  EXPECT_TRUE(empty.numbers.empty());
}

TEST(SimAlarms, EntryLayout) {
  qmxsim::Alarm a{17, 1, 2, 0x11223344, 0x55667788, 0};
  Bytes e = qmxsim::EncodeAlarm(a);
  ASSERT_EQ(e.size(), 28u);
  // The number takes two bytes, low byte first, and the next two fields one byte each. The 32-bit
  // fields from offset 16 on are little-endian too.
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 4), (Bytes{17, 0, 1, 2}));
  EXPECT_EQ(Bytes(e.begin() + 16, e.end()),
            (Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0, 0, 0, 0}));
}

TEST(SimAlarms, AcknowledgeAndDelete) {
  ControllerState s = Default();  // pending 17 (ack'ed) and 42 (occurred)
  s.pending.push_back({43, 0, 1, 5, 0, 0});
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x6407, {0, 99}), 0)), 2);
  // The acknowledgement time comes from the controller's clock: 1000000 s plus the 3000 ms of the
  // request.
  HandleRequest(s, Request(0x6407, {0, 42}), 3000);
  EXPECT_EQ(s.pending[1].state, 2);
  EXPECT_EQ(s.pending[1].time2, 1000003u);
  EXPECT_EQ(s.pending[2].state, 1);
  // Acknowledges everything still open. Only 43 changes; 42 keeps its earlier time.
  HandleRequest(s, Request(0x6409), 4000);
  EXPECT_EQ(s.pending[2].state, 2);
  EXPECT_EQ(s.pending[2].time2, 1000004u);
  EXPECT_EQ(s.pending[1].time2, 1000003u);  // acknowledged once only
  EXPECT_FALSE(s.historical.empty());
  // Clears the historical list and leaves the pending one alone.
  HandleRequest(s, Request(0x640A), 0);
  EXPECT_TRUE(s.historical.empty());
  EXPECT_EQ(s.pending.size(), 3u);
}

// ---- files ----------------------------------------------------------------------

Bytes Block(std::uint16_t fileId, std::uint32_t offset, const Bytes& data, bool more) {
  // The payload is the file id, the more flag, a 32-bit offset high byte first, a length byte and
  // the data. That is 12 bytes before the data, so 242 data bytes and the checksum fill a frame of
  // 256 exactly.
  Bytes p = Id(fileId);
  p.push_back(more ? 0xFF : 0x00);
  for (int shift = 24; shift >= 0; shift -= 8)
    p.push_back(static_cast<std::uint8_t>(offset >> shift));
  p.push_back(static_cast<std::uint8_t>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  return Request(0x4802, p);
}

// The bytes run 3, 10, 17 and so on, repeating only after 256, so blocks that are swapped, doubled
// or shifted by a block length give different file contents.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(SimFiles, DirectTransferWithBusyPollsAndRepeatedBlock) {
  ControllerState s = Default();
  s.busyPolls = 2;
  s.busyCode = 6;
  const Bytes file = Pattern(500);
  const Bytes a(file.begin(), file.begin() + 242), b(file.begin() + 242, file.begin() + 484),
      c(file.begin() + 484, file.end());
  // The payload is the file id and an action: 0 opens or closes, 2 asks whether the device is
  // ready.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4804, {0, 5, 2}), 0)), 3);  // not opened
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4804, {0, 5, 0}), 0)), -1);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(5, 0, a, true), 0)), 6);  // still busy
  // Both busy polls are still to come after the refused block above, so a block sent too early
  // doesn't use one up. The third poll succeeds.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4804, {0, 5, 2}), 0)), 6);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4804, {0, 5, 2}), 0)), 6);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4804, {0, 5, 2}), 0)), -1);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(5, 0, a, true), 0)), -1);
  // A host that missed the answer sends its block again. It is accepted but not stored twice, as
  // the final comparison with the file shows.
  EXPECT_EQ(HandleRequest(s, Block(5, 0, a, true), 0).note, "block repeated");
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(5, 484, c, false), 0)), 3);  // gap
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(6, 242, b, true), 0)), 2);   // other file
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(5, 242, b, true), 0)), -1);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(5, 484, c, false), 0)), -1);
  // Offset 500 would follow on without a gap, but the block before had its more flag clear, which
  // ends the data.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Block(5, 500, c, false), 0)), 3);  // after the last
  ASSERT_TRUE(s.files.empty());
  // The same request that opened the transfer closes it once the last block is in. Only then does
  // the file appear in the list.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, Request(0x4804, {0, 5, 0}), 0)), -1);  // close
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_TRUE(s.files[0].complete);
  EXPECT_FALSE(s.files[0].tunnelled);
  EXPECT_EQ(s.files[0].fileId, 5);
  EXPECT_EQ(s.files[0].data, file);
}

TEST(SimFiles, RestartKeepsThePartialFileAsIncomplete) {
  ControllerState s = Default();
  HandleRequest(s, Request(0x4804, {0, 5, 0}), 0);
  HandleRequest(s, Request(0x4804, {0, 5, 2}), 0);
  // The more flag is set and no last block follows, so the next action 0 counts as a new start and
  // not as a close.
  HandleRequest(s, Block(5, 0, Pattern(10), true), 0);
  HandleRequest(s, Request(0x4804, {0, 5, 0}), 0);  // a new transfer starts
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_FALSE(s.files[0].complete);
  EXPECT_TRUE(s.direct.open);
  EXPECT_TRUE(s.direct.data.empty());
}

// ---- tunnel ----------------------------------------------------------------------

Bytes TunnelFrame(std::uint8_t command, const Bytes& payload) {
  // The inner frame has its own address, command, 16-bit length and checksum. Its checksum must be
  // added before the wrapping, because the outer one covers it.
  Bytes inner{0x01, command, static_cast<std::uint8_t>(payload.size() >> 8),
              static_cast<std::uint8_t>(payload.size())};
  inner.insert(inner.end(), payload.begin(), payload.end());
  qmxsim::AppendCrc(inner);
  Bytes f{0xF7, 0x6E, 0x01};
  f.insert(f.end(), inner.begin(), inner.end());
  return Frame(f);
}

// The size is sent high byte first, and the name ends with a zero byte.
Bytes TunnelOpen(std::uint8_t fileId, std::uint32_t size, const std::string& name) {
  Bytes p{fileId, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  return TunnelFrame(0x42, p);
}

// The low seven bits number the blocks from 1; the top bit marks the last one.
Bytes TunnelBlock(std::uint8_t number, const Bytes& data) {
  Bytes p{number};
  p.insert(p.end(), data.begin(), data.end());
  return TunnelFrame(0x43, p);
}

TEST(SimTunnel, OpenBlocksCloseKeepsTheFile) {
  ControllerState s = Default();
  const Bytes file = Pattern(300);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelOpen(3, 300, "unit.bin"), 0)), -1);
  EXPECT_EQ(
      ExceptionOf(HandleRequest(s, TunnelBlock(1, Bytes(file.begin(), file.begin() + 128)), 0)),
      -1);
  EXPECT_EQ(HandleRequest(s, TunnelBlock(1, Bytes(file.begin(), file.begin() + 128)), 0).note,
            "tunnel block repeated");
  // Block 2 is due, so 3 is refused, and the transfer goes on from 2 afterwards.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelBlock(3, Bytes(10, 0)), 0)), 3);  // out of order
  EXPECT_EQ(ExceptionOf(
                HandleRequest(s, TunnelBlock(2, Bytes(file.begin() + 128, file.begin() + 256)), 0)),
            -1);
  // 0x83 is block 3 with the last-block bit, carrying the remaining 300 - 256 = 44 bytes.
  EXPECT_EQ(
      ExceptionOf(HandleRequest(s, TunnelBlock(0x83, Bytes(file.begin() + 256, file.end())), 0)),
      -1);
  Reply close = HandleRequest(s, TunnelFrame(0x44, {3}), 0);
  EXPECT_EQ(ExceptionOf(close), -1);
  // The answer is wrapped like the request: the outer header, then the inner address and command.
  EXPECT_EQ(Bytes(close.frame.begin(), close.frame.begin() + 5),
            (Bytes{0xF7, 0x6E, 0x01, 0x01, 0x44}));
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_TRUE(s.files[0].tunnelled);
  EXPECT_TRUE(s.files[0].complete);
  EXPECT_EQ(s.files[0].name, "unit.bin");
  EXPECT_EQ(s.files[0].announcedSize, 300u);
  EXPECT_EQ(s.files[0].data, file);
}

TEST(SimTunnel, RefusesBadInnerFramesAndIncompleteFiles) {
  ControllerState s = Default();
  Bytes badInner = TunnelOpen(3, 10, "x");
  // The last two bytes are the outer checksum, so size - 3 is the final byte of the inner one.
  badInner[badInner.size() - 3] ^= 0xFF;  // the inner checksum
  // The outer checksum is replaced by a matching one, which leaves the inner checksum as the only
  // reason to refuse.
  badInner.resize(badInner.size() - 2);
  qmxsim::AppendCrc(badInner);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, badInner, 0)), 3);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelBlock(1, {1, 2}), 0)), 3);  // nothing opened
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelFrame(0x47, {0}), 0)), 1);  // unknown command
  HandleRequest(s, TunnelOpen(3, 10, "x"), 0);
  HandleRequest(s, TunnelBlock(1, {1, 2, 3}), 0);
  // Three bytes are in, and eight more would make 11 of the announced 10. The refused block leaves
  // no trace in the data compared below.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelBlock(2, Bytes(8, 0)), 0)), 3);  // beyond the size
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelFrame(0x44, {3}), 0)), 3);       // incomplete
  // The refused close still ends the transfer: what had arrived is kept and marked incomplete.
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_FALSE(s.files[0].complete);
  EXPECT_EQ(s.files[0].data, (Bytes{1, 2, 3}));
}

TEST(SimTunnel, BlockNumbersWrapAtSevenBits) {
  ControllerState s = Default();
  HandleRequest(s, TunnelOpen(1, 130, "wrap"), 0);
  for (int n = 1; n <= 130; ++n) {
    // After 127 comes 0, then 1 again. Block 129 thus reuses the number of the first block and
    // must not be taken for a repeat; block 130 goes out as 0x82.
    std::uint8_t number = static_cast<std::uint8_t>(n & 0x7F) | (n == 130 ? 0x80 : 0);
    ASSERT_EQ(ExceptionOf(HandleRequest(s, TunnelBlock(number, {static_cast<std::uint8_t>(n)}), 0)),
              -1)
        << n;
  }
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelFrame(0x44, {1}), 0)), -1);
  EXPECT_TRUE(s.files.at(0).complete);
}

TEST(SimTunnel, RegisterWriteSendsTheUnitToBootMode) {
  ControllerState s = Default();
  s.unitBootMs = 1000;
  // The inner frame is a Modbus write of two registers from 0x0800, with its checksum already
  // among the bytes. Frame adds the outer one.
  const Bytes frame = Frame({0xF7, 0x6E, 0x01, 0x01, 0x10, 0x08, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01,
                             0x00, 0x00, 0xC5, 0xAF});
  ASSERT_EQ(frame.size(), 18u);
  Reply r = HandleRequest(s, frame, 100);
  EXPECT_EQ(ExceptionOf(r), -1);
  Bytes expected{0xF7, 0x6E, 0x01};
  // As Modbus has it, the answer to a register write repeats the start and the count but not the
  // values.
  Bytes echo = Frame({0x01, 0x10, 0x08, 0x00, 0x00, 0x02});  // with the inner checksum
  expected.insert(expected.end(), echo.begin(), echo.end());
  EXPECT_EQ(r.frame, expected);
  EXPECT_TRUE(s.unitInBootMode);
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelOpen(17, 10, "fw"), 500)), 6);  // unit restarting
  // The restart lasts until 100 + 1000 ms, and at exactly 1100 the unit answers again.
  EXPECT_EQ(ExceptionOf(HandleRequest(s, TunnelOpen(17, 10, "fw"), 1100)), -1);
}

TEST(SimRequests, IdsForFaultTargeting) {
  // Requests that name no variable still have to be handled: an identification request yields its
  // object id, a clock read nothing.
  EXPECT_EQ(qmxsim::RequestIds(Request(0x4101, Id(0x1234))), (std::vector<std::uint16_t>{0x1234}));
  EXPECT_EQ(qmxsim::RequestIds(Request(0x4104, {0x10, 0x00, 0x20, 0x01})),
            (std::vector<std::uint16_t>{0x1000, 0x2001}));
  EXPECT_EQ(qmxsim::RequestIds(IdentRequest(3, 4)), (std::vector<std::uint16_t>{4}));
  EXPECT_TRUE(qmxsim::RequestIds(Request(0x640B)).empty());
  EXPECT_EQ(qmxsim::RequestCode(Request(0x6503, {0, 0})), 0x6503);
}

}  // namespace
