// Cutting a listened-to byte stream into frames by the layouts of the
// standard and the controller's function codes, pairing requests with
// answers, and the timing rules, over crafted streams with a time stamp on
// every byte.
#include "wire/bus_framer.h"

#include <gtest/gtest.h>

#include "qmxlib_protocol.h"
#include "wire/frame_decode.h"

namespace qmxcli {
namespace {

// Appends the CRC-16/MODBUS low byte first, as it travels on the line, so a six-byte body becomes
// an eight-byte frame.
Bytes Frame(Bytes bytes) {
  const std::uint16_t crc = qmx_crc16_modbus(bytes.data(), bytes.size());
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

Bytes Part(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// Flips one bit in the middle and keeps the old CRC, so the checksum fails while the length stays.
// In the 12-byte varValue below, byte 6 turns from 0x05 into 0x45. The frame must not be empty.
Bytes Corrupt(Bytes frame) {
  frame[frame.size() / 2] ^= 0x40;
  return frame;
}

// A line on which every byte takes its wire time: pieces come after a
// silence (3.5 characters and a bit unless told otherwise).
class Wire {
 public:
  // At 19200 baud and 11 bits a character takes about 0.573 ms and t3.5 is about 2.006 ms. The
  // extra 0.5 ms keeps frames put with the normal silence clear of that limit.
  explicit Wire(LineTiming timing = {19200, 11})
      : timing_(timing),
        characterMs_(qmx_wire_time_us(timing.baud, timing.bitsPerCharacter, 1) / 1000.0),
        gapMs_(qmx_t35_us(timing.baud, timing.bitsPerCharacter) / 1000.0 + 0.5) {}
  // A negative silenceMs asks for the normal gap, so 0 can mean no pause at all. Each stamp marks
  // the end of its byte, so two stamps lie a silence plus one character apart: 0.4 ms of silence
  // at 115200 baud makes about 0.495 ms, and the framer is still expected to report 0.4.
  Wire& Put(const Bytes& bytes, double silenceMs = -1) {
    at_ += silenceMs < 0 ? gapMs_ : silenceMs;
    for (std::uint8_t byte : bytes) {
      at_ += characterMs_;
      bytes_.push_back({byte, at_});
    }
    return *this;
  }
  // A request and the frames that follow it, each after the normal silence.
  Wire& Then(std::initializer_list<Bytes> frames) {
    for (const Bytes& frame : frames) Put(frame);
    return *this;
  }
  // Adds to the silence of the next Put: Quiet(100) before Then leaves about 102.5 ms at the
  // default timing.
  Wire& Quiet(double ms) {
    at_ += ms;
    return *this;
  }

  // The events of a replay: each byte fed at its time, the line looked at
  // before every byte, then the end.
  std::vector<BusEvent> Listen(double answerTimeoutMs = 1000) const {
    BusFramer framer(timing_, answerTimeoutMs);
    std::vector<BusEvent> events;
    auto add = [&events](std::vector<BusEvent> more) {
      events.insert(events.end(), more.begin(), more.end());
    };
    for (const auto& [byte, at] : bytes_) {
      // Idle gets the stamp first, so that a silence or time-out that ran out before this byte can
      // be dealt with before the byte joins a frame.
      add(framer.Idle(at));
      add(framer.Feed(&byte, 1, at));
    }
    // Closes what is still open: a last request comes out as unanswered here even when its
    // time-out has not passed.
    add(framer.Finish(at_));
    return events;
  }

 private:
  LineTiming timing_;
  double characterMs_;
  double gapMs_;
  double at_ = 0;
  std::vector<std::pair<std::uint8_t, double>> bytes_;
};

// "request FC03", "answer FC03", "exception FC03", "unanswered FC03",
// "crc_error 8", "noise 3"; "request 2 ..." for a repeat, "answer? ..." for
// an answer whose request was not seen.
std::vector<std::string> Kinds(const std::vector<BusEvent>& events) {
  std::vector<std::string> kinds;
  for (const BusEvent& event : events) {
    std::string kind = BusEventKindName(event.kind);
    // These two are listed by size instead of function, which also shows whether damaged bytes
    // came out as one event or several.
    if (event.kind == BusEvent::Kind::Noise || event.kind == BusEvent::Kind::CrcError) {
      kinds.push_back(kind + " " + std::to_string(event.bytes.size()));
      continue;
    }
    if (event.attempt > 1) kind += " " + std::to_string(event.attempt);
    if (!event.paired) kind += "?";
    kinds.push_back(kind + " " + event.meaning.function);
  }
  return kinds;
}

// Asks for 3 registers from 0x6B, which is 107. The answer has the byte count 6 and the values
// 0x022B, 0 and 0x64, that is 555, 0 and 100.
const Bytes kRead = Frame({0x01, 0x03, 0x00, 0x6B, 0x00, 0x03});
const Bytes kReadAnswer = Frame({0x01, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64});
const Bytes kWrite = Frame({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});

// Puts all exchanges on one line, one after the other. Exchange i must give exactly events 2i and
// 2i+1; a lost or extra event would shift all later ones, so the kinds are asserted before any
// event is indexed.
TEST(BusFramer, FramesAndNamesEveryStandardFunction) {
  struct Exchange {
    Bytes request, answer;
    std::string function, request_text, answer_text;
  };
  // Some texts need request and answer together. FC01 answers CD 6B 05, 24 bits with the lowest
  // bit of each byte first, so 0xCD gives 1 0 1 1 0 0 1 1. The request asked for 19 coils, so only
  // 1 0 1 is taken from 0x05.
  const std::vector<Exchange> exchanges = {
      {Frame({1, 0x01, 0x00, 0x13, 0x00, 0x13}), Frame({1, 0x01, 0x03, 0xCD, 0x6B, 0x05}), "FC01",
       "read coils 19, quantity 19", "coils 1 0 1 1 0 0 1 1 1 1 0 1 0 1 1 0 1 0 1"},
      {Frame({1, 0x02, 0x00, 0xC4, 0x00, 0x02}), Frame({1, 0x02, 0x01, 0x02}), "FC02",
       "read discrete inputs 196, quantity 2", "inputs 0 1"},
      {kRead, kReadAnswer, "FC03", "read holding registers 107, quantity 3", "registers 555 0 100"},
      {Frame({1, 0x04, 0x00, 0x08, 0x00, 0x01}), Frame({1, 0x04, 0x02, 0x00, 0x0A}), "FC04",
       "read input registers 8, quantity 1", "registers 10"},
      {Frame({1, 0x05, 0x00, 0xAC, 0xFF, 0x00}), Frame({1, 0x05, 0x00, 0xAC, 0xFF, 0x00}), "FC05",
       "write single coil 172 on", "done: write single coil 172 on"},
      {kWrite, kWrite, "FC06", "write single register 1 = 3", "done: write single register 1 = 3"},
      {Frame({1, 0x07}), Frame({1, 0x07, 0x6D}), "FC07", "read exception status", "status 0x6D"},
      {Frame({1, 0x08, 0x00, 0x00, 0xA5, 0x37}), Frame({1, 0x08, 0x00, 0x00, 0xA5, 0x37}), "FC08",
       "diagnostics sub 0, data 0xA537", "done: diagnostics sub 0, data 0xA537"},
      {Frame({1, 0x0B}), Frame({1, 0x0B, 0xFF, 0xFF, 0x01, 0x08}), "FC0B", "get comm event counter",
       "status 0xFFFF, 264 events"},
      {Frame({1, 0x0C}), Frame({1, 0x0C, 0x04, 0x00, 0x00, 0x01, 0x08}), "FC0C",
       "get comm event log", "4 bytes: 00 00 01 08"},
      {Frame({1, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}),
       Frame({1, 0x0F, 0x00, 0x13, 0x00, 0x0A}), "FC0F",
       "write multiple coils 19, quantity 10: 1 0 1 1 0 0 1 1 1 0", "written 19, quantity 10"},
      {Frame({1, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}),
       Frame({1, 0x10, 0x00, 0x01, 0x00, 0x02}), "FC10",
       "write multiple registers 1, quantity 2: 10 258", "written 1, quantity 2"},
      {Frame({1, 0x11}), Frame({1, 0x11, 0x03, 0x0A, 0xFF, 0x01}), "FC11", "report server id",
       "3 bytes: 0A FF 01"},
      {Frame({1, 0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}),
       Frame({1, 0x14, 0x06, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20}), "FC14",
       "read file record, 7 bytes", "6 bytes: 05 06 0D FE 00 20"},
      {Frame({1, 0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x06, 0xAF}),
       Frame({1, 0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x06, 0xAF}), "FC15",
       "write file record, 9 bytes", "9 bytes: 06 00 04 00 07 00 01 06 AF"},
      {Frame({1, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}),
       Frame({1, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}), "FC16",
       "mask write register 4, and 0x00F2, or 0x0025",
       "done: mask write register 4, and 0x00F2, or 0x0025"},
      {Frame({1, 0x17, 0x00, 0x03, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF}),
       Frame({1, 0x17, 0x04, 0x00, 0xFE, 0x0A, 0xCD}), "FC17",
       "read/write multiple registers: read 3, quantity 2; write 14, quantity 1: 255",
       "registers 254 2765"},
      {Frame({1, 0x18, 0x04, 0xDE}),
       Frame({1, 0x18, 0x00, 0x06, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84}), "FC18",
       "read FIFO queue 1246", "2 values: 440 4740"},
      {Frame({1, 0x2B, 0x0E, 0x01, 0x00}),
       Frame({1, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x03, 'Q', 'M', 'X', 0x01, 0x02,
              '4', '2'}),
       "FC2B/0E", "read device identification, read code 1, object 0",
       "object 0 \"QMX\", object 1 \"42\""},
      // No layout: the silence ends both.
      {Frame({1, 0x2B, 0x0D, 0x00, 0x01, 0x02, 0x03}), Frame({1, 0x2B, 0x0D, 0x05, 0x06}),
       "FC2B/0D", "CANopen general reference, 4 bytes", "2 bytes"},
  };
  Wire wire;
  std::vector<std::string> expected;
  for (const Exchange& e : exchanges) {
    wire.Then({e.request, e.answer});
    expected.push_back("request " + e.function);
    expected.push_back("answer " + e.function);
  }
  // An exception, and a request nobody answers before the next.
  wire.Then({kRead, Frame({1, 0x83, 0x02}), Frame({1, 0x07}), kRead, kReadAnswer});
  // The next request closes FC07, not the clock: only a few milliseconds pass against a time-out
  // of 1000 ms. The last read is no repeat, because the exception answered the earlier one.
  for (const char* kind : {"request FC03", "exception FC03", "request FC07", "unanswered FC07",
                           "request FC03", "answer FC03"}) {
    expected.push_back(kind);
  }
  const std::vector<BusEvent> events = wire.Listen();
  ASSERT_EQ(Kinds(events), expected);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].function);
    EXPECT_EQ(events[2 * i].bytes, exchanges[i].request);
    EXPECT_EQ(events[2 * i].meaning.text, exchanges[i].request_text);
    EXPECT_EQ(events[2 * i + 1].bytes, exchanges[i].answer);
    EXPECT_EQ(events[2 * i + 1].meaning.text, exchanges[i].answer_text);
    // The message reads flags[0], which gtest evaluates only when the check has failed, and then
    // there is a first flag.
    EXPECT_TRUE(events[2 * i].flags.empty()) << events[2 * i].flags[0];
  }
  EXPECT_EQ(events[2 * exchanges.size() + 1].meaning.text, "exception 2, illegal data address");
  // The fields as numbers, for --json.
  EXPECT_EQ(events[4].meaning.fields["address"], 107);
  EXPECT_EQ(events[4].meaning.fields["quantity"], 3);
  // Events 4 and 5 belong to the third exchange; the row order of the table fixes these numbers.
  EXPECT_EQ(events[5].meaning.fields["values"], (nlohmann::json{555, 0, 100}));
  EXPECT_EQ(events[5].meaning.name, "read holding registers");
  const nlohmann::ordered_json json = BusEventJson(events[5]);
  EXPECT_EQ(json["function"], "FC03");
  EXPECT_EQ(json["unit"], 1);
  EXPECT_EQ(json["kind"], "answer");
  EXPECT_EQ(json["bytes"], BytesHex(kReadAnswer));
}

// Nothing on the line says who is talking, so each case pairs a stream with the kinds the framer
// must make of it. Each is replayed through a framer of its own.
TEST(BusFramer, DirectionAndPairingFromLayoutsAlone) {
  const Bytes write5 = Frame({0x01, 0x06, 0x00, 0x01, 0x00, 0x05});
  const Bytes readOther = Frame({0x01, 0x03, 0x10, 0x00, 0x00, 0x01});
  const Bytes execute = Frame({0xF7, 0x44, 0x01, 0x00, 0x33, 0x01, 0x02});
  const Bytes ackAlarm = Frame({0xF7, 0x64, 0x07, 0x00, 0x00, 0x05});
  const Bytes ackAll = Frame({0xF7, 0x64, 0x09, 0x00});
  const Bytes deleteAll = Frame({0xF7, 0x64, 0x0A, 0x00});
  const Bytes readVar = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04});
  // Starts with the same six bytes as readVar, so only what follows tells request from answer.
  // With writeVar and writeVarAnswer it is the request that is longer.
  const Bytes varValue = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01});
  // RequestLength gives no length for this request. The case that puts listAnswer straight after
  // it takes the silence away as well, so the framer must find the border without either.
  const Bytes list = Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x12, 0x01});
  const Bytes listAnswer =
      Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01, 0x12, 0x01, 0x00, 0x00});
  const Bytes writeVar = Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01});
  const Bytes writeVarAnswer = Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x04});
  // A read of 50 registers whose answer begins with 8 bytes that make a valid
  // FC03 request by chance.
  const Bytes read50 = Frame({0x01, 0x03, 0x00, 0x5F, 0x00, 0x32});
  // Frame makes 8 bytes with a matching CRC, and they stay as the start of the answer. The count
  // 0x64 promises 100 data bytes, so resize brings the body to 103 and the second Frame brings it
  // to 105. A framer that cut at the first matching CRC would split this answer.
  Bytes read50Answer = Frame({0x01, 0x03, 0x64, 0x46, 0xF5, 0xC6});
  read50Answer.resize(3 + 100, 0x5A);
  read50Answer = Frame(read50Answer);
  struct Case {
    const char* what;
    Wire wire;
    std::vector<std::string> kinds;
  };
  // With kWrite sent twice the clock decides: 2.5 ms apart the second is the echo, but after
  // Quiet(150) it is past the 100 ms time-out and becomes request 2. A repeat after Quiet(50)
  // comes before the time-out and still closes the open read, since a damaged answer does not
  // count as one. The 7 ms pause inside the damaged varValue is longer than t3.5, yet its 12 bytes
  // must stay one crc_error.
  const Case cases[] = {
      {"an answer whose first bytes would make a request",
       Wire().Then({read50, read50Answer, kRead}),
       {"request FC03", "answer FC03", "request FC03", "unanswered FC03"}},
      {"the controller's read, a corrupted answer, the identical repeat",
       Wire().Then({readVar, Corrupt(varValue)}).Quiet(100).Then({readVar, varValue}),
       {"request 0x4101", "crc_error 12", "unanswered 0x4101", "request 2 0x4101",
        "answer 0x4101"}},
      {"4-byte requests and their answers",
       Wire().Then({Frame({1, 0x07}), Frame({1, 0x07, 0x00}), Frame({1, 0x11}),
                    Frame({1, 0x11, 0x01, 0x0A})}),
       {"request FC07", "answer FC07", "request FC11", "answer FC11"}},
      {"answers that repeat their request: FC06 and the controller's echoes",
       Wire().Then({kWrite, kWrite, execute, execute, ackAlarm, ackAlarm, ackAll, ackAll, deleteAll,
                    deleteAll}),
       {"request FC06", "answer FC06", "request 0x4401", "answer 0x4401", "request 0x6407",
        "answer 0x6407", "request 0x6409", "answer 0x6409", "request 0x640A", "answer 0x640A"}},
      {"an unanswered read, then another read of the same unit",
       Wire().Then({kRead, readOther, Frame({1, 0x03, 0x02, 0x00, 0x07})}),
       {"request FC03", "unanswered FC03", "request FC03", "answer FC03"}},
      {"an unanswered write, then another write: an echo must repeat its request",
       Wire().Then({kWrite, write5, write5}),
       {"request FC06", "unanswered FC06", "request FC06", "answer FC06"}},
      {"a broadcast wants no answer",
       Wire().Then({Frame({0x00, 0x06, 0x00, 0x01, 0x00, 0x03}), kRead, kReadAnswer}),
       {"request FC06", "request FC03", "answer FC03"}},
      {"a corrupted answer, then the master's repeat",
       Wire().Then({kRead, Corrupt(kReadAnswer)}).Quiet(50).Then({kRead, kReadAnswer}),
       {"request FC03", "crc_error 11", "unanswered FC03", "request 2 FC03", "answer FC03"}},
      {"an identical request after the answer time-out is the master's repeat",
       Wire().Then({kWrite}).Quiet(150).Then({kWrite, kWrite}),
       {"request FC06", "unanswered FC06", "request 2 FC06", "answer FC06"}},
      {"the controller's list (no layout) with its answer right after, no pause",
       Wire().Put(list).Put(listAnswer, 0).Then({readVar, varValue}),
       {"request 0x4104", "answer 0x4104", "request 0x4101", "answer 0x4101"}},
      {"the controller's write and its answer",
       Wire().Then({writeVar, writeVarAnswer}),
       {"request 0x4201", "answer 0x4201"}},
      {"stray bytes on a quiet line", Wire().Put({0x00, 0xFF, 0x13}), {"noise 3"}},
      {"stray bytes right before a frame",
       Wire().Put({0x55, 0x55}).Put(kRead, 0).Then({kReadAnswer}),
       {"noise 2", "request FC03", "answer FC03"}},
      {"a last request without answer", Wire().Then({kRead}), {"request FC03", "unanswered FC03"}},
      {"an answer whose request came before listening began",
       Wire().Then({kReadAnswer, kRead}),
       {"answer? FC03", "request FC03", "unanswered FC03"}},
      {"a corrupted answer with a pause inside is one damaged frame",
       Wire()
           .Then({readVar})
           .Put(Part(Corrupt(varValue), 0, 9))
           .Put(Part(Corrupt(varValue), 9, 12), 7)
           .Then({readVar, varValue}),
       {"request 0x4101", "crc_error 12", "unanswered 0x4101", "request 2 0x4101",
        "answer 0x4101"}},
      {"a frame cut short, then silence and the next exchange",
       Wire()
           .Put(Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 6))
           .Quiet(200)
           .Then({kRead, kReadAnswer}),
       {"crc_error 6", "request FC03", "answer FC03"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kinds(c.wire.Listen(100)), c.kinds) << c.what;
  }
}

// Silences that break the rules become flags on the event, while the frames are still cut by their
// layouts, so both answers must come out whole.
TEST(BusFramer, FlagsSilencesOffTheRulesButStillFramesByLayout) {
  // 115200: t1.5 is 750 us, t3.5 1750 us.
  Wire wire({115200, 11});
  wire.Put(kRead);
  wire.Put(Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 4), 0.4);  // answer too soon
  // 1.0 ms lies between the two limits: too long inside a frame, too short to part two.
  wire.Put(Bytes(kReadAnswer.begin() + 4, kReadAnswer.end()), 1.0);    // and a pause inside
  wire.Put(kRead, 2.0);
  wire.Put(Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 5), 2.0);
  // 20 ms is far over t3.5, but the five bytes before it already hold the count 6, which makes an
  // answer of 11 bytes. It is also well within the 1000 ms answer time-out.
  wire.Put(Bytes(kReadAnswer.begin() + 5, kReadAnswer.end()), 20);  // split across 20 ms
  const std::vector<BusEvent> events = wire.Listen();
  ASSERT_EQ(Kinds(events), (std::vector<std::string>{"request FC03", "answer FC03", "request FC03",
                                                     "answer FC03"}));
  EXPECT_TRUE(events[0].flags.empty());
  EXPECT_EQ(events[1].flags,
            (std::vector<std::string>{"gap 0.4 ms < t3.5", "inner gap 1.0 ms > t1.5"}));
  EXPECT_TRUE(events[2].flags.empty());
  EXPECT_EQ(events[3].flags, (std::vector<std::string>{"inner gap 20.0 ms > t1.5"}));
  EXPECT_NE(BusEventText(events[1], false).find("  ! gap 0.4 ms < t3.5, inner gap 1.0 ms > t1.5"),
            std::string::npos);

  // Just inside and just outside the limits at 9600 8N1 (t1.5 1563 us, t3.5 3646 us).
  Wire slow({9600, 10});
  // The limit lies between 3.6 and 3.7. A character takes about 1.04 ms here, so counting it into
  // the silence would turn 3.6 into 4.6 and lose the flag.
  slow.Put(kRead).Put(kReadAnswer, 3.6).Put(kRead, 3.7).Put(kReadAnswer, 3.7);
  const std::vector<BusEvent> close = slow.Listen();
  ASSERT_EQ(close.size(), 4u);
  EXPECT_EQ(close[1].flags, (std::vector<std::string>{"gap 3.6 ms < t3.5"}));
  EXPECT_TRUE(close[2].flags.empty());
  EXPECT_TRUE(close[3].flags.empty());
}

// Up to 19200 baud the limits follow the character time: 11 bits at 9600 take 1.1458 ms, which
// gives 1.719 for t1.5 and, rounded up, 4.011 for t3.5. At 115200 they are fixed, so both framings
// share the same values.
TEST(BusFramer, SilencesFollowBaudAndFraming) {
  struct Case {
    LineTiming timing;
    double t15, t35;
  };
  for (const Case& c : {Case{{9600, 11}, 1.719, 4.011}, Case{{9600, 10}, 1.563, 3.646},
                        Case{{19200, 11}, 0.860, 2.006}, Case{{115200, 11}, 0.750, 1.750},
                        Case{{115200, 10}, 0.750, 1.750}}) {
    BusFramer framer(c.timing);
    EXPECT_NEAR(framer.t15Ms(), c.t15, 0.001) << c.timing.baud;
    EXPECT_NEAR(framer.t35Ms(), c.t35, 0.001) << c.timing.baud;
  }
}

// Feeds the same 57 bytes in pieces of 1, 3, 7 and 64, the largest taking the whole stream in one
// call. Pieces may end inside a frame or hold several, and the events must not differ.
TEST(BusFramer, AReaderThatGetsChunksFramesTheSame) {
  // A pseudo-terminal or USB adapter hands over bytes in any grouping and
  // with one stamp a chunk: frames still end by their layouts.
  const Bytes stream = [] {
    Bytes all;
    for (const Bytes& frame : {kRead, kReadAnswer, Frame({1, 0x07}), Frame({1, 0x07, 0x10}), kWrite,
                               kWrite, kRead, Frame({1, 0x83, 0x02})}) {
      all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
  }();
  for (std::size_t chunk : {1u, 3u, 7u, 64u}) {
    // A character takes about 1.15 ms at 9600 baud, so stamps 0.2 ms apart show no silence that
    // could mark a border.
    BusFramer framer({9600, 11}, 1000);
    std::vector<BusEvent> events;
    double at = 0;
    for (std::size_t from = 0; from < stream.size(); from += chunk) {
      auto more = framer.Feed(stream.data() + from, std::min(chunk, stream.size() - from), at);
      events.insert(events.end(), more.begin(), more.end());
      at += 0.2;
    }
    // 100 ms later is still within the 1000 ms time-out; the call collects whatever the framer has
    // held back.
    auto rest = framer.Finish(at + 100);
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_EQ(Kinds(events), (std::vector<std::string>{
                                 "request FC03", "answer FC03", "request FC07", "answer FC07",
                                 "request FC06", "answer FC06", "request FC03", "exception FC03"}))
        << chunk << " bytes a chunk";
  }
}

// Stamps are read as microseconds and kept as milliseconds, so 1500 becomes 1.5. The > may be left
// out, and hex digits may be of either case.
TEST(BusFramer, ReadsTimeStampedLines) {
  StampedChunk chunk;
  bool empty = false;
  ASSERT_TRUE(ParseStampedLine("1500 > 01 03 0a", &chunk, &empty));
  EXPECT_FALSE(empty);
  EXPECT_DOUBLE_EQ(chunk.atMs, 1.5);
  EXPECT_EQ(chunk.bytes, (Bytes{0x01, 0x03, 0x0A}));
  ASSERT_TRUE(ParseStampedLine("2000.5 FF  # comment", &chunk, &empty));
  // The chunk is used again from the line before, so this also checks that a new line replaces the
  // bytes and does not add to them.
  EXPECT_EQ(chunk.bytes, (Bytes{0xFF}));
  // A line without data returns true, so a caller has to look at empty before using the chunk.
  ASSERT_TRUE(ParseStampedLine("   # only a comment", &chunk, &empty));
  EXPECT_TRUE(empty);
  // In order: a stamp that is no number, no bytes, three digits for one byte, a digit that is not
  // hexadecimal, and a negative stamp.
  for (const char* bad : {"x 01", "100", "100 123", "100 0G", "-5 01"}) {
    EXPECT_FALSE(ParseStampedLine(bad, &chunk, &empty)) << bad;
  }
}

// The controller's lengths come from the published layouts: the listener
// frames its requests and answers by them.
TEST(ModbusFunctions, ControllerRequestAndAnswerLengths) {
  const Bytes kRead1104 = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04});
  const Bytes kValue1104 = Frame({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01});
  const Bytes kRead7777 = Frame({0xF7, 0x41, 0x01, 0x00, 0x77, 0x77});
  const Bytes kException2 = Frame({0xF7, 0xC1, 0x02});
  const Bytes kList = Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x12, 0x01});
  const Bytes kListAnswer =
      Frame({0xF7, 0x41, 0x04, 0x00, 0x11, 0x04, 0x05, 0x02, 0x2C, 0x01, 0x12, 0x01, 0x00, 0x00});
  const Bytes kClock = Frame({0xF7, 0x64, 0x0B, 0x00});
  const Bytes kClockAnswer = Frame({0xF7, 0x64, 0x0B, 0x00, 0xC0, 0x71, 0xE0, 0x65});
  const Bytes kTunnelClose = Frame({0xF7, 0x6E, 0x01, 0x01, 0x44, 0x00, 0x01, 0x03, 0x8A, 0x30});
  const Bytes kTunnelRefused = Frame({0xF7, 0x6E, 0x01, 0x01, 0xC4, 0x04, 0x00, 0x00});
  // NeedMore and NoLayout both become -1, which equals no expected length; checks that must tell
  // them apart look at kind.
  auto known = [](FrameLength length) {
    return length.kind == FrameLength::Kind::Known ? static_cast<long>(length.bytes) : -1;
  };
  EXPECT_EQ(known(RequestLength(kRead1104)), 8);
  EXPECT_EQ(known(RequestLength(kClock)), 6);
  EXPECT_EQ(RequestLength(kList).kind, FrameLength::Kind::NoLayout);  // as long as its ids
  EXPECT_EQ(known(RequestLength(Frame({0xF7, 0x42, 0x01, 0x00, 0x11, 0x04, 0x05, 0x02, 1, 2}))),
            12);
  EXPECT_EQ(known(RequestLength(kTunnelClose)), 12);
  // Address and function are not enough for 0x41: the bytes after them choose between layouts, so
  // more must arrive first.
  EXPECT_EQ(RequestLength(Part(kRead1104, 0, 2)).kind, FrameLength::Kind::NeedMore);
  EXPECT_EQ(known(AnswerLength(kRead1104, kValue1104)), 12);
  EXPECT_EQ(known(AnswerLength(kRead1104, kException2)), 5);
  // Has the function and code of an answer but another id and no value. The check rules out 8 and
  // leaves open which other result comes back.
  EXPECT_NE(known(AnswerLength(kRead1104, kRead7777)), 8);  // a request is no read answer
  // The list request has no layout of its own, but its answer can be measured with the request at
  // hand: 14 bytes and the CRC.
  EXPECT_EQ(known(AnswerLength(kList, kListAnswer)), 16);
  EXPECT_EQ(known(AnswerLength(kClock, kClockAnswer)), 10);
  EXPECT_EQ(AnswerLength(kClock, kValue1104).kind, FrameLength::Kind::NoLayout);
  // The inner unit's exception through the tunnel is shorter than its answer.
  EXPECT_EQ(known(AnswerLength(kTunnelClose, kTunnelRefused)), 10);
  // Without the request, as when listening starts in the middle of an exchange, the clock answer
  // can still be measured from its own bytes, but the tunnel frame cannot.
  EXPECT_EQ(known(AnswerLengthAlone(kClockAnswer)), 10);
  EXPECT_EQ(AnswerLengthAlone(kTunnelClose).kind, FrameLength::Kind::NoLayout);
}

}  // namespace
}  // namespace qmxcli
