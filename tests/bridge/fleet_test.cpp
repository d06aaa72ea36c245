// A fleet on one broker: 20 simulated controllers, 20 qmx bridge processes,
// 10 watched counters each, for a fixed time. Every value the controllers
// answered must arrive at the subscriber, every write must reach the right
// controller; the run reports messages per second, the latency from a value
// change in a controller to its arrival, and the processor time used.
// Run with `make fleet` (ctest -L fleet); QMX_FLEET_SECONDS sets the length.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <thread>

#include "broker_harness.h"
#include "test_dirs.h"

namespace qmxtest {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kBridges = 20;
constexpr int kVariables = 10;
constexpr std::uint16_t kFirstId = 0x1500;
// The last watched variable changes only when the test sets it, so its
// change has a time of its own; the others count by themselves.
constexpr std::uint16_t kProbeId = kFirstId + kVariables - 1;
constexpr int kProbeGapMs = 60;  // one controller after the other: each every 1.2 s

std::int64_t PeriodMs(int variable) {
  return 100 + 37 * variable;  // 100 .. 433 ms: every poll sees a new value
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Controller {
  std::unique_ptr<qmxsim::Simulator> sim;
  Clock::time_point epoch;  // the simulator's time 0 on the steady clock
  std::unique_ptr<Process> bridge;
  std::string name;
};

TEST(Fleet, TwentyBridgesOnOneBrokerDeliverEveryChangeAndEveryWrite) {
  if (!BrokerToolsPresent()) GTEST_SKIP() << "mosquitto missing";
  const char* lengthText = std::getenv("QMX_FLEET_SECONDS");
  const double window = lengthText ? std::atof(lengthText) : 30.0;
  ComDir com;
  TempDir dir;
  Broker broker(dir.path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  Subscriber::Options options;
  options.filter = "qmx/#";
  Subscriber sub(broker.port(), options);
  ASSERT_TRUE(sub.Connect());

  std::vector<Controller> fleet(kBridges);
  for (int i = 0; i < kBridges; ++i) {
    Controller& c = fleet[i];
    c.name = "fleet-" + std::to_string(i + 1);
    c.sim = std::make_unique<qmxsim::Simulator>();
    ASSERT_TRUE(c.sim->Start(com.path(), static_cast<unsigned>(i + 1))) << c.sim->Error();
    c.epoch = Clock::now() - std::chrono::microseconds(c.sim->NowUs());
    for (int k = 0; k + 1 < kVariables; ++k) {
      c.sim->SetVariable(CounterVariable(static_cast<std::uint16_t>(kFirstId + k), PeriodMs(k), 0));
    }
    qmxsim::Variable probe = CounterVariable(kProbeId, 1000, 0);
    probe.live.kind = qmxsim::LiveBehaviour::Kind::None;
    c.sim->SetVariable(probe);
    std::vector<std::string> args = {
        "--port",     "COM" + std::to_string(i + 1) + ":115200,E,8,1@247",
        "--set",      "Temp Directory=" + dir.path(),
        "--set",      "Log Directory=" + dir.path(),
        "bridge",     "--broker",
        broker.Url(), "--name",
        c.name,       "--writable",
        "0x1104",     "--watch"};  // the write below
    for (int k = 0; k < kVariables; ++k) {
      char id[8];
      std::snprintf(id, sizeof id, "0x%04X", kFirstId + k);
      args.push_back(id);
    }
    c.bridge = std::make_unique<Process>(args, std::map<std::string, std::string>{},
                                         dir.File(c.name + ".log"));
  }
  for (Controller& c : fleet) {
    ASSERT_TRUE(sub.WaitForPayload("qmx/" + c.name + "/status", "online", 60000))
        << c.name << "\n"
        << c.bridge->Log();
  }

  // The measured window.
  const Clock::time_point start = Clock::now();
  const std::size_t startMark = sub.Mark();
  std::vector<double> cpuStart;
  for (Controller& c : fleet) cpuStart.push_back(c.bridge->CpuSeconds());
  const double brokerCpuStart = ProcessCpuSeconds(broker.pid());
  // Probe changes, each at a known time, while the counters run.
  std::vector<std::map<std::uint32_t, Clock::time_point>> probeSet(kBridges);
  for (std::uint32_t n = 1; Clock::now() - start < std::chrono::duration<double>(window); ++n) {
    const int i = static_cast<int>(n % kBridges);
    probeSet[i][n] = Clock::now();
    fleet[i].sim->SetNumber(kProbeId, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(kProbeGapMs));
  }

  // Writes to every controller, each with its own value.
  const std::size_t writeMark = sub.Mark();
  for (int i = 0; i < kBridges; ++i) {
    ASSERT_TRUE(sub.Publish("qmx/" + fleet[i].name + "/set/0x1104",
                            json{{"value", 1000 + i}, {"type", "UInt16"}}.dump()));
  }
  for (int i = 0; i < kBridges; ++i) {
    auto result = sub.WaitForJson(
        "qmx/" + fleet[i].name + "/set/0x1104/result", [](const json&) { return true; }, 15000,
        writeMark);
    ASSERT_TRUE(result) << fleet[i].name;
    EXPECT_EQ((*result)["result"], "ok") << fleet[i].name << " " << result->dump();
    EXPECT_EQ(fleet[i].sim->Number(0x1104), 1000 + i) << fleet[i].name;
  }

  const Clock::time_point end = Clock::now();
  const double elapsed = Seconds(end - start);
  std::vector<double> cpu;
  for (int i = 0; i < kBridges; ++i) cpu.push_back(fleet[i].bridge->CpuSeconds() - cpuStart[i]);
  const double brokerCpu = ProcessCpuSeconds(broker.pid()) - brokerCpuStart;
  // Nothing new from the controllers; what they answered gets time to arrive.
  for (Controller& c : fleet) c.sim->SetSilent(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // answers under way go out
  // The last value each controller answered arrives (a bounded wait).
  for (Controller& c : fleet) {
    for (int k = 0; k < kVariables; ++k) {
      const std::uint16_t id = static_cast<std::uint16_t>(kFirstId + k);
      std::optional<std::uint32_t> last;
      for (const qmxsim::FrameRecord& frame : c.sim->FrameLog()) {
        if (frame.kind != qmxsim::FrameRecord::Kind::Tx || frame.bytes.size() < 4) continue;
        if (frame.bytes[1] != 0x41 || frame.bytes[2] != 0x04) continue;
        for (const ListRecord& record : ListAnswerRecords(frame.bytes)) {
          if (record.id == id) last = Le32(record.value);
        }
      }
      if (!last) continue;
      char topic[64];
      std::snprintf(topic, sizeof topic, "qmx/%s/value/0x%04X", c.name.c_str(), id);
      sub.WaitForJson(
          topic, [&](const json& d) { return d["value"] == *last; }, 10000);
    }
  }

  // Arrivals by topic and value.
  std::map<std::string, std::map<std::uint32_t, Clock::time_point>> arrived;
  std::size_t messagesInWindow = 0;
  std::size_t valueMessagesInWindow = 0;
  const std::vector<Message> messages = sub.Messages();
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const Message& message = messages[m];
    const bool inWindow = m >= startMark && message.arrived <= end;
    if (inWindow) ++messagesInWindow;
    if (message.topic.find("/value/0x15") == std::string::npos) continue;
    if (inWindow) ++valueMessagesInWindow;
    json document = json::parse(message.payload, nullptr, false);
    if (document.is_discarded() || !document["value"].is_number_unsigned()) continue;
    arrived[message.topic].emplace(document["value"].get<std::uint32_t>(), message.arrived);
  }

  // Every value a controller answered during the window, against the arrivals.
  std::size_t expected = 0;
  std::size_t missing = 0;
  std::vector<double> changeLatencyMs;
  std::vector<double> wireLatencyMs;
  for (Controller& c : fleet) {
    std::map<std::uint16_t, std::map<std::uint32_t, Clock::time_point>> answered;
    for (const qmxsim::FrameRecord& frame : c.sim->FrameLog()) {
      if (frame.kind != qmxsim::FrameRecord::Kind::Tx || frame.bytes.size() < 4) continue;
      if (frame.bytes[1] != 0x41 || frame.bytes[2] != 0x04) continue;
      const Clock::time_point sent = c.epoch + std::chrono::microseconds(frame.timeUs);
      if (sent < start || sent > end) continue;
      for (const ListRecord& record : ListAnswerRecords(frame.bytes)) {
        if (record.id >= kFirstId && record.id < kFirstId + kVariables) {
          answered[record.id].emplace(Le32(record.value), sent);  // keeps the first answer
        }
      }
    }
    for (const auto& [id, values] : answered) {
      char topic[64];
      std::snprintf(topic, sizeof topic, "qmx/%s/value/0x%04X", c.name.c_str(), id);
      const auto& got = arrived[topic];
      for (const auto& [value, sent] : values) {
        ++expected;
        auto found = got.find(value);
        if (found == got.end()) {
          ++missing;
          ADD_FAILURE() << topic << " value " << value << " was answered but did not arrive";
          continue;
        }
        wireLatencyMs.push_back(
            std::chrono::duration<double, std::milli>(found->second - sent).count());
      }
    }
  }
  // From the moment a value changed in a controller to its arrival.
  for (int i = 0; i < kBridges; ++i) {
    char topic[64];
    std::snprintf(topic, sizeof topic, "qmx/%s/value/0x%04X", fleet[i].name.c_str(), kProbeId);
    const auto& got = arrived[topic];
    for (const auto& [value, set] : probeSet[i]) {
      auto found = got.find(value);
      if (found == got.end()) continue;  // counted as missing above when it was answered
      changeLatencyMs.push_back(
          std::chrono::duration<double, std::milli>(found->second - set).count());
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_GT(expected, static_cast<std::size_t>(kBridges * (kVariables - 1) * window));
  // Each probe change stays on the line for a whole poll cycle and more.
  std::size_t probes = 0;
  for (const auto& set : probeSet) probes += set.size();
  EXPECT_GE(changeLatencyMs.size() + 2 * kBridges, probes);

  json figures = {
      {"bridges", kBridges},
      {"variablesEach", kVariables},
      {"seconds", elapsed},
      {"valueChangesAnswered", expected},
      {"valueChangesMissing", missing},
      {"probeChanges", changeLatencyMs.size()},
      {"messagesPerSecond", static_cast<double>(messagesInWindow) / elapsed},
      {"valueMessagesPerSecond", static_cast<double>(valueMessagesInWindow) / elapsed},
      {"latencyFromChangeMs",
       {{"median", Percentile(changeLatencyMs, 0.5)}, {"p99", Percentile(changeLatencyMs, 0.99)}}},
      {"latencyFromAnswerMs",
       {{"median", Percentile(wireLatencyMs, 0.5)}, {"p99", Percentile(wireLatencyMs, 0.99)}}},
      {"cpuPercentPerBridge",
       {{"mean", 100 * (std::accumulate(cpu.begin(), cpu.end(), 0.0) / kBridges) / elapsed},
        {"max", 100 * *std::max_element(cpu.begin(), cpu.end()) / elapsed}}},
      {"cpuPercentBroker", 100 * brokerCpu / elapsed},
  };
  std::cout << "fleet figures: " << figures.dump(2) << std::endl;
  // The bridges sleep until a value changes; what it costs a value on its way.
  std::cout << "fleet: a value reaches the subscriber " << Percentile(wireLatencyMs, 0.5)
            << " ms (median) after the controller's answer, " << Percentile(wireLatencyMs, 0.99)
            << " ms p99" << std::endl;
  std::ofstream(std::string(QMX_BINARY_DIR) + "/fleet-figures.json") << figures.dump(2) << "\n";

  // Everything stopped: each bridge says offline on its way out.
  const std::size_t stopMark = sub.Mark();
  for (Controller& c : fleet) c.bridge->Signal(SIGTERM);
  for (Controller& c : fleet) {
    EXPECT_EQ(c.bridge->Wait(15000), 0) << c.name << "\n" << c.bridge->Log();
    EXPECT_TRUE(sub.WaitForPayload("qmx/" + c.name + "/status", "offline", 5000, stopMark))
        << c.name;
  }
  for (Controller& c : fleet) c.sim->Stop();
}

}  // namespace
}  // namespace qmxtest
