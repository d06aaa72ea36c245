// The link under mixed faults against the simulator: every value a call
// reports as read must be one the controller held, every write reported
// done must have reached it, and the link statistics must count what the
// simulator's faults did.
//
// QMX_SOAK_EXCHANGES sets the soak's number of operations (default 2000);
// the long run is QMX_SOAK_EXCHANGES=100000 (see doc/field-notes.md).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "variable_ops_fixture.h"
#include "vars/var_requests.h"

namespace {

using namespace varops;
using qmxsim::FaultRule;

constexpr std::uint16_t kFirstId = 0x3000;
constexpr int kVariables = 40;
constexpr std::int32_t kIdScale = 100000;  // a value tells its variable: value / kIdScale == id

std::uint16_t LastError() {
  std::uint16_t status = 0;
  QMX_GetLastError(&status);
  return status;
}

// "key=value;..." into a map.
std::map<std::string, std::uint64_t> Statistics() {
  char text[1024];
  QMX_GetLinkStatistics(text, sizeof text);
  std::map<std::string, std::uint64_t> values;
  std::string all = text;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      values[pair.substr(0, equals)] = std::stoull(pair.substr(equals + 1));
    }
    at = end + 1;
  }
  return values;
}

FaultRule Rule(FaultRule::Action action, double probability) {
  FaultRule rule;
  rule.action = action;
  rule.probability = probability;
  return rule;
}

// What the controller may hold for each variable: the value of the last
// write reported done, and the values of later writes that failed (the
// request may have reached the controller all the same).
class Model {
 public:
  void Set(std::uint16_t id, std::int32_t value) { allowed_[id] = {value}; }
  void Tried(std::uint16_t id, std::int32_t value) { allowed_[id].insert(value); }
  bool Allows(std::uint16_t id, std::int32_t value) const {
    auto it = allowed_.find(id);
    return it != allowed_.end() && it->second.count(value) != 0;
  }

 private:
  std::map<std::uint16_t, std::set<std::int32_t>> allowed_;
};

class LinkSoak : public VariableSimTest {
 protected:
  void SetUp() override {
    VariableSimTest::SetUp();
    QMX_SetIniVar("Max Response Timeout", "20");
    QMX_SetIniVar("Long Response Timeout", "20");
    QMX_SetIniVar("Enable Log", "0");
  }
  void AddVariables() {
    for (int k = 0; k < kVariables; ++k) {
      const auto id = static_cast<std::uint16_t>(kFirstId + k);
      AddVariable(id, 6, std::to_string(Value(id, 0)));
      model.Set(id, Value(id, 0));
    }
  }
  static std::int32_t Value(std::uint16_t id, std::int32_t serial) {
    return static_cast<std::int32_t>(id - kFirstId + 1) * kIdScale + serial;
  }
  // Ends the job's terminal state at once, as a host's cancel does, instead
  // of waiting the second it stays visible.
  static void WaitForIdle() {
    QMX_AbortFileTransfer();
    QMX_SetIniVar("Enable Log", "0");
  }
  static std::uint16_t IdOf(std::int32_t value) {
    return static_cast<std::uint16_t>(kFirstId + value / kIdScale - 1);
  }
  Model model;
};

TEST_F(LinkSoak, MixedFaultsGiveNoWrongValueAndNoUnappliedWrite) {
  const char* wanted = std::getenv("QMX_SOAK_EXCHANGES");
  const long operations = wanted ? std::max(1L, std::atol(wanted)) : 2000;
  Open();
  AddVariables();
  sim.SetFrameLogLimit(20000);
  sim.SeedFaults(20261224);
  const auto mixedFaults = [&] {
    // About 12 % of the requests meet a fault; late answers come after one
    // time-out (taken by the retry) or after all three (they meet the next request).
    sim.AddFault(Rule(FaultRule::Action::Ignore, 0.015));
    sim.AddFault(Rule(FaultRule::Action::NoAnswer, 0.015));
    sim.AddFault(Rule(FaultRule::Action::CorruptCrc, 0.015));
    sim.AddFault(Rule(FaultRule::Action::WrongAddress, 0.015));
    FaultRule split = Rule(FaultRule::Action::Split, 0.02);
    split.pieces = 3;
    split.pauseMs = 2;
    sim.AddFault(split);
    FaultRule late = Rule(FaultRule::Action::Delay, 0.015);
    late.delayMs = 30;
    sim.AddFault(late);
    FaultRule later = Rule(FaultRule::Action::Delay, 0.015);
    later.delayMs = 75;
    sim.AddFault(later);
    sim.AddFault(Rule(FaultRule::Action::Exception, 0.01));
  };
  mixedFaults();
  std::mt19937 random(7);
  std::int32_t serial = 0;
  long wrongValues = 0, unappliedWrites = 0, wrongEntries = 0;
  std::map<std::uint16_t, long> statuses;
  auto anyId = [&] { return static_cast<std::uint16_t>(kFirstId + random() % kVariables); };
  auto checkTable = [&](std::uint16_t id) {
    std::uint16_t type = 0;
    char text[600];
    // A read the job counted as failed leaves its status in the entry, no value.
    if (QMX_GetVarValue(id, &type, text) != 1) return;
    const std::int32_t value = std::atoi(text);
    if (IdOf(value) != id || !model.Allows(id, value)) {
      ++wrongEntries;
      ADD_FAILURE() << "table entry 0x" << std::hex << id << " = " << std::dec << value << " (type "
                    << type << ")";
    }
  };
  // A variable of its own for the late-write case: a first write whose
  // every answer comes after the library gave up on it, then a second write
  // to the same id whose first request is lost. The late answers (the header
  // and the id) must not confirm the second write.
  const auto lateId = static_cast<std::uint16_t>(kFirstId + kVariables);
  AddVariable(lateId, 6, std::to_string(Value(lateId, 0)));
  model.Set(lateId, Value(lateId, 0));
  long latePairs = 0;
  double latePairSeconds = 0;
  const auto lateWritePair = [&] {
    // On its own: a random late answer on top (one later than any settle)
    // could confirm a lost write whatever the library waits.
    sim.ClearFaults();
    FaultRule delayed;
    delayed.action = FaultRule::Action::Delay;
    delayed.requestCode = 0x4201;
    delayed.id = lateId;
    delayed.count = 1;
    delayed.delayMs = 75;  // past all three 20 ms attempts: the answers meet the next request
    sim.AddFault(delayed);
    FaultRule lost;
    lost.action = FaultRule::Action::Ignore;
    lost.requestCode = 0x4201;
    lost.id = lateId;
    lost.everyNth = 4;  // the three attempts of the first write, then the second's first
    lost.count = 1;
    sim.AddFault(lost);
    const auto begun = std::chrono::steady_clock::now();
    for (int write = 0; write < 2; ++write) {
      const std::int32_t value = Value(lateId, ++serial);
      if (QMX_WriteValue(lateId, 6, std::to_string(value).c_str()) != 1) {
        model.Tried(lateId, value);
        continue;
      }
      model.Set(lateId, value);
      if (sim.Number(lateId) != value) {
        ++unappliedWrites;
        ADD_FAILURE() << "late-write case: write " << write << " of 0x" << std::hex << lateId
                      << " = " << std::dec << value << " reported done, controller holds "
                      << sim.Number(lateId).value_or(-1);
      }
    }
    latePairSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ++latePairs;
    sim.ClearFaults();
    mixedFaults();
  };
  const auto start = std::chrono::steady_clock::now();
  for (long op = 0; op < operations; ++op) {
    if (op % 50 == 25) lateWritePair();
    const unsigned kind = random() % 100;
    if (kind < 57) {  // one read
      const std::uint16_t id = anyId();
      char text[600] = {};
      const bool ok = QMX_ReadValue(id, nullptr, text) == 1;
      ++statuses[LastError()];
      if (!ok) continue;
      const std::int32_t value = std::atoi(text);
      if (IdOf(value) != id || !model.Allows(id, value)) {
        ++wrongValues;
        ADD_FAILURE() << "read 0x" << std::hex << id << " gave " << std::dec << value;
      }
    } else if (kind < 87) {  // one write of a value never written before
      const std::uint16_t id = anyId();
      const std::int32_t value = Value(id, ++serial);
      const bool ok = QMX_WriteValue(id, 6, std::to_string(value).c_str()) == 1;
      ++statuses[LastError()];
      if (!ok) {
        model.Tried(id, value);
        continue;
      }
      model.Set(id, value);
      // Everything sent before the answer has been handled by the controller.
      if (sim.Number(id) != value) {
        ++unappliedWrites;
        ADD_FAILURE() << "write 0x" << std::hex << id << " = " << std::dec << value
                      << " reported done, controller holds " << sim.Number(id).value_or(-1);
      }
    } else if (kind < 99) {  // a list, as supervision and the bulk jobs read them
      std::uint8_t ids[2 * 12];
      const int count = 2 + static_cast<int>(random() % 11);
      std::set<std::uint16_t> asked;
      for (int k = 0; k < count; ++k) {
        const std::uint16_t id = anyId();
        asked.insert(id);
        ids[2 * k] = static_cast<std::uint8_t>(id >> 8);
        ids[2 * k + 1] = static_cast<std::uint8_t>(id & 0xFF);
      }
      const qmx::TransactResult result =
          qmx::ReadVariableList(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr,
                                ids, static_cast<std::uint16_t>(2 * count));
      ++statuses[result.status];
      if (!result.ok()) continue;
      for (std::uint16_t id : asked) checkTable(id);
    } else {  // a bulk write job of a few items, then a bulk read of the table
      std::string items;
      std::map<std::uint16_t, std::int32_t> written;
      for (int k = 0; k < 4; ++k) {
        const std::uint16_t id = anyId();
        if (written.count(id)) continue;
        written[id] = Value(id, ++serial);
        if (!items.empty()) items += "|";
        items += std::to_string(id) + ";6;" + std::to_string(written[id]);
      }
      ASSERT_EQ(QMX_WriteValues(items.c_str()), 1);
      const std::uint16_t end = WaitForEnd();
      const bool clean = end == qmx::kJobComplete && QMX_GetTransferErrorCount() == 0;
      for (const auto& [id, value] : written) {
        if (!clean) {
          model.Tried(id, value);
          continue;
        }
        model.Set(id, value);
        if (sim.Number(id) != value) {
          ++unappliedWrites;
          ADD_FAILURE() << "bulk write 0x" << std::hex << id << " reported done, not applied";
        }
      }
      ++statuses[static_cast<std::uint16_t>(0xB000 + end)];
      WaitForIdle();
      ASSERT_EQ(QMX_ReadValues(), 1);
      const std::uint16_t readEnd = WaitForEnd();
      ++statuses[static_cast<std::uint16_t>(0xB100 + readEnd)];
      if (readEnd == qmx::kJobComplete) {
        for (int k = 0; k < kVariables; ++k) checkTable(static_cast<std::uint16_t>(kFirstId + k));
      }
      WaitForIdle();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(wrongValues, 0);
  EXPECT_EQ(unappliedWrites, 0);
  EXPECT_EQ(wrongEntries, 0);
  // The faults did strike, and the library noticed them.
  const auto counts = Statistics();
  EXPECT_GT(counts.at("timeouts"), 0u);
  EXPECT_GT(counts.at("crc_errors"), 0u);
  EXPECT_GT(counts.at("wrong_address"), 0u);
  EXPECT_GT(counts.at("discarded"), 0u);
  EXPECT_GT(counts.at("exception_4"), 0u);
  if (latePairs > 0) {
    EXPECT_GT(counts.at("late"), 0u);
  }
  std::string summary;
  for (const auto& [status, n] : statuses) {
    char line[48];
    std::snprintf(line, sizeof line, " 0x%04X:%ld", status, n);
    summary += line;
  }
  char text[1024];
  QMX_GetLinkStatistics(text, sizeof text);
  std::printf(
      "soak: %ld operations in %.1f s; wrong values %ld, unapplied writes %ld, wrong "
      "entries %ld\nstatuses (0xB0xx/0xB1xx: bulk write/read job end states):%s\n%s\n"
      "late-write cases: %ld, %.1f ms each (two writes with the settle after the failed one)\n",
      operations, seconds, wrongValues, unappliedWrites, wrongEntries, summary.c_str(), text,
      latePairs, latePairs > 0 ? 1000.0 * latePairSeconds / latePairs : 0.0);
}

// The statistics count what the simulator did: one fault of each kind on
// chosen requests, every request answered in the end.
TEST_F(LinkSoak, StatisticsCountTheInjectedFaults) {
  QMX_SetIniVar("Max Response Timeout", "100");
  Open();
  AddVariables();
  auto once = [](FaultRule::Action action, int nth) {
    FaultRule rule;
    rule.action = action;
    rule.requestCode = 0x4101;
    rule.everyNth = nth;
    rule.count = 1;
    return rule;
  };
  sim.AddFault(once(FaultRule::Action::NoAnswer, 5));
  sim.AddFault(once(FaultRule::Action::Ignore, 9));
  sim.AddFault(once(FaultRule::Action::CorruptCrc, 13));
  sim.AddFault(once(FaultRule::Action::CorruptCrc, 17));
  sim.AddFault(once(FaultRule::Action::WrongAddress, 21));
  FaultRule split = once(FaultRule::Action::Split, 25);
  split.pauseMs = 5;
  sim.AddFault(split);
  FaultRule exception = once(FaultRule::Action::Exception, 29);
  exception.exception = 4;
  sim.AddFault(exception);
  FaultRule busy = once(FaultRule::Action::Exception, 33);
  busy.exception = 6;
  sim.AddFault(busy);
  // Late by more than one time-out and less than two: the retry takes the
  // answer of the first attempt, and that of the retry comes after it.
  FaultRule late = once(FaultRule::Action::Delay, 37);
  late.delayMs = 150;
  sim.AddFault(late);

  QMX_ResetLinkStatistics();
  constexpr int kReads = 40;
  int failed = 0;
  for (int k = 0; k < kReads; ++k) {
    char text[64];
    if (QMX_ReadValue(kFirstId + k % kVariables, nullptr, text) != 1) ++failed;
  }
  EXPECT_EQ(failed, 2);  // the two exceptions
  const auto counts = Statistics();
  const std::uint64_t retried = 1 + 1 + 2 + 1 + 1;  // no answer, ignored, 2 corrupt, address, late
  EXPECT_EQ(counts.at("exchanges"), static_cast<std::uint64_t>(kReads));
  EXPECT_EQ(counts.at("attempts"), kReads + retried);
  EXPECT_EQ(counts.at("answers"), static_cast<std::uint64_t>(kReads));
  EXPECT_EQ(counts.at("timeouts"), 3u);  // no answer, ignored, late
  EXPECT_EQ(counts.at("crc_errors"), 2u);
  EXPECT_EQ(counts.at("wrong_address"), 1u);
  EXPECT_LE(counts.at("discarded"), 1u);  // the retry's answer, unless it was flushed first
  EXPECT_EQ(counts.at("exceptions"), 2u);
  EXPECT_EQ(counts.at("exception_4"), 1u);
  EXPECT_EQ(counts.at("exception_6"), 1u);
  EXPECT_EQ(counts.at("echoes"), 0u);
  EXPECT_EQ(counts.at("reopen_attempts"), 0u);
  EXPECT_GT(counts.at("rtt_p50_us"), 0u);
  EXPECT_LE(counts.at("rtt_p50_us"), counts.at("rtt_p90_us"));
  EXPECT_LE(counts.at("rtt_p90_us"), counts.at("rtt_max_us"));
  // The late answer came 50 ms after the retry was sent; most answers take far less.
  EXPECT_GE(counts.at("rtt_max_us"), 30000u);
  EXPECT_LT(counts.at("rtt_p50_us"), 30000u);

  // A reset starts from zero, and QMX_Open does it too.
  EXPECT_EQ(QMX_ResetLinkStatistics(), 1);
  EXPECT_EQ(Statistics().at("attempts"), 0u);
  char text[64];
  ASSERT_EQ(QMX_ReadValue(kFirstId, nullptr, text), 1);
  EXPECT_EQ(Statistics().at("exchanges"), 1u);
  ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 0);  // COM3 is held: the open fails, the counts go
  EXPECT_EQ(Statistics().at("exchanges"), 0u);
}

TEST(LinkStatisticsText, FormatAndCapacity) {
  char text[512];
  const int length = QMX_GetLinkStatistics(text, sizeof text);
  EXPECT_EQ(std::string(text),
            "exchanges=0;attempts=0;answers=0;timeouts=0;crc_errors=0;wrong_address=0;"
            "discarded=0;echoes=0;late=0;exceptions=0;reopen_attempts=0;reopens=0;rtt_p50_us=0;"
            "rtt_p90_us=0;rtt_max_us=0");
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  char small[10];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(QMX_GetLinkStatistics(small, sizeof small), 9);
  EXPECT_STREQ(small, "exchanges");
  EXPECT_EQ(QMX_GetLinkStatistics(nullptr, 100), 0);
  EXPECT_EQ(QMX_GetLinkStatistics(small, 0), 0);
  qmx::CountReopenAttempt(false);
  qmx::CountReopenAttempt(true);
  QMX_GetLinkStatistics(text, sizeof text);
  EXPECT_NE(std::string(text).find(";reopen_attempts=2;reopens=1;"), std::string::npos) << text;
}

}  // namespace
