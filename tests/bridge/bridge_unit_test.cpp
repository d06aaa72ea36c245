// The bridge's pure parts: configuration, broker URLs, payloads, the queue.
#include <gtest/gtest.h>

#include "bridge/bridge_config.h"
#include "bridge/bridge_payloads.h"

namespace qmxbridge {
namespace {

TEST(BridgeConfig, ReadsEveryKeyOfTheFile) {
  BridgeConfig config = ParseBridgeConfig(R"({
    "port": "COM3:115200", "name": "pump-7", "prefix": "site/a",
    "watch": ["0x1104", {"id": 4353, "name": "flow"}],
    "record": {"counter": "0x1000", "channels": ["0x1001", 4098]},
    "alarmsPeriodMs": 2000, "statsPeriodMs": 1000, "linkDownMs": 0, "queueSize": 50,
    "discovery": true, "discoveryPrefix": "ha",
    "settings": {"Max Response Timeout": 300, "Log Directory": "/tmp"},
    "broker": {"url": "mqtts://broker:8884", "username": "u", "password": "p", "protocol": "5",
               "keepalive": 20, "clientId": "c", "ca": "ca.crt", "cert": "c.crt", "key": "c.key",
               "insecure": true, "reconnectMinSeconds": 2, "reconnectMaxSeconds": 60}})");
  EXPECT_EQ(config.port, "COM3:115200");
  EXPECT_EQ(config.prefix, "site/a");
  ASSERT_EQ(config.watch.size(), 2u);
  EXPECT_EQ(config.watch[1].id, 0x1101);
  EXPECT_EQ(config.watch[1].name, "flow");
  ASSERT_TRUE(config.record);
  EXPECT_EQ(config.record->counter, 0x1000);
  EXPECT_EQ(config.record->channels, (std::vector<std::uint16_t>{0x1001, 0x1002}));
  EXPECT_EQ(config.settings.at("Max Response Timeout"), "300");
  EXPECT_EQ(config.queueSize, 50u);
  EXPECT_EQ(config.linkDownMs, 0);
  EXPECT_EQ(config.broker.protocol, 5);
  EXPECT_EQ(config.broker.reconnectMaxSeconds, 60);
  EXPECT_TRUE(config.broker.tlsInsecure);
  EXPECT_NO_THROW(ValidateBridgeConfig(config));
}

TEST(BridgeConfig, RefusesWhatItCannotUseNamingTheKey) {
  struct Row {
    const char* json;
    const char* message;  // part of the error
  };
  const Row rows[] = {
      {R"({"nmae": "x"})", "unknown key \"nmae\""},
      {R"({"broker": {"pasword": "x"}})", "broker: unknown key \"pasword\""},
      {R"({"watch": "0x1104"})", "watch: must be a list"},
      {R"({"watch": ["0x10000"]})", "watch"},
      {R"({"watch": [{"name": "x"}]})", "needs an id"},
      {R"({"record": "0x1000"})", "COUNTER:CHANNEL"},
      {R"({"record": "0x1000:1,2,3,4,5,6,7,8,9"})", "at most 8"},
      {R"({"queueSize": 0})", "queueSize"},
      {R"({"queueSize": "10"})", "queueSize: must be a whole number"},
      {R"({"broker": {"protocol": "3"}})", "protocol"},
      {R"({"discovery": 1})", "discovery: must be true or false"},
      {R"([1, 2])", "must be an object"},
      {R"({"name": )", "not JSON"},
  };
  for (const Row& row : rows) {
    try {
      ParseBridgeConfig(row.json);
      ADD_FAILURE() << row.json << " was taken";
    } catch (const ConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos)
          << row.json << ": " << error.what();
    }
  }
}

TEST(BridgeConfig, ValidationNeedsANameAndTopicLevelsWithoutWildcards) {
  struct Row {
    const char* name;
    const char* prefix;
    bool ok;
  };
  const Row rows[] = {{"pump-7", "qmx", true},      {"", "qmx", false},
                      {"pump/7", "qmx", false},     {"pump+", "qmx", false},
                      {"pump#", "qmx", false},      {"pump-7", "site/a", true},
                      {"pump-7", "site//a", false}, {"pump-7", "+", false}};
  for (const Row& row : rows) {
    BridgeConfig config;
    config.name = row.name;
    config.prefix = row.prefix;
    if (row.ok) {
      EXPECT_NO_THROW(ValidateBridgeConfig(config)) << row.name << " " << row.prefix;
    } else {
      EXPECT_THROW(ValidateBridgeConfig(config), ConfigError) << row.name << " " << row.prefix;
    }
  }
}

TEST(BrokerUrl, HostPortTlsAndCredentials) {
  struct Row {
    const char* url;
    const char* host;
    int port;
    bool tls;
    const char* user;
    const char* password;
  };
  const Row rows[] = {
      {"mqtt://127.0.0.1:1883", "127.0.0.1", 1883, false, "", ""},
      {"mqtt://broker", "broker", 1883, false, "", ""},
      {"mqtts://broker", "broker", 8883, true, "", ""},
      {"mqtts://broker:9000/", "broker", 9000, true, "", ""},
      {"mqtt://u:p@h:1", "h", 1, false, "u", "p"},
      {"mqtt://u:p:q@h", "h", 1883, false, "u", "p:q"},
      {"mqtt://user@h", "h", 1883, false, "user", ""},
      {"mqtt://[::1]:1884", "::1", 1884, false, "", ""},
  };
  for (const Row& row : rows) {
    BrokerUrl url = ParseBrokerUrl(row.url);
    EXPECT_EQ(url.host, row.host) << row.url;
    EXPECT_EQ(url.port, row.port) << row.url;
    EXPECT_EQ(url.tls, row.tls) << row.url;
    EXPECT_EQ(url.username, row.user) << row.url;
    EXPECT_EQ(url.password, row.password) << row.url;
  }
  for (const char* bad :
       {"tcp://h", "mqtt://", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:x", "mqtt://[::1"}) {
    EXPECT_THROW(ParseBrokerUrl(bad), ConfigError) << bad;
  }
}

TEST(BridgePayloads, ValueTextsBecomeJsonOfTheirKind) {
  struct Row {
    int type;
    const char* text;
    Json value;
  };
  const Row rows[] = {
      {1, "true", true},
      {1, "false", false},
      {2, "-5", -5},
      {5, "300", 300},
      {7, "4000000000", 4000000000LL},
      {6, "-70000", -70000},
      {8, "1.25", 1.25},
      {9, "-3.5e-7", -3.5e-7},
      {8, "nan", nullptr},
      {9, "inf", nullptr},
      {10, "3", 3},
      {11, "QMX-200", "QMX-200"},
      {11, "42", "42"},
      {12, "00FF10", "00FF10"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ValueOfText(row.type, row.text), row.value) << row.type << " " << row.text;
  }
  Json payload = ValuePayload(0x1104, 5, "300", "level", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(
      payload.dump(),
      R"({"id":"0x1104","name":"level","type":"UInt16","value":300,"ts":"2026-01-01T00:00:00.000Z"})");
}

TEST(BridgePayloads, SetPayloadsGiveTheValueTextAndTheType) {
  struct Row {
    const char* payload;
    const char* text;
    const char* type;
  };
  const Row rows[] = {
      {"300", "300", ""},
      {"-2", "-2", ""},
      {"2.5", "2.5", ""},
      {"true", "true", ""},
      {"\"QMX\"", "QMX", ""},
      {R"({"value": 17, "type": "UInt16"})", "17", "UInt16"},
      {R"({"value": "0A0B", "type": 12})", "0A0B", "12"},
      {R"({"value": 0.1})", "0.1", ""},
  };
  for (const Row& row : rows) {
    SetRequest request = ParseSetPayload(row.payload);
    EXPECT_EQ(request.valueText, row.text) << row.payload;
    EXPECT_EQ(request.type, row.type) << row.payload;
  }
  for (const char* bad : {"", "abc", "[1]", "null", R"({"type":"UInt16"})", R"({"value":[1]})",
                          R"({"value":1,"type":true})", R"({"value":1,"unit":"m"})"}) {
    EXPECT_THROW(ParseSetPayload(bad), std::invalid_argument) << bad;
  }
}

TEST(BridgePayloads, AlarmsIdentityAndStatistics) {
  Json alarms = AlarmsPayload(
      "17;Ack'ed;W0;;2021-06-01 08:15:00;2021-06-01 08:20:30;|5;Not Pending;I0;;;;", "t");
  ASSERT_EQ(alarms["count"], 2);
  EXPECT_EQ(alarms["alarms"][0]["number"], 17);
  EXPECT_EQ(alarms["alarms"][0]["class"], "W");
  EXPECT_EQ(alarms["alarms"][0]["acknowledged"], "2021-06-01 08:20:30");
  EXPECT_TRUE(alarms["alarms"][0]["cleared"].is_null());
  EXPECT_EQ(alarms["alarms"][1]["state"], "Not Pending");
  EXPECT_EQ(AlarmsPayload("", "t")["count"], 0);

  Json identity = IdentityPayload("0x00;QMX Controls|0x01;QMX-200|0x80;SN 1|2");
  EXPECT_EQ(identity["VendorName"], "QMX Controls");
  EXPECT_EQ(identity["ProductCode"], "QMX-200");
  EXPECT_EQ(identity["0x80"], "SN 1|2");

  Json stats = LinkStatisticsJson("exchanges=12;timeouts=1;exception_2=3;odd;x=y;rtt_p50_us=900");
  EXPECT_EQ(stats["timeouts"], 1);
  EXPECT_EQ(stats["exchanges"], 12);
  EXPECT_EQ(stats["exception_2"], 3);
  EXPECT_EQ(stats["rtt_p50_us"], 900);
  EXPECT_FALSE(stats.contains("x"));
  EXPECT_FALSE(stats.contains("odd"));
}

TEST(BridgePayloads, TopicsAndTheSetLevel) {
  Topics topics("site/a", "pump-7");
  EXPECT_EQ(topics.value(0x1104), "site/a/pump-7/value/0x1104");
  EXPECT_EQ(topics.setFilter(), "site/a/pump-7/set/+");
  EXPECT_EQ(topics.setLevel("site/a/pump-7/set/0x1104"), "0x1104");
  EXPECT_EQ(topics.setLevel("site/a/pump-7/set/level"), "level");
  EXPECT_EQ(topics.setLevel("site/a/pump-7/set/0x1104/result"), "");
  EXPECT_EQ(topics.setLevel("site/a/pump-7/set/"), "");
  EXPECT_EQ(topics.setLevel("site/a/pump-8/set/0x1104"), "");
  EXPECT_EQ(topics.setResult("0x1104"), "site/a/pump-7/set/0x1104/result");
}

TEST(BridgePayloads, DiscoveryNamesTheStateAndAvailabilityTopics) {
  Topics topics("qmx", "pump-7");
  Json identity = {{"VendorName", "QMX Controls"}, {"ProductCode", "QMX-200"}};
  DiscoveryEntry sensor = DiscoveryFor("homeassistant", topics, "pump-7", 0x1104, 5, "", identity);
  EXPECT_EQ(sensor.topic, "homeassistant/sensor/qmx_pump-7_0x1104/config");
  EXPECT_EQ(sensor.config["name"], "0x1104");
  EXPECT_EQ(sensor.config["state_topic"], "qmx/pump-7/value/0x1104");
  EXPECT_EQ(sensor.config["payload_not_available"], "offline");
  EXPECT_EQ(sensor.config["device"]["manufacturer"], "QMX Controls");
  DiscoveryEntry binary = DiscoveryFor("ha", topics, "pump-7", 0x1100, 1, "pump on", identity);
  EXPECT_EQ(binary.topic, "ha/binary_sensor/qmx_pump-7_0x1100/config");
  EXPECT_EQ(binary.config["name"], "pump on");
}

TEST(BoundedQueue, DropsTheOldestAndCountsThem) {
  BoundedQueue queue(3);
  for (int i = 0; i < 5; ++i) queue.Push({"t", std::to_string(i), 1, false});
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  std::string order;
  while (!queue.empty()) {
    order += queue.front().payload;
    queue.Pop();
  }
  EXPECT_EQ(order, "234");
}

TEST(BridgePayloads, UtcStampsHaveMillisecondsAndZ) {
  using namespace std::chrono;
  const system_clock::time_point when{milliseconds(1798099200123LL)};  // 2026-12-24T08:00:00.123Z
  EXPECT_EQ(UtcStamp(when), "2026-12-24T08:00:00.123Z");
}

}  // namespace
}  // namespace qmxbridge
