// The bridge's pure parts: configuration, broker URLs, payloads, the queue.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/bridge_payloads.h"
#include "qmxlib.h"
#include "values/safe_json.h"

namespace qmxbridge {
namespace {

// The sample mixes the spellings an id may take: hex text such as "0x1104" and plain numbers such
// as 4353, in the watch list and among the record's channels alike. The parsed config holds one
// form of each value, so the checks below mostly look at keys whose JSON kind differs from the
// field's kind.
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
  // 4353 is 17 * 256 + 1, so the decimal id in the object form has to arrive as 0x1101.
  EXPECT_EQ(config.watch[1].id, 0x1101);
  EXPECT_EQ(config.watch[1].name, "flow");
  ASSERT_TRUE(config.record);
  EXPECT_EQ(config.record->counter, 0x1000);
  // The first channel was written as hex text and the second as the number 4098, which is 0x1002.
  // Both land in one list of 16-bit ids, in file order.
  EXPECT_EQ(config.record->channels, (std::vector<std::uint16_t>{0x1001, 0x1002}));
  // Settings are held as text: the JSON number 300 must come back as "300", not as a number.
  EXPECT_EQ(config.settings.at("Max Response Timeout"), "300");
  EXPECT_EQ(config.queueSize, 50u);
  EXPECT_EQ(config.linkDownMs, 0);
  // The protocol was given as the text "5" and is stored as a number, unlike queueSize, for which
  // the next test expects a quoted number to be refused.
  EXPECT_EQ(config.broker.protocol, 5);
  EXPECT_EQ(config.broker.reconnectMaxSeconds, 60);
  EXPECT_TRUE(config.broker.tlsInsecure);
  // Parsing and validation are separate steps, and a config that parses can still fail the second
  // one. This sample must pass both, including its linkDownMs of 0.
  EXPECT_NO_THROW(ValidateBridgeConfig(config));
}

// A refusal has to tell the user where to look, so each row pairs a bad document with a fragment
// its error must contain. For a key inside the broker block the fragment includes the "broker: "
// path as well.
TEST(BridgeConfig, RefusesWhatItCannotUseNamingTheKey) {
  struct Row {
    const char* json;
    const char* message;  // part of the error
  };
  // Several rows sit just past a limit: "0x10000" is 65536, one more than a 16-bit id can hold,
  // the channel list has nine entries where eight are allowed, and a queue of 0 could hold
  // nothing. The last two rows fail before any key is looked at, one because the top level is a
  // list and one because the text breaks off.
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
      // Reached only when the parser accepted the document. An exception of another type is not
      // caught below, and gtest then reports it as a failure of the whole test.
      ADD_FAILURE() << row.json << " was taken";
    } catch (const ConfigError& error) {
      // Only a part of the message is compared, so its wording around the key can change without
      // touching the table.
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos)
          << row.json << ": " << error.what();
    }
  }
}

// The name has to be a single topic level, so "pump/7" is refused, while the prefix may span
// several, as "site/a" does. An empty level as in "site//a" is refused too, and so are + and #,
// which MQTT reserves for subscription filters and forbids in a topic that is published to.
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
    // A fresh default config for each row leaves name and prefix as the only differences. The rows
    // marked ok therefore also require that the remaining defaults pass validation.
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

// The scheme decides both TLS and the default port, 1883 for mqtt and 8883 for mqtts. A port
// written in the URL wins over that default.
TEST(BrokerUrl, HostPortTlsAndCredentials) {
  struct Row {
    const char* url;
    const char* host;
    int port;
    bool tls;
    const char* user;
    const char* password;
  };
  // Credentials split at the first colon, so "u:p:q" is user "u" with password "p:q", and a user
  // without a colon has an empty password. An IPv6 host loses its brackets, which are needed in
  // the URL only to tell the address's colons from the one before the port.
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
  // In order: a foreign scheme, no host, a port below and one above the range 1 to 65535, a port
  // that is no number, and a bracket that is never closed.
  for (const char* bad :
       {"tcp://h", "mqtt://", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:x", "mqtt://[::1"}) {
    EXPECT_THROW(ParseBrokerUrl(bad), ConfigError) << bad;
  }
}

// The one typed form every output gives a value (qmxcli::TypedValue).
TEST(BridgePayloads, ValueTextsBecomeJsonOfTheirKind) {
  struct Row {
    int type;
    const char* text;
    Json value;
  };
  // The kind follows the declared type and not the look of the text: "42" stays a text for a
  // String and "1" becomes true for a Bool. JSON has no NaN or infinity, so those become texts,
  // and 1e999, too large for a double, ends as "inf". The byte DF is taken as Latin-1 and comes
  // out as the same letter in UTF-8; its literal is split because the following "e" would
  // otherwise count as a hex digit.
  const Row rows[] = {
      {QMX_TYPE_BOOL, "true", true},
      {QMX_TYPE_BOOL, "false", false},
      {QMX_TYPE_BOOL, "1", true},
      {QMX_TYPE_INT8, "-5", -5},
      {QMX_TYPE_UINT8, "255", 255},
      {QMX_TYPE_INT16, "-32768", -32768},
      {QMX_TYPE_UINT16, "300", 300},
      {QMX_TYPE_INT32, "-70000", -70000},
      {QMX_TYPE_UINT32, "4000000000", 4000000000LL},
      {QMX_TYPE_FLOAT32, "1.25", 1.25},
      {QMX_TYPE_FLOAT64, "-3.5e-7", -3.5e-7},
      {QMX_TYPE_FLOAT32, "nan", "nan"},
      {QMX_TYPE_FLOAT32, "#nan#", "nan"},
      {QMX_TYPE_FLOAT64, "inf", "inf"},
      {QMX_TYPE_FLOAT64, "-inf", "-inf"},
      {QMX_TYPE_FLOAT64, "1e999", "inf"},
      {QMX_TYPE_ENUM, "3", 3},
      {QMX_TYPE_FUNCTION, "1", 1},
      {QMX_TYPE_STRING, "QMX-200", "QMX-200"},
      {QMX_TYPE_STRING, "42", "42"},
      {QMX_TYPE_STRING,
       "Stra\xDF"
       "e",
       "Stra\u00DFe"},
      {QMX_TYPE_STRING, "", ""},
      {QMX_TYPE_BINARY, "00ff10", "00FF10"},
      {QMX_TYPE_BINARY, "", ""},
      // Not a text of the type: kept as text, never a wrong number.
      {QMX_TYPE_UINT16, "abc", "abc"},
      {0, "x", "x"},
  };
  for (const Row& row : rows) {
    const Json value = qmxcli::TypedValue(row.type, row.text);
    // Json equality also compares the kind, so true does not equal 1 and "42" does not equal 42.
    // Signed and unsigned integers still compare by value.
    EXPECT_EQ(value, row.value) << row.type << " " << row.text;
    // Every value dumps as JSON, whatever its bytes.
    EXPECT_EQ(Json::parse(value.dump()), value);
  }
  // Comparing the dumped text rather than the objects also fixes the order of the keys, which is
  // not alphabetical: id, name, type, value, ts. The type number 5 has to appear under its name,
  // UInt16, and the text "300" as a number.
  Json payload = ValuePayload(0x1104, 5, "300", "level", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(
      payload.dump(),
      R"({"id":"0x1104","name":"level","type":"UInt16","value":300,"ts":"2026-01-01T00:00:00.000Z"})");
}

// A payload is either a bare JSON scalar or an object with a value and an optional type. Both are
// turned back into text: type 12 given as a number becomes "12", 0.1 must not pick up extra
// digits, and a type that is absent stays empty.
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
  // A bare abc is refused because a text has to be quoted JSON. The objects fail for a missing
  // value, a value that is a list, a type that is neither text nor number, and a key outside value
  // and type. The error here is std::invalid_argument and not the ConfigError of the configuration
  // tests.
  for (const char* bad : {"", "abc", "[1]", "null", R"({"type":"UInt16"})", R"({"value":[1]})",
                          R"({"value":1,"type":true})", R"({"value":1,"unit":"m"})"}) {
    EXPECT_THROW(ParseSetPayload(bad), std::invalid_argument) << bad;
  }
}

// The identification text comes from the controller: an item whose id is not
// two hex digits belongs to the value before it and never ends the bridge.
TEST(BridgePayloads, IdentityTakesMalformedItemIdsAsPartOfTheValue) {
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, const char*>> objects;
  };
  // A bar starts a new item only if a well-formed id follows. In the first row "0xZZ" is none, so
  // the bar and all after it stay in the value of 0x00. In the second row the malformed item comes
  // first, with no value before it, and goes under 0x00. A blank, a sign or a letter past F spoils
  // the id just as well, while lower-case digits are accepted and written back in upper case.
  const Case cases[] = {
      {"0x00;QMX|0xZZ;odd", {{"0x00", "QMX|0xZZ;odd"}}},
      {"0xZZ;odd|0x01;QMX-200", {{"0x00", "0xZZ;odd"}, {"0x01", "QMX-200"}}},
      {"0x00;A|0x 1;B|0x-1;C|0x1G;D", {{"0x00", "A|0x 1;B|0x-1;C|0x1G;D"}}},
      {"0x00;A|0xff;lower", {{"0x00", "A"}, {"0xFF", "lower"}}},
  };
  for (const Case& c : cases) {
    Json identity;
    ASSERT_NO_THROW(identity = IdentityPayload(c.text, "t")) << c.text;
    // This has to stop the test on a mismatch, since the loop below indexes the list by the
    // expected count.
    ASSERT_EQ(identity["objects"].size(), c.objects.size()) << c.text;
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
      EXPECT_EQ(identity["objects"][i]["id"], c.objects[i].first) << c.text;
      EXPECT_EQ(identity["objects"][i]["value"], c.objects[i].second) << c.text;
    }
  }
}

// Bars separate alarms and semicolons separate the fields of one alarm. The class is the letter
// taken from "W0", and a time left empty becomes null instead of an empty text.
TEST(BridgePayloads, AlarmsIdentityAndStatistics) {
  Json alarms = AlarmsPayload(
      "17;Ack'ed;W0;;2021-06-01 08:15:00;2021-06-01 08:20:30;|5;Not Pending;I0;;;;", "t");
  ASSERT_EQ(alarms["count"], 2);
  EXPECT_EQ(alarms["alarms"][0]["number"], 17);
  EXPECT_EQ(alarms["alarms"][0]["class"], "W");
  EXPECT_EQ(alarms["alarms"][0]["acknowledged"], "2021-06-01 08:20:30");
  EXPECT_TRUE(alarms["alarms"][0]["cleared"].is_null());
  EXPECT_EQ(alarms["alarms"][1]["state"], "Not Pending");
  // An empty answer means no alarms, and must not be read as one alarm with empty fields.
  EXPECT_EQ(AlarmsPayload("", "t")["count"], 0);

  Json identity = IdentityPayload("0x00;QMX Controls|0x01;QMX-200|0x80;SN 1|2", "t");
  ASSERT_EQ(identity["objects"].size(), 3u);
  EXPECT_EQ(identity["objects"][0],
            Json({{"id", "0x00"}, {"name", "VendorName"}, {"value", "QMX Controls"}}));
  EXPECT_EQ(identity["objects"][1]["value"], "QMX-200");
  EXPECT_EQ(identity["objects"][2]["id"], "0x80");
  // The "2" after the bar carries no id, so it belongs to the serial text, and the count above is
  // three and not four.
  EXPECT_EQ(identity["objects"][2]["value"], "SN 1|2");
  EXPECT_EQ(identity["ts"], "t");

  // Pairs without an equals sign and pairs whose value is no number are skipped one by one. "odd"
  // and "x=y" vanish, while rtt_p50_us, which stands after them, is still read.
  Json stats = LinkStatisticsJson("exchanges=12;timeouts=1;exception_2=3;odd;x=y;rtt_p50_us=900");
  EXPECT_EQ(stats["timeouts"], 1);
  EXPECT_EQ(stats["exchanges"], 12);
  EXPECT_EQ(stats["exception_2"], 3);
  EXPECT_EQ(stats["rtt_p50_us"], 900);
  EXPECT_FALSE(stats.contains("x"));
  EXPECT_FALSE(stats.contains("odd"));
}

// setLevel gives back the one level after set/, or an empty text for a topic that is not a command
// to this bridge. The result topic lies one level deeper, where neither the + filter nor setLevel
// takes it, so a published result cannot come back as a command.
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

// The keys Home Assistant's MQTT integration documents for each component
// (besides the common entity keys: name, unique_id, default_entity_id,
// availability, device, value_template, state_topic).
const std::map<std::string, std::set<std::string>>& DocumentedKeys() {
  static const std::set<std::string> common = {"name",         "unique_id", "default_entity_id",
                                               "availability", "device",    "value_template",
                                               "state_topic"};
  static const std::map<std::string, std::set<std::string>> extra = {
      {"binary_sensor", {"payload_on", "payload_off", "device_class"}},
      {"sensor", {"state_class", "unit_of_measurement", "device_class"}},
      {"switch", {"command_topic", "payload_on", "payload_off", "state_on", "state_off"}},
      {"number", {"command_topic", "command_template", "min", "max", "step", "mode"}},
      {"select", {"command_topic", "command_template", "options"}},
      {"text", {"command_topic", "command_template", "min", "max", "mode", "pattern"}},
  };
  // Filled on the first call by joining the common keys with each component's own, then reused. It
  // has to be static because the function returns a reference to it.
  static std::map<std::string, std::set<std::string>> keys;
  if (keys.empty()) {
    for (const auto& [component, own] : extra) {
      keys[component] = common;
      keys[component].insert(own.begin(), own.end());
    }
  }
  return keys;
}

TEST(BridgePayloads, DiscoveryGivesOneComponentByTypeAndWritability) {
  Topics topics("qmx", "pump-7");
  Json identity = IdentityPayload("0x00;QMX Controls|0x01;QMX-200|0x02;1.4", "t");
  struct Row {
    int type;
    bool writable;
    bool labels;
    const char* component;
  };
  // The table fixes the choice of component. Writing turns a binary_sensor into a switch and a
  // numeric sensor into a number. An Enum becomes a select only if it is writable and has labels;
  // without labels it is a number, and read-only it stays a sensor. Binary and the unknown type 0
  // stay sensors even when writable.
  const Row rows[] = {
      {QMX_TYPE_BOOL, false, false, "binary_sensor"}, {QMX_TYPE_BOOL, true, false, "switch"},
      {QMX_TYPE_INT8, false, false, "sensor"},        {QMX_TYPE_INT8, true, false, "number"},
      {QMX_TYPE_UINT16, true, false, "number"},       {QMX_TYPE_UINT32, true, false, "number"},
      {QMX_TYPE_FLOAT32, false, false, "sensor"},     {QMX_TYPE_FLOAT64, true, false, "number"},
      {QMX_TYPE_ENUM, false, false, "sensor"},        {QMX_TYPE_ENUM, true, false, "number"},
      {QMX_TYPE_ENUM, true, true, "select"},          {QMX_TYPE_ENUM, false, true, "sensor"},
      {QMX_TYPE_STRING, false, false, "sensor"},      {QMX_TYPE_STRING, true, false, "text"},
      {QMX_TYPE_BINARY, true, false, "sensor"},       {0, true, false, "sensor"},
  };
  for (const Row& row : rows) {
    DiscoveryVariable variable;
    variable.id = 0x1104;
    variable.type = row.type;
    variable.writable = row.writable;
    if (row.labels) variable.labels = {{0, "off"}, {1, "auto"}, {2, "hand"}};
    const DiscoveryEntry entry =
        DiscoveryFor("homeassistant", topics, "pump-7", variable, identity);
    const std::string what = std::to_string(row.type) + (row.writable ? " writable" : "");
    EXPECT_EQ(entry.component, row.component) << what;
    EXPECT_EQ(entry.topic,
              std::string("homeassistant/") + row.component + "/qmx_pump-7_0x1104/config")
        << what;
    const Json& config = entry.config;
    // The check runs from the generated config to the documented list, so a stray or misspelled
    // key fails here, while a documented key that is left out does not.
    for (const auto& [key, item] : config.items()) {
      EXPECT_TRUE(DocumentedKeys().at(row.component).count(key))
          << row.component << " has no key " << key;
    }
    EXPECT_EQ(config["unique_id"], "qmx_pump-7_0x1104");
    EXPECT_EQ(config["default_entity_id"], std::string(row.component) + ".qmx_pump-7_0x1104");
    EXPECT_FALSE(config.contains("object_id"));
    EXPECT_EQ(config["state_topic"], "qmx/pump-7/value/0x1104");
    EXPECT_EQ(config["device"]["manufacturer"], "QMX Controls");
    EXPECT_EQ(config["device"]["model"], "QMX-200");
    EXPECT_EQ(config["device"]["sw_version"], "1.4");
    // The identifier lacks the variable's id, so the entities of one bridge share it and Home
    // Assistant groups them under one device.
    EXPECT_EQ(config["device"]["identifiers"], Json::array({"qmx_pump-7"}));
    // Only "online" is available; link-down and offline are not.
    ASSERT_EQ(config["availability"].size(), 1u);
    const Json& availability = config["availability"][0];
    EXPECT_EQ(availability["topic"], "qmx/pump-7/status");
    EXPECT_EQ(availability["value_template"], "{{ 'online' if value == 'online' else 'offline' }}");
    // Only the two sensor kinds take no commands. Binary with writable set is the telling row: it
    // becomes a sensor and must therefore have no command_topic.
    const bool commands =
        std::string(row.component) != "sensor" && std::string(row.component) != "binary_sensor";
    EXPECT_EQ(config.contains("command_topic"), commands) << what;
    if (commands) {
      EXPECT_EQ(config["command_topic"], "qmx/pump-7/set/0x1104");
    }
  }
}

TEST(BridgePayloads, DiscoveryRangesAndPayloadsFitTheSetTopic) {
  Topics topics("qmx", "p");
  DiscoveryVariable variable;
  variable.id = 0x1104;
  variable.writable = true;
  struct Range {
    int type;
    double min, max;
  };
  // The limits are those of the integer type itself. They are compared as doubles, which hold
  // 32-bit integers exactly, so it does not matter whether the JSON stores them as integers or
  // floats.
  for (const Range& range : {Range{QMX_TYPE_INT8, -128, 127}, Range{QMX_TYPE_UINT8, 0, 255},
                             Range{QMX_TYPE_INT16, -32768, 32767}, Range{QMX_TYPE_UINT16, 0, 65535},
                             Range{QMX_TYPE_INT32, -2147483648.0, 2147483647.0},
                             Range{QMX_TYPE_UINT32, 0, 4294967295.0}}) {
    variable.type = range.type;
    // The empty identity object stands for a controller that has told nothing about itself;
    // discovery has to work without it.
    const Json config = DiscoveryFor("ha", topics, "p", variable, Json::object()).config;
    EXPECT_EQ(config["min"].get<double>(), range.min) << range.type;
    EXPECT_EQ(config["max"].get<double>(), range.max) << range.type;
    EXPECT_EQ(config["step"], 1);
  }
  variable.type = QMX_TYPE_FLOAT32;
  // The expected figure is the largest float rounded to eight digits, so the comparison is made in
  // float precision.
  EXPECT_FLOAT_EQ(
      DiscoveryFor("ha", topics, "p", variable, Json::object()).config["max"].get<double>(),
      3.4028235e38);
  // What a switch sends, the set/ topic takes as a Bool.
  variable.type = QMX_TYPE_BOOL;
  const Json sw = DiscoveryFor("ha", topics, "p", variable, Json::object()).config;
  // The payload goes through the real parser instead of being compared with a literal, which ties
  // the two sides together: changing one without the other fails here.
  EXPECT_EQ(ParseSetPayload(sw["payload_on"].get<std::string>()).valueText, "true");
  EXPECT_EQ(ParseSetPayload(sw["payload_off"].get<std::string>()).valueText, "false");
  // A select sends the Enum's code; a text sends a JSON text.
  variable.type = QMX_TYPE_ENUM;
  // The codes 0 and 7 leave a gap on purpose: an option's position in the list would give 1 for
  // "auto", whereas the template has to send 7.
  variable.labels = {{0, "off"}, {7, "auto"}};
  const Json select = DiscoveryFor("ha", topics, "p", variable, Json::object()).config;
  EXPECT_EQ(select["options"], Json::array({"off", "auto"}));
  EXPECT_EQ(select["command_template"], R"({{ {"off":0,"auto":7}[value] }})");
  variable.type = QMX_TYPE_STRING;
  const Json text = DiscoveryFor("ha", topics, "p", variable, Json::object()).config;
  // to_json adds the quotes the set topic needs: a bare QMX would be refused as not JSON, and a
  // bare 42 would arrive as a number.
  EXPECT_EQ(text["command_template"], "{{ value | to_json }}");
}

// Five pushes into a queue of three: "0" and "1" are pushed out, dropped() counts those two, and
// "2", "3", "4" leave in the order they came. A full queue thus keeps the newest messages.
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

// A fixed instant keeps the check independent of the clock and the local time zone. Its last three
// digits, 123, must show up as the fraction.
TEST(BridgePayloads, UtcStampsHaveMillisecondsAndZ) {
  using namespace std::chrono;
  const system_clock::time_point when{milliseconds(1798099200123LL)};  // 2026-12-24T08:00:00.123Z
  EXPECT_EQ(UtcStamp(when), "2026-12-24T08:00:00.123Z");
}

}  // namespace
}  // namespace qmxbridge
