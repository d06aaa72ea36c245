/*
 * Turns a JSON document and the compact texts used on the command line into the bridge's
 * configuration structs. LoadBridgeConfig reads a file and passes its text to ParseBridgeConfig,
 * which rejects unknown keys, then converts each value through small typed readers and hands the
 * broker object to ReadBroker. Problems found in the input are reported as ConfigError, with
 * callers adding the key or the file path in front of the message. The parsers check one value at
 * a time, while ValidateBridgeConfig checks the finished configuration and must run after other
 * sources have been laid over it. Nothing here keeps state between calls.
 */
#include "bridge/bridge_config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/common.h"
#include "values/safe_json.h"

namespace qmxbridge {

namespace {

using Json = nlohmann::json;

// The object test must come first, as looking up keys makes sense only on an object. The known set
// and the chain of key comparisons in the caller have to agree: a key listed here but not handled
// there would be accepted and then have no effect.
void CheckKeys(const Json& object, const std::string& where, const std::set<std::string>& known) {
  if (!object.is_object()) throw ConfigError(where + ": must be an object");
  for (const auto& [key, value] : object.items()) {
    if (!known.count(key)) throw ConfigError(where + ": unknown key \"" + key + "\"");
  }
}

std::string Text(const Json& value, const std::string& key) {
  if (!value.is_string()) throw ConfigError(key + ": must be a text");
  return value.get<std::string>();
}

// Only JSON integers pass, so 5.0 and "5" are both refused. The bounds are inclusive, and since
// each caller's limits fit an int, the narrowing at the end cannot lose anything.
int Whole(const Json& value, const std::string& key, long long low, long long high) {
  if (!value.is_number_integer()) throw ConfigError(key + ": must be a whole number");
  long long number = value.get<long long>();
  if (number < low || number > high) {
    throw ConfigError(key + ": must lie in " + std::to_string(low) + ".." + std::to_string(high));
  }
  return static_cast<int>(number);
}

// Strict on purpose of the type: 0, 1 and "true" are refused, only a JSON boolean passes.
bool Flag(const Json& value, const std::string& key) {
  if (!value.is_boolean()) throw ConfigError(key + ": must be true or false");
  return value.get<bool>();
}

// JSON has no hexadecimal numbers, so an id may be written as a decimal number or as text: 4356
// and "0x1104" name the same variable. The range test precedes the cast because 65536 would
// otherwise wrap to 0 and address another variable.
std::uint16_t IdOf(const Json& value, const std::string& key) {
  if (value.is_number_integer()) {
    long long number = value.get<long long>();
    if (number < 0 || number > 0xFFFF) throw ConfigError(key + ": not an identifier");
    return static_cast<std::uint16_t>(number);
  }
  if (!value.is_string()) throw ConfigError(key + ": an identifier is a number or a text");
  try {
    return ParseBridgeId(value.get<std::string>());
  } catch (const ConfigError& error) {
    throw ConfigError(key + ": " + error.what());
  }
}

void ReadBroker(const Json& broker, BrokerConfig* out) {
  CheckKeys(broker, "broker",
            {"url", "username", "password", "passwordFile", "protocol", "keepalive", "clientId",
             "ca", "cert", "key", "insecure", "reconnectMinSeconds", "reconnectMaxSeconds"});
  for (const auto& [key, value] : broker.items()) {
    const std::string where = "broker." + key;
    if (key == "url") out->url = Text(value, where);
    if (key == "username") out->username = Text(value, where);
    if (key == "password") out->password = Text(value, where);
    if (key == "passwordFile") out->passwordFile = Text(value, where);
    if (key == "protocol") {
      // The version may be a text or a bare number. dump() turns the number 5 into "5", so both
      // spellings go through the same comparison.
      std::string version = value.is_string() ? value.get<std::string>() : value.dump();
      if (version == "3.1.1" || version == "4") {
        out->protocol = 4;
      } else if (version == "5") {
        out->protocol = 5;
      } else {
        throw ConfigError(where + ": \"3.1.1\" or \"5\"");
      }
    }
    if (key == "keepalive") out->keepaliveSeconds = Whole(value, where, 5, 65535);
    if (key == "clientId") out->clientId = Text(value, where);
    if (key == "ca") out->caFile = Text(value, where);
    if (key == "cert") out->certFile = Text(value, where);
    if (key == "key") out->keyFile = Text(value, where);
    if (key == "insecure") out->tlsInsecure = Flag(value, where);
    if (key == "reconnectMinSeconds") out->reconnectMinSeconds = Whole(value, where, 1, 3600);
    if (key == "reconnectMaxSeconds") out->reconnectMaxSeconds = Whole(value, where, 1, 3600);
  }
}

}  // namespace

// Translates the UsageError of the command-line parser into a ConfigError, so that callers here,
// such as IdOf, need to catch one type and can put the key in front of the message.
std::uint16_t ParseBridgeId(const std::string& text) {
  try {
    return qmxcli::ParseId(text);
  } catch (const qmxcli::UsageError& error) {
    throw ConfigError(error.what());
  }
}

bool IsTopicLevel(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // '/' would split the name into two levels, '+' and '#' are MQTT's subscription wildcards, and
    // MQTT forbids the null character in topic strings.
    if (c == '/' || c == '+' || c == '#' || c == '\0') return false;
  }
  return true;
}

// "0x1104=flow" splits at position 6 into the id 0x1104 and the name flow. Without '=' find
// returns npos, and substr then takes the whole text as the id. Only the first '=' separates, so a
// name may contain another one, and an empty name after it equals no name.
WatchedVariable ParseWatchItem(const std::string& text) {
  WatchedVariable item;
  std::size_t equals = text.find('=');
  item.id = ParseBridgeId(text.substr(0, equals));
  if (equals != std::string::npos) item.name = text.substr(equals + 1);
  return item;
}

RecordSpec ParseRecordSpec(const std::string& text) {
  std::size_t colon = text.find(':');
  // The second condition refuses a text that ends at the colon, such as "0x1000:", which would
  // name a counter without channels.
  if (colon == std::string::npos || colon + 1 >= text.size()) {
    throw ConfigError("record: COUNTER:CHANNEL,CHANNEL,... (for example 0x1000:0x1001,0x1002)");
  }
  RecordSpec spec;
  spec.counter = ParseBridgeId(text.substr(0, colon));
  for (const std::string& channel : qmxcli::Split(text.substr(colon + 1), ',')) {
    spec.channels.push_back(ParseBridgeId(channel));
  }
  // A record of the library holds eight channels.
  if (spec.channels.size() > 8) throw ConfigError("record: at most 8 channels");
  return spec;
}

std::string ShownBrokerUrl(const std::string& url) {
  // The parser takes the last '@' as the end of user:password, so this does too.
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// Takes the URL apart from the outside in: scheme, one trailing slash, credentials before the last
// '@', then host and port. Messages use the masked form of the URL, so a password does not end up
// in an error text.
BrokerUrl ParseBrokerUrl(const std::string& url) {
  BrokerUrl out;
  const std::string shown = ShownBrokerUrl(url);
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    out.tls = true;
    // Only the default for TLS; a port written in the URL replaces it further down.
    out.port = 8883;
  } else {
    throw ConfigError("broker URL must begin with mqtt:// or mqtts://: " + shown);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = user.find(':');
    out.username = user.substr(0, colon);
    if (colon != std::string::npos) out.password = user.substr(colon + 1);
  }
  std::size_t colon = rest.rfind(':');
  // An IPv6 address contains colons itself, so the last colon found above may lie inside the
  // brackets. The port colon counts only directly after ']': in "[::1]:1883" that is position 5,
  // and "[::1]" alone keeps the default port.
  if (!rest.empty() && rest[0] == '[') {  // [::1]:1883
    std::size_t close = rest.find(']');
    if (close == std::string::npos) throw ConfigError("broker URL: unclosed [ in " + shown);
    out.host = rest.substr(1, close - 1);
    colon = rest.size() > close + 1 && rest[close + 1] == ':' ? close + 1 : std::string::npos;
  } else {
    out.host = rest.substr(0, colon);
  }
  if (colon != std::string::npos) {
    std::string digits = rest.substr(colon + 1);
    char* end = nullptr;
    long port = std::strtol(digits.c_str(), &end, 10);
    // A number too large for long makes strtol return its largest value, which the upper limit
    // also refuses. The check on *end catches trailing text such as "1883x".
    if (digits.empty() || *end != '\0' || port < 1 || port > 65535) {
      throw ConfigError("broker URL: bad port in " + shown);
    }
    out.port = static_cast<int>(port);
  }
  if (out.host.empty()) throw ConfigError("broker URL: no host in " + shown);
  return out;
}

// Keys left out keep the defaults of BridgeConfig. Required entries such as the name are not
// checked here, since the command line may still provide them.
BridgeConfig ParseBridgeConfig(const std::string& text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw ConfigError(std::string("not JSON: ") + error.what());
  }
  CheckKeys(
      document, "configuration",
      {"port", "name", "prefix", "watch", "writable", "record", "alarmsPeriodMs", "statsPeriodMs",
       "linkDownMs", "queueSize", "discovery", "discoveryPrefix", "settings", "broker"});
  BridgeConfig config;
  for (const auto& [key, value] : document.items()) {
    if (key == "port") config.port = Text(value, key);
    if (key == "name") config.name = Text(value, key);
    if (key == "prefix") config.prefix = Text(value, key);
    if (key == "watch") {
      if (!value.is_array()) throw ConfigError("watch: must be a list");
      for (const Json& item : value) {
        WatchedVariable watched;
        if (item.is_object()) {
          CheckKeys(item, "watch item", {"id", "name", "labels"});
          if (!item.contains("id")) throw ConfigError("watch item: needs an id");
          watched.id = IdOf(item["id"], "watch.id");
          if (item.contains("name")) watched.name = Text(item["name"], "watch.name");
          if (item.contains("labels")) {
            const auto& labels = item["labels"];
            if (!labels.is_object()) {
              throw ConfigError("watch.labels: must be an object {\"0\": \"off\", ...}");
            }
            for (const auto& [number, label] : labels.items()) {
              long long code = 0;
              // Object keys in JSON are texts, so the Enum code has to be converted: {"1": "auto"}
              // becomes labels[1] = "auto".
              if (!qmxcli::ParseWholeInteger(number, &code) || code < 0 || code > 0xFFFF) {
                throw ConfigError("watch.labels: \"" + qmxcli::Echo(number) +
                                  "\" is not an Enum value (0..65535)");
              }
              watched.labels[code] = Text(label, "watch.labels");
            }
          }
        } else {
          watched.id = IdOf(item, "watch");
        }
        config.watch.push_back(watched);
      }
    }
    if (key == "writable") {
      if (!value.is_array()) throw ConfigError("writable: must be a list of ids");
      for (const Json& item : value) config.writable.push_back(IdOf(item, "writable"));
    }
    if (key == "record") {
      if (value.is_string()) {
        config.record = ParseRecordSpec(value.get<std::string>());
      } else {
        CheckKeys(value, "record", {"counter", "channels"});
        RecordSpec spec;
        if (!value.contains("counter") || !value.contains("channels")) {
          throw ConfigError("record: needs counter and channels");
        }
        spec.counter = IdOf(value["counter"], "record.counter");
        if (!value["channels"].is_array()) throw ConfigError("record.channels: must be a list");
        for (const Json& channel : value["channels"]) {
          spec.channels.push_back(IdOf(channel, "record.channels"));
        }
        // The same limit of eight as in ParseRecordSpec, plus a test for an empty list, which the
        // JSON form can express.
        if (spec.channels.empty() || spec.channels.size() > 8) {
          throw ConfigError("record.channels: 1 to 8 channels");
        }
        config.record = spec;
      }
    }
    if (key == "alarmsPeriodMs") config.alarmsPeriodMs = Whole(value, key, 0, 86400000);
    if (key == "statsPeriodMs") config.statsPeriodMs = Whole(value, key, 100, 86400000);
    if (key == "linkDownMs") config.linkDownMs = Whole(value, key, 0, 600000);
    if (key == "queueSize")
      config.queueSize = static_cast<std::size_t>(Whole(value, key, 1, 10000000));
    if (key == "discovery") config.discovery = Flag(value, key);
    if (key == "discoveryPrefix") config.discoveryPrefix = Text(value, key);
    if (key == "settings") {
      if (!value.is_object()) throw ConfigError("settings: must be an object of NAME: VALUE");
      for (const auto& [name, setting] : value.items()) {
        // Settings are kept as text. A string is taken as it is, because dump() would add quotes;
        // other values use their JSON spelling, so 100 becomes "100" and true becomes "true".
        config.settings[name] = setting.is_string() ? setting.get<std::string>() : setting.dump();
      }
    }
    if (key == "broker") ReadBroker(value, &config.broker);
  }
  return config;
}

BridgeConfig LoadBridgeConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return ParseBridgeConfig(text.str());
  } catch (const ConfigError& error) {
    throw ConfigError(path + ": " + error.what());
  }
}

// Returns nothing: coming back without an exception is the approval. The discovery prefix is
// tested only when discovery is on, and equal reconnect limits are accepted.
void ValidateBridgeConfig(const BridgeConfig& config) {
  if (config.name.empty())
    throw ConfigError("the bridge needs a --name (or \"name\" in the configuration)");
  if (!IsTopicLevel(config.name)) {
    throw ConfigError("name: no '/', '+' or '#' in a topic level: " + config.name);
  }
  for (const std::string& level : qmxcli::Split(config.prefix, '/')) {
    if (!IsTopicLevel(level))
      throw ConfigError("prefix: not a topic such as qmx or site/a: " + config.prefix);
  }
  if (config.discovery && !IsTopicLevel(config.discoveryPrefix)) {
    throw ConfigError("discoveryPrefix: one topic level, such as homeassistant");
  }
  for (const WatchedVariable& item : config.watch) {
    if (!item.name.empty() && !IsTopicLevel(item.name)) {
      throw ConfigError("watch name: no '/', '+' or '#': " + item.name);
    }
  }
  if (config.broker.reconnectMaxSeconds < config.broker.reconnectMinSeconds) {
    throw ConfigError("broker.reconnectMaxSeconds: must not be below reconnectMinSeconds");
  }
  // Called only for the exception it throws on a bad URL; the result is dropped.
  ParseBrokerUrl(config.broker.url);
}

}  // namespace qmxbridge
