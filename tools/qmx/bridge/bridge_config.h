// The bridge's configuration: a JSON file, then the command line on top.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qmxbridge {

// A bad configuration file or option value; the message names the key.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WatchedVariable {
  std::uint16_t id = 0;
  std::string name;  // optional label, used for Home Assistant and set/<name>
  // An Enum's value names ({"0": "off", "1": "auto"} in the file): with them
  // Home Assistant offers a select, without them a number.
  std::map<long long, std::string> labels;
};

// --record COUNTER:CH,CH,...
struct RecordSpec {
  std::uint16_t counter = 0;
  std::vector<std::uint16_t> channels;
};

// mqtt://[user[:password]@]host[:port] or mqtts://... (TLS).
struct BrokerUrl {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string username;
  std::string password;
};

struct BrokerConfig {
  std::string url = "mqtt://127.0.0.1:1883";
  std::string username;
  std::string password;
  std::string passwordFile;  // first line is the password (keeps it out of ps)
  int protocol = 4;          // 4 = MQTT 3.1.1, 5 = MQTT 5
  int keepaliveSeconds = 10;
  std::string clientId;  // default qmx-bridge-<name>
  std::string caFile;    // a CA file switches TLS on
  std::string certFile;  // client certificate (optional)
  std::string keyFile;
  bool tlsInsecure = false;  // skip the host name check (test brokers only)
  // Back-off between reconnection attempts: from min, growing, up to max.
  int reconnectMinSeconds = 1;
  int reconnectMaxSeconds = 30;
};

struct BridgeConfig {
  std::string port;  // "COM3:115200"; empty: the command line's --port (or --sim)
  std::string name;
  std::string prefix = "qmx";
  std::vector<WatchedVariable> watch;
  // The ids set/ may write; empty: the watched ones.
  std::vector<std::uint16_t> writable;
  std::optional<RecordSpec> record;
  int alarmsPeriodMs = 5000;  // 0: alarms are not polled
  int statsPeriodMs = 5000;
  int linkDownMs = 1000;  // the link must stay lost this long before the status says so
  std::size_t queueSize = 1000;
  bool discovery = false;
  std::string discoveryPrefix = "homeassistant";
  std::map<std::string, std::string> settings;  // library settings, NAME -> VALUE
  BrokerConfig broker;
};

// Reads a configuration document; unknown keys are errors (a misspelt key
// must not be ignored silently).
BridgeConfig ParseBridgeConfig(const std::string& json);
BridgeConfig LoadBridgeConfig(const std::string& path);

BrokerUrl ParseBrokerUrl(const std::string& url);
// The URL as it may be shown: a password in it becomes ***.
std::string ShownBrokerUrl(const std::string& url);
RecordSpec ParseRecordSpec(const std::string& text);
// "0x1104" or "0x1104=flow" (id and optional name).
WatchedVariable ParseWatchItem(const std::string& text);
std::uint16_t ParseBridgeId(const std::string& text);

// Checks what the bridge cannot run without (name, topics, ranges).
void ValidateBridgeConfig(const BridgeConfig& config);

// A topic level must not hold MQTT wildcards or separators.
bool IsTopicLevel(const std::string& text);

}  // namespace qmxbridge
