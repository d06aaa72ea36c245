// qmx bridge against hostile clients of the broker: payloads that once ended
// it, a flood of large messages, ids it must not write, passwords it must not
// print, controller texts that are not UTF-8, and a failure of its own that
// must leave "offline" retained.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "bridge_fixture.h"
#include "wait_for.h"

namespace qmxtest {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr int kOnlineMs = 15000;
constexpr long kRssBoundKb = 64 * 1024;
// A sanitized build's memory is mostly the sanitizer's: its bound is not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of a process in kB (0 when it is gone).
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool AnyJson(const json&) {
  return true;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

struct HostileRow {
  const char* what;
  std::string topic;  // under qmx/pump-7
  std::string payload;
  const char* result;  // the answer's result
  const char* detail;  // a piece of its detail
};

TEST_F(BridgeBroker, MessagesThatOnceEndedItAreRefusedWithAReason) {
  StartBroker();
  auto bridge = StartBridge({"--watch", "0x1104", "0x110A"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  ASSERT_TRUE(sub_->WaitForJson(T("value/0x1104"), AnyJson, 5000));

  const HostileRow rows[] = {
      {"overflowing number", "set/0x1104", "1e400", "bad value", "out of range"},
      {"overflowing negative", "set/0x1104", "-1e309", "bad value", "out of range"},
      {"overflow inside an object", "set/0x1104", "{\"value\":1e999}", "bad value", "out of range"},
      {"200 KB of [", "set/0x1104", std::string(200000, '['), "bad value", "too long"},
      {"30 KB of [", "set/0x1104", std::string(30000, '['), "bad value", "deeper than 32"},
      {"byte 0xff in a value", "set/0x1104", "\"\xff\"", "bad value", "not UTF-8"},
      {"byte 0xff in a command", "command", "ack-alarm \xff", "bad command", "not UTF-8"},
      {"60 KB text", "set/0x110A", "\"" + std::string(60000, 'x') + "\"", "bad value", ""},
      {"1 MB value", "set/0x110A", "\"" + std::string(1 << 20, 'x') + "\"", "bad value",
       "too long"},
      {"a character Latin-1 lacks", "set/0x110A", "\"\xe2\x82\xac\"", "bad value", "Latin-1"},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t mark = sub_->Mark();
    const std::string resultTopic = T(row.topic + "/result");
    ASSERT_TRUE(sub_->Publish(T(row.topic), row.payload));
    auto result = sub_->WaitFor(
        resultTopic, [](const Message&) { return true; }, 8000, mark);
    ASSERT_TRUE(result) << bridge->Log();
    // Short whatever was sent: at most a hundred characters of it come back.
    EXPECT_LT(result->payload.size(), 1024u);
    json answer = Json(*result);
    ASSERT_TRUE(answer.is_object()) << result->payload;
    EXPECT_EQ(answer["result"], row.result) << answer.dump();
    EXPECT_NE(answer.value("detail", "").find(row.detail), std::string::npos) << answer.dump();
    ASSERT_TRUE(bridge->running()) << bridge->Log();
  }
  EXPECT_EQ(sim_.Text(0x110A), "QMX-200");
  // It still writes.
  const std::size_t mark = sub_->Mark();
  ASSERT_TRUE(sub_->Publish(T("set/0x1104"), "301"));
  EXPECT_TRUE(sub_->WaitForJson(
      T("set/0x1104/result"), [](const json& d) { return d["result"] == "ok"; }, 8000, mark));
  EXPECT_EQ(sim_.Number(0x1104), 301);
  if (!kSanitized) {
    EXPECT_LT(RssKb(bridge->pid()), kRssBoundKb);
  }
}

TEST_F(BridgeBroker, AFloodOfLargeMessagesLeavesMemoryBoundedAndWritesServed) {
  // Subscribers to the bridge's answers only: the flood must not fill this test.
  StartBroker({}, false);
  Subscriber::Options status;
  status.filter = T("status");
  sub_ = std::make_unique<Subscriber>(broker_->port(), status);
  ASSERT_TRUE(sub_->Connect());
  Subscriber::Options answers;
  answers.filter = T("set/+/result");
  Subscriber results(broker_->port(), answers);
  ASSERT_TRUE(results.Connect());
  auto bridge = StartBridge({"--watch", "0x1104"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  const long before = RssKb(bridge->pid());

  const std::string big(1 << 20, '7');
  long peak = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(results.Publish(T("set/0x1104"), big));
    if (i % 20 == 0) peak = std::max(peak, RssKb(bridge->pid()));
  }
  // Every message is answered (refused) or, beyond what may wait, dropped;
  // the write after them is served.
  const std::size_t mark = results.Mark();
  ASSERT_TRUE(results.Publish(T("set/0x1104"), "302"));
  ASSERT_TRUE(results.WaitForJson(
      T("set/0x1104/result"), [](const json& d) { return d["result"] == "ok"; }, 20000, mark))
      << bridge->Log();
  peak = std::max(peak, RssKb(bridge->pid()));
  const long after = RssKb(bridge->pid());
  std::printf("bridge RSS: %ld kB before, %ld kB peak, %ld kB after 200 x 1 MB\n", before, peak,
              after);
  EXPECT_TRUE(bridge->running());
  if (!kSanitized) {
    EXPECT_LT(peak, kRssBoundKb);
    EXPECT_LT(after, kRssBoundKb);
  }
  for (const Message& answer : results.On(T("set/0x1104/result"))) {
    EXPECT_LT(answer.payload.size(), 1024u);
  }
}

TEST_F(BridgeBroker, OnlyWritableIdsAreWritten) {
  StartBroker();
  struct Row {
    std::vector<std::string> args;
    std::uint16_t id;
    const char* result;
  };
  const Row rows[] = {
      // By default the watched ids only.
      {{"--watch", "0x1104"}, 0x1107, "not writable"},
      {{"--watch", "0x1104"}, 0x1104, "ok"},
      // A list of its own replaces them.
      {{"--watch", "0x1104", "--writable", "0x1107"}, 0x1104, "not writable"},
      {{"--watch", "0x1104", "--writable", "0x1107"}, 0x1107, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Joined(row.args) + " <- " + std::to_string(row.id));
    const std::size_t started = sub_->Mark();
    auto bridge = StartBridge(row.args);
    ASSERT_TRUE(WaitStatus("online", kOnlineMs, started)) << bridge->Log();
    const std::optional<double> before = sim_.Number(row.id);
    char level[8];
    std::snprintf(level, sizeof level, "0x%04X", row.id);
    const std::size_t mark = sub_->Mark();
    const char* payload = row.id == 0x1107 ? "{\"value\":3,\"type\":\"Float32\"}" : "3";
    ASSERT_TRUE(sub_->Publish(T(std::string("set/") + level), payload));
    auto result =
        sub_->WaitForJson(T(std::string("set/") + level + "/result"), AnyJson, 8000, mark);
    ASSERT_TRUE(result) << bridge->Log();
    EXPECT_EQ((*result)["result"], row.result) << result->dump();
    if (std::string(row.result) == "ok") {
      EXPECT_EQ(sim_.Number(row.id), 3);
    } else {
      EXPECT_EQ(sim_.Number(row.id), before);
      EXPECT_NE((*result)["detail"].get<std::string>().find("--writable"), std::string::npos);
    }
    bridge->Signal(SIGTERM);
    ASSERT_EQ(bridge->Wait(10000), 0) << bridge->Log();
  }
}

TEST_F(BridgeBroker, PasswordsInTheUrlAreNeverPrinted) {
  StartBroker({{{"bridge", "s3cret"}}}, false);
  Subscriber::Options options;
  options.username = "bridge";
  options.password = "s3cret";
  sub_ = std::make_unique<Subscriber>(broker_->port(), options);
  ASSERT_TRUE(sub_->Connect());
  const std::string port = std::to_string(broker_->port());
  auto right = StartBridge({"--watch", "0x1104"}, "mqtt://bridge:s3cret@127.0.0.1:" + port);
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << right->Log();
  // The status may reach the broker before the bridge's loop has taken the
  // connection's event and said so (a slow build): wait for the line.
  const std::string shown = "connected to mqtt://bridge:***@127.0.0.1:" + port;
  qmxtest::WaitFor([&] { return right->Log().find(shown) != std::string::npos; }, kOnlineMs);
  right->Signal(SIGTERM);
  ASSERT_EQ(right->Wait(10000), 0);
  EXPECT_NE(right->Log().find(shown), std::string::npos) << right->Log();
  EXPECT_EQ(right->Log().find("s3cret"), std::string::npos) << right->Log();

  auto wrong = StartBridge({"--watch", "0x1104"}, "mqtt://bridge:n0tthis@127.0.0.1:" + port);
  EXPECT_EQ(wrong->Wait(20000), 1);
  EXPECT_NE(wrong->Log().find("refused the connection"), std::string::npos) << wrong->Log();
  EXPECT_EQ(wrong->Log().find("n0tthis"), std::string::npos) << wrong->Log();

  auto malformed = StartBridge({"--watch", "0x1104"}, "mqtt://bridge:n0tthis@127.0.0.1:99999");
  EXPECT_EQ(malformed->Wait(20000), 2);
  EXPECT_EQ(malformed->Log().find("n0tthis"), std::string::npos) << malformed->Log();
}

TEST_F(BridgeBroker, Latin1ControllerTextsArePublishedAsUtf8AndWrittenBack) {
  StartBroker();
  // A String the controller holds as bytes (Latin-1 "Pumpé").
  ASSERT_TRUE(sim_.SetText(0x110A, "Pump\xe9"));
  auto bridge = StartBridge({"--watch", "0x110A"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  auto value = sub_->WaitForJson(T("value/0x110A"), AnyJson, 5000);
  ASSERT_TRUE(value) << bridge->Log();
  EXPECT_EQ((*value)["value"], "Pump\xc3\xa9");
  const std::size_t mark = sub_->Mark();
  ASSERT_TRUE(sub_->Publish(T("set/0x110A"), "\"F\xc3\xbcllstand\""));
  auto result = sub_->WaitForJson(T("set/0x110A/result"), AnyJson, 8000, mark);
  ASSERT_TRUE(result) << bridge->Log();
  EXPECT_EQ((*result)["result"], "ok") << result->dump();
  EXPECT_EQ((*result)["value"], "F\xc3\xbcllstand");
  EXPECT_EQ(sim_.Text(0x110A), "F\xfcllstand");
}

TEST_F(BridgeBroker, AFailureOfItsOwnLeavesOfflineRetainedAndExitsNonZero) {
  StartBroker();
  // The identity read after a link loss fails as an unexpected fault would
  // (controller texts no longer can: an item "0xZZ;" is part of a value).
  ASSERT_EQ(setenv("QMX_BRIDGE_TEST_FAULT", "1", 1), 0);
  auto bridge = StartBridge({"--watch", "0x1104"});
  ASSERT_TRUE(WaitStatus("online", kOnlineMs)) << bridge->Log();
  sim_.SetSilent(true);
  ASSERT_TRUE(WaitStatus("link-down", kOnlineMs)) << bridge->Log();
  const std::size_t mark = sub_->Mark();
  sim_.SetSilent(false);
  const int code = bridge->Wait(20000);
  EXPECT_EQ(code, 1) << bridge->Log();
  // The last status left on the broker, as a new subscriber finds it.
  ASSERT_TRUE(sub_->WaitForPayload(T("status"), "offline", 5000, mark)) << bridge->Log();
  Subscriber::Options late;
  late.filter = T("status");
  Subscriber fresh(broker_->port(), late);
  ASSERT_TRUE(fresh.Connect());
  auto retained = fresh.WaitFor(
      T("status"), [](const Message& m) { return m.retained; }, 5000);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->payload, "offline");
}

}  // namespace
}  // namespace qmxtest
