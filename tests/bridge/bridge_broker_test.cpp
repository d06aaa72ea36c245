// qmx bridge against Debian's mosquitto: values, writes, status and its last
// will, broker restarts, the record queue, credentials and TLS.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "bridge_fixture.h"
#include "wait_for.h"

namespace qmxtest {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr int kOnlineMs = 15000;

bool AnyJson(const json&) {
  return true;
}

// Values the simulator sent for id in its answers to list reads, in order.
std::vector<std::uint32_t> WireValues(const qmxsim::Simulator& sim, std::uint16_t id) {
  std::vector<std::uint32_t> values;
  for (const qmxsim::FrameRecord& frame : sim.FrameLog()) {
    if (frame.kind != qmxsim::FrameRecord::Kind::Tx || frame.bytes.size() < 4) continue;
    if (frame.bytes[1] != 0x41 || frame.bytes[2] != 0x04) continue;
    for (const ListRecord& record : ListAnswerRecords(frame.bytes)) {
      if (record.id == id && record.type == 7) values.push_back(Le32(record.value));
    }
  }
  return values;
}

// The distinct values of id in the list answers sent after sinceUs.
std::set<std::uint32_t> WireValuesSince(const qmxsim::Simulator& sim, std::uint16_t id,
                                        std::int64_t sinceUs) {
  std::set<std::uint32_t> values;
  for (const qmxsim::FrameRecord& frame : sim.FrameLog()) {
    if (frame.kind != qmxsim::FrameRecord::Kind::Tx || frame.bytes.size() < 4) continue;
    if (frame.timeUs < sinceUs || frame.bytes[1] != 0x41 || frame.bytes[2] != 0x04) continue;
    for (const ListRecord& record : ListAnswerRecords(frame.bytes)) {
      if (record.id == id && record.type == 7) values.insert(Le32(record.value));
    }
  }
  return values;
}

// Whether the bridge has said that the broker went away.
bool SaidBrokerLost(const Process& bridge) {
  return bridge.Log().find("qmx bridge: lost ") != std::string::npos;
}

std::vector<std::uint32_t> PublishedValues(const Subscriber& sub, const std::string& topic) {
  std::vector<std::uint32_t> values;
  for (const Message& message : sub.On(topic)) {
    json document = Json(message);
    if (document.contains("value") && document["value"].is_number_unsigned()) {
      values.push_back(document["value"].get<std::uint32_t>());
    }
  }
  return values;
}

TEST_F(BridgeBroker, ValuesArriveAsTypedJsonAndFollowTheSimulatorsLiveVariables) {
  StartBroker();
  sim_.SetVariable(CounterVariable(0x1500, 150, 1000));
  auto bridge =
      StartBridge({"--watch", "0x1500", "0x1104", "0x1100", "0x110A", "0x1107", "0x1003"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();

  struct Expected {
    const char* topic;
    const char* type;
    json value;
  };
  const Expected table[] = {
      {"value/0x1104", "UInt16", 300},
      {"value/0x1100", "Bool", true},
      {"value/0x110A", "String", "QMX-200"},
      {"value/0x1107", "Float32", 1.25},
  };
  for (const Expected& row : table) {
    auto document = sub_->WaitForJson(T(row.topic), AnyJson, 5000);
    ASSERT_TRUE(document) << row.topic << "\n" << bridge->Log();
    EXPECT_EQ((*document)["type"], row.type) << row.topic;
    EXPECT_EQ((*document)["value"], row.value) << row.topic;
    const std::string stamp = (*document)["ts"];
    EXPECT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp.back(), 'Z') << stamp;
  }
  // A signed live value stays a JSON number of either sign.
  auto sine = sub_->WaitForJson(T("value/0x1003"), AnyJson, 5000);
  ASSERT_TRUE(sine);
  EXPECT_TRUE((*sine)["value"].is_number_integer());

  auto identity = sub_->WaitForJson(T("identity"), AnyJson, 5000);
  ASSERT_TRUE(identity);
  ASSERT_GE((*identity)["objects"].size(), 2u);
  EXPECT_EQ((*identity)["objects"][0],
            json({{"id", "0x00"}, {"name", "VendorName"}, {"value", "QMX Controls"}}));
  EXPECT_EQ((*identity)["objects"][1]["value"], "QMX-200");

  // The link statistics come along, with the exchanges made so far.
  auto stats = sub_->WaitForJson(
      T("stats"), [](const json& d) { return d["link"].value("exchanges", 0) > 0; }, 5000);
  ASSERT_TRUE(stats) << bridge->Log();
  EXPECT_EQ((*stats)["bridge"]["status"], "online");
  EXPECT_EQ((*stats)["bridge"]["dropped"], 0);
  // The frames the library's tap showed since the statistics before: the
  // polls, answered, with their round trips.
  auto frames = sub_->WaitForJson(
      T("stats"), [](const json& d) { return d["frames"].value("answers", 0) > 0; }, 5000);
  ASSERT_TRUE(frames) << bridge->Log();
  // (A period may take an answer whose request the one before counted.)
  EXPECT_GT((*frames)["frames"]["requests"].get<int>(), 0);
  EXPECT_GT((*frames)["frames"]["rttMedianUs"].get<int>(), 0);
  EXPECT_EQ((*frames)["frames"]["lost"], 0);

  // A change made in the controller's model reaches the subscriber.
  sim_.SetNumber(0x1104, 777);
  EXPECT_TRUE(sub_->WaitForJson(
      T("value/0x1104"), [](const json& d) { return d["value"] == 777; }, 5000));

  // The counter: let it run, then silence the controller so that nothing is
  // in flight, and compare what arrived with what went over the wire.
  const std::uint32_t first = PublishedValues(*sub_, T("value/0x1500")).at(0);
  ASSERT_TRUE(sub_->WaitForJson(
      T("value/0x1500"),
      [&](const json& d) { return d["value"].get<std::uint32_t>() >= first + 12; }, 10000));
  sim_.SetSilent(true);
  std::this_thread::sleep_for(milliseconds(300));  // an answer under way goes out
  const std::vector<std::uint32_t> wire = WireValues(sim_, 0x1500);
  ASSERT_GE(wire.size(), 4u);
  // The last value answered arrives, however busy the machine is.
  ASSERT_TRUE(sub_->WaitForJson(
      T("value/0x1500"), [&](const json& d) { return d["value"] == wire.back(); }, 10000));
  const std::vector<std::uint32_t> published = PublishedValues(*sub_, T("value/0x1500"));
  // In order; a value may come twice when a reconnection to a busy broker
  // publishes the retained state again.
  for (std::size_t i = 1; i < published.size(); ++i) {
    EXPECT_GE(published[i], published[i - 1]) << "values must arrive in order";
  }
  for (std::uint32_t value : wire) {
    EXPECT_NE(std::find(published.begin(), published.end(), value), published.end())
        << "the controller answered " << value << " but it never arrived";
  }
}

TEST_F(BridgeBroker, WritesThroughSetReachTheModelAndReportTheirOutcome) {
  StartBroker();
  // Unwatched ids are written only when named writable.
  auto bridge = StartBridge({"--watch", "0x1104=level", "0x1200", "0x1100", "--writable", "0x1104",
                             "0x1200", "0x1100", "0x1107", "0x1105"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  ASSERT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));

  struct Row {
    const char* level;
    const char* payload;
    const char* result;  // the result field of the answer
    std::uint16_t id;
    std::optional<double> model;  // the model afterwards; empty: unchanged
  };
  const Row rows[] = {
      {"0x1104", "301", "ok", 0x1104, 301},
      {"4356", "{\"value\":302}", "ok", 0x1104, 302},  // decimal id
      {"level", "303", "ok", 0x1104, 303},             // the watched name
      {"0x1107", "{\"value\":2.5,\"type\":\"Float32\"}", "ok", 0x1107, 2.5},
      {"0x1100", "false", "ok", 0x1100, 0},
      {"0x1105", "-5", "unknown type", 0x1105, {}},  // neither watched nor typed
      {"0x1200", "5", "exception 4, server device failure (0x8004)", 0x1200, {}},  // read-only
      {"0x1104", "\"abc\"", "bad value", 0x1104, {}},
      {"0x1104", "70000", "bad value", 0x1104, {}},  // beyond UInt16
      {"0x1104", "-1", "bad value", 0x1104, {}},
      {"0x1104", "not json", "bad value", 0x1104, {}},
      {"0x1104", "{\"value\":1,\"unit\":\"m\"}", "bad value", 0x1104, {}},
      {"0x1104", "{\"value\":1,\"type\":\"Uint17\"}", "bad type", 0x1104, {}},
      {"0x12345", "1", "bad id", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.level) + " <- " + row.payload);
    const std::optional<double> before = row.id ? sim_.Number(row.id) : std::nullopt;
    const std::size_t mark = sub_->Mark();
    const std::string resultTopic = T(std::string("set/") + row.level + "/result");
    ASSERT_TRUE(sub_->Publish(T(std::string("set/") + row.level), row.payload));
    auto result = sub_->WaitForJson(resultTopic, AnyJson, 8000, mark);
    ASSERT_TRUE(result) << bridge->Log();
    EXPECT_EQ((*result)["result"], row.result) << result->dump();
    if (row.id) {
      EXPECT_EQ(sim_.Number(row.id), row.model ? row.model : before);
    }
  }
  // The written value shows on its value topic too.
  EXPECT_TRUE(sub_->WaitForJson(
      T("value/0x1104"), [](const json& d) { return d["value"] == 303 && d["name"] == "level"; },
      5000));
}

TEST_F(BridgeBroker, RetainedWritesAreNotCarriedOut) {
  StartBroker();
  // Left on the broker by a careless client: it would be delivered again at
  // every reconnection.
  ASSERT_TRUE(sub_->Publish(T("set/0x1104"), "999", true));
  ASSERT_TRUE(sub_->Publish(T("command"), "ack-alarm all", true));
  auto bridge = StartBridge({"--watch", "0x1104"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  ASSERT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));
  // A live write after them is carried out, so they had their chance.
  ASSERT_TRUE(sub_->Publish(T("set/0x1104"), "301"));
  ASSERT_TRUE(sub_->WaitForJson(
      T("set/0x1104/result"), [](const json& d) { return d["result"] == "ok"; }, 8000));
  EXPECT_EQ(sim_.Number(0x1104), 301);
  EXPECT_EQ(sim_.RequestCount(0x6409), 0u) << "the retained acknowledge-all was carried out";
  EXPECT_EQ(sub_->On(T("set/0x1104/result")).size(), 1u);
  EXPECT_NE(bridge->Log().find("ignored a retained message"), std::string::npos) << bridge->Log();
}

TEST_F(BridgeBroker, CommandsAcknowledgeAlarmsAndReadEverything) {
  StartBroker();
  auto bridge = StartBridge({"--watch", "0x1104"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  auto alarms = sub_->WaitForJson(T("alarms"), AnyJson, 5000);
  ASSERT_TRUE(alarms);
  ASSERT_EQ((*alarms)["count"], 2);
  EXPECT_EQ((*alarms)["alarms"][1]["number"], 42);
  EXPECT_EQ((*alarms)["alarms"][1]["state"], "Occurred");
  EXPECT_EQ((*alarms)["alarms"][1]["class"], "A");
  EXPECT_EQ((*alarms)["alarms"][0]["acknowledged"], "2021-06-01 08:20:30");
  EXPECT_TRUE((*alarms)["alarms"][1]["cleared"].is_null());

  struct Row {
    const char* command;
    const char* result;
  };
  const Row rows[] = {{"ack-alarm 42", "ok"},
                      {"ack-alarm 99", "exception 2, illegal data address (0x8002)"},
                      {"read-all", "ok"},
                      {"reboot", "bad command"},
                      {"ack-alarm x", "bad command"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const std::size_t mark = sub_->Mark();
    ASSERT_TRUE(sub_->Publish(T("command"), row.command));
    auto result = sub_->WaitForJson(T("command/result"), AnyJson, 8000, mark);
    ASSERT_TRUE(result) << bridge->Log();
    EXPECT_EQ((*result)["result"], row.result) << result->dump();
  }
  // 42 was acknowledged in the model, and the retained list says so.
  bool acknowledged = false;
  for (const qmxsim::Alarm& alarm : sim_.PendingAlarms()) {
    if (alarm.number == 42) acknowledged = alarm.state == 2;
  }
  EXPECT_TRUE(acknowledged);
  EXPECT_TRUE(sub_->WaitForJson(
      T("alarms"), [](const json& d) { return d["alarms"][1]["state"] == "Ack'ed"; }, 5000));
  // A new alarm in the controller shows without asking.
  sim_.RaiseAlarm(7, 0);
  EXPECT_TRUE(sub_->WaitForJson(
      T("alarms"), [](const json& d) { return d["count"] == 3; }, 5000));
}

TEST_F(BridgeBroker, StatusGoesLinkDownWhileTheControllerIsSilentAndOnlineAgain) {
  StartBroker();
  sim_.SetVariable(CounterVariable(0x1500, 100, 0));
  auto bridge = StartBridge({"--watch", "0x1500"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  std::size_t mark = sub_->Mark();
  sim_.SetSilent(true);
  ASSERT_TRUE(WaitStatus("link-down", 10000, mark)) << bridge->Log();
  const std::vector<std::uint32_t> before = PublishedValues(*sub_, T("value/0x1500"));
  mark = sub_->Mark();
  sim_.SetSilent(false);
  ASSERT_TRUE(WaitStatus("online", 10000, mark)) << bridge->Log();
  // Values resume on their own.
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(sub_->WaitForJson(
      T("value/0x1500"),
      [&](const json& d) { return d["value"].get<std::uint32_t>() > before.back(); }, 5000, mark));
}

// The voluntary context switches of a process's main thread so far.
long MainThreadSwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

TEST_F(BridgeBroker, ABridgeWhoseValuesNeverChangeSleepsWhileTheLineIsPolled) {
  StartBroker();
  // The bridge's own periods (statistics and alarms every 5 s), not the
  // fixture's short ones; values that stay as they are.
  const std::vector<std::string> args = {
      "--port",       "COM" + std::to_string(kCom) + ":115200,E,8,1@247",
      "--set",        "Temp Directory=" + dir_.path(),
      "--set",        "Log Directory=" + dir_.path(),
      "bridge",       "--broker",
      broker_->Url(), "--name",
      "pump-7",       "--watch",
      "0x1104",       "0x1100"};
  auto bridge = std::make_unique<Process>(args, std::map<std::string, std::string>{},
                                          dir_.File("bridge-quiet.log"));
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  ASSERT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000)) << bridge->Log();
  // 5 s in the suite; QMX_BRIDGE_WAKE_SECONDS=30 measures longer.
  const char* windowText = std::getenv("QMX_BRIDGE_WAKE_SECONDS");
  const int seconds = windowText ? std::max(1, std::atoi(windowText)) : 5;
  const auto window = std::chrono::seconds(seconds);
  const long before = MainThreadSwitches(bridge->pid());
  const std::size_t pollsBefore = sim_.RequestCount(0x4104);
  std::this_thread::sleep_for(window);  // measures a period: the wakes over the window
  const long after = MainThreadSwitches(bridge->pid());
  const std::size_t polls = sim_.RequestCount(0x4104) - pollsBefore;
  ASSERT_GE(before, 0);
  // The worker kept polling the controller meanwhile...
  EXPECT_GE(polls, 5u);
  // ...while the main thread woke only for its own deadlines (statistics,
  // alarms): fewer than 5 times a second.
  const double perSecond = static_cast<double>(after - before) / seconds;
  EXPECT_LT(perSecond, 5.0) << (after - before) << " wakes in " << seconds << " s, " << polls
                            << " polls";
  RecordProperty("mainThreadWakesPerSecond", std::to_string(perSecond));
  std::cout << "bridge main thread: " << (after - before) << " voluntary switches in " << seconds
            << " s, " << polls << " polls\n";
}

TEST_F(BridgeBroker, StatusGoesLinkDownWhenTheLineDisappearsAndOnlineWhenItReturns) {
  StartBroker();
  sim_.SetVariable(CounterVariable(0x1500, 100, 0));
  auto bridge = StartBridge({"--watch", "0x1500"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  std::size_t mark = sub_->Mark();
  sim_.SetLineUp(false);  // the simulator's terminal is gone: a pulled cable
  ASSERT_TRUE(WaitStatus("link-down", 10000, mark)) << bridge->Log();
  mark = sub_->Mark();
  sim_.SetLineUp(true);
  // The library reopens the line by itself; values resume without a call.
  ASSERT_TRUE(WaitStatus("online", 20000, mark)) << bridge->Log();
  const std::size_t afterMark = sub_->Mark();
  EXPECT_TRUE(sub_->WaitForJson(T("value/0x1500"), AnyJson, 5000, afterMark));
}

class BridgeSilentStart : public BridgeBroker, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeSilentStart, AControllerThatAnswersOnlyLaterIsTakenUpThen) {
  const bool recording = GetParam();
  StartBroker();
  sim_.SetSilent(true);
  std::vector<std::string> args = {"--watch", "0x1104"};
  if (recording) args.insert(args.end(), {"--record", "0x1000:0x1001"});
  auto bridge = StartBridge(args);
  ASSERT_TRUE(WaitStatus("link-down", kOnlineMs)) << bridge->Log();
  const std::size_t mark = sub_->Mark();
  sim_.SetSilent(false);
  ASSERT_TRUE(WaitStatus("online", kOnlineMs, mark)) << bridge->Log();
  EXPECT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000, mark));
  EXPECT_TRUE(sub_->WaitForJson(T("identity"), AnyJson, 5000, mark));
  if (recording) {
    EXPECT_TRUE(sub_->WaitForJson(T("record"), AnyJson, 5000, mark));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgeSilentStart, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Recording" : "Supervising");
});

class BridgeEnd : public BridgeBroker, public ::testing::WithParamInterface<int> {};

TEST_P(BridgeEnd, AnEndedBridgeLeavesOfflineRetained) {
  StartBroker();
  auto bridge = StartBridge({"--watch", "0x1104"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  const std::size_t mark = sub_->Mark();
  bridge->Signal(GetParam());
  ASSERT_TRUE(WaitStatus("offline", 10000, mark)) << bridge->Log();
  const int code = bridge->Wait(10000);
  if (GetParam() == SIGTERM) {
    EXPECT_EQ(code, 0) << bridge->Log();
  }
  // Whoever subscribes later finds it retained.
  Subscriber late(broker_->port());
  ASSERT_TRUE(late.Connect());
  auto status = late.WaitFor(
      T("status"), [](const Message&) { return true; }, 3000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "offline");
  EXPECT_TRUE(status->retained);
}

// SIGKILL: the broker's last will; SIGTERM: the bridge says it itself.
INSTANTIATE_TEST_SUITE_P(Signals, BridgeEnd, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

TEST_F(BridgeBroker, ABrokerRestartLosesNoRetainedState) {
  StartBroker();
  sim_.SetVariable(CounterVariable(0x1500, 100, 0));
  auto bridge = StartBridge({"--watch", "0x1500", "0x1104", "0x110A"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  ASSERT_TRUE(sub_->WaitForJson(T("alarms"), AnyJson, 5000));
  ASSERT_TRUE(sub_->WaitForJson(T("value/0x110A"), AnyJson, 5000));
  sub_.reset();
  broker_->Stop();  // no persistence: its retained store is gone
  ASSERT_TRUE(WaitFor([&] { return SaidBrokerLost(*bridge); }, 10000)) << bridge->Log();
  sim_.SetNumber(0x1104, 4242);  // changed while the broker was away
  std::string error;
  ASSERT_TRUE(broker_->Start(&error)) << error;

  Subscriber after(broker_->port());
  ASSERT_TRUE(after.Connect());
  const char* topics[] = {"status",       "identity",     "alarms",
                          "value/0x1500", "value/0x1104", "value/0x110A"};
  for (const char* topic : topics) {
    auto message = after.WaitFor(
        T(topic), [](const Message&) { return true; }, 20000);
    ASSERT_TRUE(message) << topic << " was not published again\n" << bridge->Log();
  }
  auto status = after.WaitForPayload(T("status"), "online", 5000);
  EXPECT_TRUE(status);
  EXPECT_TRUE(after.WaitForJson(
      T("value/0x1104"), [](const json& d) { return d["value"] == 4242; }, 5000));
}

TEST_F(BridgeBroker, RecordsAreQueuedWhileTheBrokerIsAwayOldestDroppedAndCounted) {
  StartBroker();
  auto bridge =
      StartBridge({"--watch", "0x1104", "--record", "0x1000:0x1001,0x1104", "--queue-size", "4"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  auto record = sub_->WaitForJson(T("record"), AnyJson, 10000);
  ASSERT_TRUE(record) << bridge->Log();
  ASSERT_EQ((*record)["channels"].size(), 2u);
  EXPECT_EQ((*record)["channels"][1]["id"], "0x1104");
  EXPECT_EQ((*record)["channels"][1]["value"], 300);
  // A Float32 channel in its shortest form (no float-to-double digits).
  const std::string sine = (*record)["channels"][0]["value"].dump();
  EXPECT_LE(sine.size(), 10u) << sine;
  EXPECT_TRUE((*record).contains("ts"));
  EXPECT_FALSE(sub_->Last(T("record"))->retained);
  // The watched values are published while the worker acquires records.
  EXPECT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));

  sub_.reset();
  broker_->Stop();
  ASSERT_TRUE(WaitFor([&] { return SaidBrokerLost(*bridge); }, 10000)) << bridge->Log();
  // A record for every step of the counter (0x1000): ten steps read while
  // away are far more records than the queue's 4.
  const std::size_t requestsBefore = sim_.RequestCount();
  const std::int64_t awayUs = sim_.NowUs();
  ASSERT_TRUE(WaitFor(
      [&] {
        return WireValuesSince(sim_, 0x1000, awayUs).size() >= 10 &&
               sim_.RequestCount() > requestsBefore + 20;
      },
      20000))
      << bridge->Log();
  // The serial line went on meanwhile.
  EXPECT_GT(sim_.RequestCount(), requestsBefore + 20);
  std::string error;
  ASSERT_TRUE(broker_->Start(&error)) << error;
  sub_ = std::make_unique<Subscriber>(broker_->port());
  ASSERT_TRUE(sub_->Connect());
  auto stats = sub_->WaitForJson(
      T("stats"), [](const json& d) { return d["bridge"]["dropped"].get<int>() > 0; }, 20000);
  ASSERT_TRUE(stats) << bridge->Log();
  EXPECT_EQ((*stats)["bridge"]["queueSize"], 4);
  // The kept records arrive, then the new ones.
  EXPECT_TRUE(sub_->WaitFor(
      T("record"), [](const Message&) { return true; }, 10000));
}

struct CredentialRow {
  const char* name;
  const char* user;
  const char* password;
  const char* mqtt;
};

class BridgeCredentials : public BridgeBroker,
                          public ::testing::WithParamInterface<CredentialRow> {};

TEST_P(BridgeCredentials, WrongCredentialsAreRefusedWithAClearMessage) {
  StartBroker({{{"bridge", "s3cret"}, {"viewer", "look"}}}, false);
  const CredentialRow& row = GetParam();
  std::vector<std::string> args = {"--watch", "0x1104", "--mqtt", row.mqtt};
  if (*row.user) args.insert(args.end(), {"--username", row.user});
  if (*row.password) args.insert(args.end(), {"--password", row.password});
  auto bridge = StartBridge(args);
  const int code = bridge->Wait(20000);
  const std::string log = bridge->Log();
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("refused the connection"), std::string::npos) << log;
  EXPECT_NE(log.find("check the user name and password"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeCredentials,
    ::testing::Values(CredentialRow{"WrongPassword", "bridge", "nope", "3.1.1"},
                      CredentialRow{"UnknownUser", "nobody", "s3cret", "3.1.1"},
                      CredentialRow{"Anonymous", "", "", "3.1.1"},
                      CredentialRow{"WrongPasswordMqtt5", "bridge", "nope", "5"},
                      CredentialRow{"AnonymousMqtt5", "", "", "5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeBroker, RightCredentialsFromAFileOrTheUrlConnect) {
  StartBroker({{{"bridge", "s3cret"}}}, false);
  Subscriber::Options options;
  options.username = "bridge";
  options.password = "s3cret";
  sub_ = std::make_unique<Subscriber>(broker_->port(), options);
  ASSERT_TRUE(sub_->Connect());
  const std::string file = dir_.File("password");
  std::ofstream(file) << "s3cret\n";
  auto fromFile =
      StartBridge({"--watch", "0x1104", "--username", "bridge", "--password-file", file});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << fromFile->Log();
  fromFile->Signal(SIGTERM);
  ASSERT_EQ(fromFile->Wait(10000), 0) << fromFile->Log();
  const std::size_t mark = sub_->Mark();
  auto fromUrl = StartBridge({"--watch", "0x1104", "--mqtt", "5"},
                             "mqtt://bridge:s3cret@127.0.0.1:" + std::to_string(broker_->port()));
  ASSERT_TRUE(WaitStatus("online", kOnlineMs, mark)) << fromUrl->Log();
}

TEST_F(BridgeBroker, TlsWithTheBrokersCaConnectsAndAnotherCaDoesNot) {
  TlsFiles tls;
  std::string error;
  ASSERT_TRUE(MakeTlsFiles(dir_.path(), &tls, &error)) << error;
  BrokerOptions options;
  options.tls = &tls;
  StartBroker(options, false);
  Subscriber::Options subscriberOptions;
  subscriberOptions.tls = &tls;
  sub_ = std::make_unique<Subscriber>(broker_->port(), subscriberOptions);
  ASSERT_TRUE(sub_->Connect());

  auto trusted = StartBridge({"--watch", "0x1104", "--ca", tls.caFile});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << trusted->Log();
  EXPECT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));
  trusted->Signal(SIGTERM);
  ASSERT_EQ(trusted->Wait(10000), 0) << trusted->Log();
  // A bridge that trusts another CA never gets through; it keeps trying
  // without harm to the line.
  const std::size_t mark = sub_->Mark();
  auto stranger = StartBridge({"--watch", "0x1104", "--ca", tls.otherCaFile});
  EXPECT_FALSE(WaitStatus("online", 3000, mark)) << stranger->Log();
  // It says why, once (on a busy machine the handshake may come late).
  std::string log = stranger->Log();
  for (int i = 0; i < 100 && log.find("certificate verify failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    log = stranger->Log();
  }
  EXPECT_NE(log.find("certificate verify failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("certificate verify failed"), log.rfind("certificate verify failed")) << log;
  EXPECT_GT(sim_.RequestCount(0x4104), 0u);
  EXPECT_TRUE(stranger->running());
}

TEST_F(BridgeBroker, Mqtt5CarriesValuesWritesAndTheLastWill) {
  StartBroker();
  auto bridge = StartBridge({"--watch", "0x1104", "--mqtt", "5"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  ASSERT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));
  ASSERT_TRUE(sub_->Publish(T("set/0x1104"), "1234"));
  auto result = sub_->WaitForJson(T("set/0x1104/result"), AnyJson, 8000);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"], "ok");
  EXPECT_EQ(sim_.Number(0x1104), 1234);
  const std::size_t mark = sub_->Mark();
  bridge->Signal(SIGKILL);
  EXPECT_TRUE(WaitStatus("offline", 10000, mark));
}

TEST_F(BridgeBroker, BrokerAwayAtTheStartDoesNotHoldUpTheLine) {
  StartBroker({}, false);
  broker_->Stop();
  sim_.SetVariable(CounterVariable(0x1500, 100, 0));
  auto bridge = StartBridge({"--watch", "0x1500", "0x1104"});
  // Supervision polls although nobody can be told.
  ASSERT_TRUE(sim_.WaitForRequests(10, 0x4104, 10000)) << bridge->Log();
  std::string error;
  ASSERT_TRUE(broker_->Start(&error)) << error;
  sub_ = std::make_unique<Subscriber>(broker_->port());
  ASSERT_TRUE(sub_->Connect());
  ASSERT_TRUE(WaitStatus("online", 20000)) << bridge->Log();
  EXPECT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));
}

TEST_F(BridgeBroker, TheBuiltInSimulatorBridgesToo) {
  StartBroker();
  // The built-in controller: asked for with --sim where the tool has it,
  // otherwise what qmx runs without --port.
  TempDir scratch;
  Process help({"--help"}, {}, scratch.File("help.txt"));
  help.Wait(10000);
  std::vector<std::string> args;
  if (help.Log().find("--sim") != std::string::npos) args.push_back("--sim");
  args.insert(args.end(), {"--set", "Temp Directory=" + dir_.path(), "--set",
                           "Log Directory=" + dir_.path(), "bridge", "--broker", broker_->Url(),
                           "--name", "pump-7", "--watch", "0x1000", "0x1104"});
  Process bridge(args, {}, dir_.File("builtin.log"));
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge.Log();
  auto first = sub_->WaitForJson(T("value/0x1000"), AnyJson, 5000);
  ASSERT_TRUE(first);
  const auto counter = (*first)["value"].get<std::uint32_t>();
  EXPECT_TRUE(sub_->WaitForJson(
      T("value/0x1000"), [&](const json& d) { return d["value"].get<std::uint32_t>() > counter; },
      5000));
  ASSERT_TRUE(sub_->Publish(T("set/0x1104"), "305"));
  auto result = sub_->WaitForJson(T("set/0x1104/result"), AnyJson, 8000);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"], "ok");
  EXPECT_TRUE(sub_->WaitForJson(
      T("value/0x1104"), [](const json& d) { return d["value"] == 305; }, 5000));
  // Nothing went to the test's own controller.
  EXPECT_EQ(sim_.RequestCount(), 0u);
}

TEST_F(BridgeBroker, HomeAssistantDiscoveryDescribesEveryWatchedValue) {
  StartBroker();
  auto bridge =
      StartBridge({"--watch", "0x1104=level", "0x1100", "--writable", "0x1104", "--discovery"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  // Writable: a number with the UInt16's range, commanded through set/.
  auto number = sub_->WaitForJson("homeassistant/number/qmx_pump-7_0x1104/config", AnyJson, 5000);
  ASSERT_TRUE(number) << bridge->Log();
  EXPECT_EQ((*number)["name"], "level");
  EXPECT_EQ((*number)["state_topic"], T("value/0x1104"));
  EXPECT_EQ((*number)["command_topic"], T("set/0x1104"));
  EXPECT_EQ((*number)["min"], 0);
  EXPECT_EQ((*number)["max"], 65535);
  EXPECT_EQ((*number)["availability"][0]["topic"], T("status"));
  EXPECT_EQ((*number)["value_template"], "{{ value_json.value }}");
  EXPECT_EQ((*number)["device"]["model"], "QMX-200");
  EXPECT_FALSE(number->contains("object_id"));
  Subscriber late(broker_->port());
  ASSERT_TRUE(late.Connect());
  auto kept = late.WaitFor(
      "homeassistant/number/qmx_pump-7_0x1104/config", [](const Message&) { return true; }, 3000);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  // Read-only: a binary_sensor, and no sensor config beside it.
  auto binary =
      sub_->WaitForJson("homeassistant/binary_sensor/qmx_pump-7_0x1100/config", AnyJson, 5000);
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)["state_topic"], T("value/0x1100"));
  EXPECT_FALSE(binary->contains("command_topic"));
  EXPECT_FALSE(late.WaitFor(
      "homeassistant/sensor/qmx_pump-7_0x1100/config", [](const Message&) { return true; }, 500));
  // What Home Assistant sends on the command topic reaches the value.
  ASSERT_TRUE(sub_->Publish((*number)["command_topic"].get<std::string>(), "4321"));
  EXPECT_TRUE(sub_->WaitForJson(
      T("value/0x1104"), [](const json& d) { return d["value"] == 4321; }, 5000));
}

TEST_F(BridgeBroker, ConfigurationFileWithCommandLineOverrides) {
  StartBroker();
  const std::string file = dir_.File("bridge.json");
  std::ofstream(file) << json{
      {"port", "COM3:115200,E,8,1@247"},
      {"name", "pump-9"},
      {"prefix", "site/a"},
      {"watch", json::array({json{{"id", "0x1104"}, {"name", "level"}}, "0x1100"})},
      {"queueSize", 7},
      {"settings", {{"Max Response Timeout", 120}}},
      {"broker",
       {{"url",
         broker_->Url()}}}}.dump();
  // --name on the command line wins over the file's name.
  // The port comes from the file too.
  auto bridge = StartBridge({"--config", file, "--name", "pump-8"}, "", false);
  auto value = sub_->WaitForJson("site/a/pump-8/value/0x1104", AnyJson, kOnlineMs);
  ASSERT_TRUE(value) << bridge->Log();
  EXPECT_EQ((*value)["name"], "level");
  EXPECT_TRUE(sub_->WaitForPayload("site/a/pump-8/status", "online", 5000));
  auto stats = sub_->WaitForJson("site/a/pump-8/stats", AnyJson, 5000);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["bridge"]["queueSize"], 7);

  struct Bad {
    const char* file;
    const char* message;
  };
  const Bad bads[] = {
      {R"({"name": "x", "brokr": {}})", "unknown key \"brokr\""},
      {R"({"name": "x", "settings": {"Max Respons Timeout": 1}})", "unknown setting"},
      {R"({"name": "x", "settings": {"Max Response Timeout": "soon"}})", "takes a number"},
  };
  for (const Bad& row : bads) {
    std::ofstream(dir_.File("bad.json")) << row.file;
    auto bad = StartBridge({"--config", dir_.File("bad.json")});
    EXPECT_EQ(bad->Wait(10000), 2) << row.file;
    EXPECT_NE(bad->Log().find(row.message), std::string::npos) << bad->Log();
  }
}

}  // namespace
}  // namespace qmxtest
