/*
 * Builds the topics and JSON bodies the bridge exchanges with the broker, and holds the queue for
 * outgoing messages. Text read from the controller becomes a payload with a time stamp, while
 * ParseSetPayload goes the other way and reduces a received message to a value text and an
 * optional type. DiscoveryFor describes both directions to Home Assistant, so its templates depend
 * on the "value" key written by ValuePayload and on the forms ParseSetPayload accepts; change them
 * together. Apart from the queue, which tracks its own size, the functions work only from their
 * arguments or the fixed topic base.
 */
#include "bridge/bridge_payloads.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "app/device_reads.h"
#include "os/os.h"
#include "qmxlib.h"
#include "values/safe_json.h"
#include "wire/port_setup.h"

namespace qmxbridge {

std::string Topics::value(std::uint16_t id) const {
  return base_ + "/value/" + qmxcli::Hex4(id);
}

std::string Topics::set(std::uint16_t id) const {
  return base_ + "/set/" + qmxcli::Hex4(id);
}

// Returns the last level of a set/ topic, or an empty text if the topic is something else. With
// the base qmx/pump-7, "qmx/pump-7/set/flow" gives "flow", while "qmx/pump-7/set/" and
// "qmx/pump-7/set/a/b" give an empty text.
std::string Topics::setLevel(const std::string& topic) const {
  const std::string head = base_ + "/set/";
  if (topic.size() <= head.size() || topic.compare(0, head.size(), head) != 0) return "";
  std::string level = topic.substr(head.size());
  if (level.find('/') != std::string::npos) return "";
  return level;
}

std::string UtcStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Whole seconds feed the calendar fields and the remainder the fraction: 1500 ms after the epoch
  // gives 1970-01-01T00:00:01.500Z.
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::tm utc = qmxcli::os::UtcParts(seconds);
  // A usual stamp has 24 characters. Seven ints at their widest, 11 characters each, plus 7
  // separators and the final null need 85, so the text is not cut even then.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

Json ValuePayload(std::uint16_t id, int type, const std::string& text, const std::string& name,
                  const std::string& stamp) {
  Json payload = {{"id", qmxcli::Hex4(id)}};
  if (!name.empty()) payload["name"] = name;
  payload["type"] = qmxcli::ValueTypeName(type);
  payload["value"] = qmxcli::TypedValue(type, text);
  payload["ts"] = stamp;
  return payload;
}

Json AlarmsPayload(const std::string& listText, const std::string& stamp) {
  // The controller's text is converted first because JSON strings must be UTF-8; the library
  // throws when it serialises other bytes.
  Json alarms = qmxcli::ParseAlarmList(qmxcli::Latin1ToUtf8(listText));
  return {{"count", alarms.size()}, {"alarms", alarms}, {"ts", stamp}};
}

// The "name" and "value" keys written here are the ones IdentityValue searches when DiscoveryFor
// fills in the device, so renaming them would empty those fields.
Json IdentityPayload(const std::string& identText, const std::string& stamp) {
  Json objects = Json::array();
  for (const auto& object : qmxcli::ParseIdentification(qmxcli::Latin1ToUtf8(identText))) {
    char id[8];
    std::snprintf(id, sizeof id, "0x%02X", object.id);
    objects.push_back(
        {{"id", id}, {"name", qmxcli::IdentObjectName(object.id)}, {"value", object.value}});
  }
  return {{"objects", objects}, {"ts", stamp}};
}

Json LinkStatisticsJson(const std::string& text) {
  // Starting from an explicit object makes a text without values come out as {} and not as null.
  Json stats = Json::object();
  for (const auto& [key, value] : qmxcli::ParseLinkStatistics(text).values) stats[key] = value;
  return stats;
}

// Accepts a bare value or an object: 12.5 gives the text "12.5" with no type set, and {"value": 3,
// "type": 5} gives "3" with type "5". Anything else throws std::invalid_argument with a message
// that tells the sender what was wrong.
SetRequest ParseSetPayload(const std::string& payload) {
  auto parsed = qmxcli::ParseOutsideJson<nlohmann::json>(payload);
  if (parsed.refusal == qmxcli::OutsideRefusal::NotJson) {
    throw std::invalid_argument(
        "the payload is not JSON (a number, true/false, a \"text\", or {\"value\": ..., "
        "\"type\": ...}): " +
        qmxcli::Echo(payload));
  }
  if (!parsed.ok()) throw std::invalid_argument(parsed.reason);
  const nlohmann::json& document = parsed.value;
  SetRequest request;
  // A bare value is the document itself; for an object this copy is replaced by its "value" entry.
  // What remains is checked by the same chain below, which refuses null, lists and nested objects.
  nlohmann::json value = document;
  if (document.is_object()) {
    for (const auto& [key, item] : document.items()) {
      if (key != "value" && key != "type") {
        throw std::invalid_argument("unknown key \"" + qmxcli::Echo(key) +
                                    "\" (value and type are known)");
      }
    }
    if (!document.contains("value")) throw std::invalid_argument("the object has no \"value\"");
    value = document.at("value");
    if (document.contains("type")) {
      const auto& type = document.at("type");
      if (type.is_string()) {
        request.type = type.get<std::string>();
      } else if (type.is_number_integer()) {
        request.type = std::to_string(type.get<long long>());
      } else {
        throw std::invalid_argument("\"type\" is a name (UInt16) or a code (5)");
      }
    }
  }
  if (value.is_string()) {
    request.valueText = value.get<std::string>();
  } else if (value.is_boolean()) {
    request.valueText = value.get<bool>() ? "true" : "false";
  } else if (value.is_number_integer()) {
    request.valueText = value.dump();
  } else if (value.is_number_float()) {
    // Shortest text that reads back as the same double.
    request.valueText = value.dump();
  } else {
    throw std::invalid_argument("the value must be a number, true/false or a text");
  }
  return request;
}

namespace {

// The value of the identification object named name, or null.
Json IdentityValue(const Json& identity, const char* name) {
  // An identity without "objects", such as the empty one a Bridge starts with, runs the loop zero
  // times and yields null. Indexing a const object requires the key to exist, which holds because
  // IdentityPayload writes "value" beside each name.
  for (const Json& object : identity.value("objects", Json::array())) {
    if (object.value("name", "") == name) return object["value"];
  }
  return nullptr;
}

// lowest() matters for the floating types, where min() is the smallest positive number and would
// shut out zero and negative values.
template <class T>
void SetRangeOf(Json& config) {
  config["min"] = std::numeric_limits<T>::lowest();
  config["max"] = std::numeric_limits<T>::max();
}

// The range of a numeric type, as the fixed-width C type its name says.
void SetTypeRange(Json& config, int type) {
  switch (type) {
    case QMX_TYPE_INT8:
      return SetRangeOf<std::int8_t>(config);
    case QMX_TYPE_UINT8:
      return SetRangeOf<std::uint8_t>(config);
    case QMX_TYPE_INT16:
      return SetRangeOf<std::int16_t>(config);
    case QMX_TYPE_UINT16:
    case QMX_TYPE_ENUM:
      return SetRangeOf<std::uint16_t>(config);
    case QMX_TYPE_INT32:
      return SetRangeOf<std::int32_t>(config);
    case QMX_TYPE_UINT32:
      return SetRangeOf<std::uint32_t>(config);
    case QMX_TYPE_FLOAT32:
      return SetRangeOf<float>(config);
    default:
      return SetRangeOf<double>(config);
  }
}

bool IsNumberType(int type) {
  // The comparison relies on the type codes from INT8 to FLOAT64 forming one run of numeric types.
  // Enum lies outside that test and is added by hand.
  return (type >= QMX_TYPE_INT8 && type <= QMX_TYPE_FLOAT64) || type == QMX_TYPE_ENUM;
}

}  // namespace

// An Enum without labels falls through to the number rule, so it can still be written as a plain
// code. An unknown type becomes a sensor even when it is writable, as there is no known form to
// send.
std::string DiscoveryComponent(int type, bool writable, bool labelled) {
  if (type == QMX_TYPE_BOOL) return writable ? "switch" : "binary_sensor";
  if (type == QMX_TYPE_ENUM && labelled) return writable ? "select" : "sensor";
  if (IsNumberType(type)) return writable ? "number" : "sensor";
  if (type == QMX_TYPE_STRING) return writable ? "text" : "sensor";
  return "sensor";
}

// The component is part of the config topic, so a variable whose type, write permission or labels
// change may move to a different topic. The object id joins the bridge name and the variable id,
// which keeps equal ids on two differently named bridges apart.
DiscoveryEntry DiscoveryFor(const std::string& discoveryPrefix, const Topics& topics,
                            const std::string& bridgeName, const DiscoveryVariable& variable,
                            const Json& identity) {
  const std::string hex = qmxcli::Hex4(variable.id);
  const std::string object = "qmx_" + bridgeName + "_" + hex;
  const int type = variable.type;
  const bool labelled = type == QMX_TYPE_ENUM && !variable.labels.empty();
  DiscoveryEntry entry;
  entry.component = DiscoveryComponent(type, variable.writable, labelled);
  entry.topic = discoveryPrefix + "/" + entry.component + "/" + object + "/config";
  // All variables of one bridge carry the same identifier, which makes Home Assistant group them
  // under a single device.
  Json device = {{"identifiers", Json::array({"qmx_" + bridgeName})}, {"name", bridgeName}};
  const Json vendor = IdentityValue(identity, "VendorName");
  const Json model = IdentityValue(identity, "ProductCode");
  const Json revision = IdentityValue(identity, "Revision");
  if (!vendor.is_null()) device["manufacturer"] = vendor;
  if (!model.is_null()) device["model"] = model;
  if (!revision.is_null()) device["sw_version"] = revision;
  Json& config = entry.config;
  config = {{"name", variable.label.empty() ? hex : variable.label},
            {"unique_id", object},
            {"default_entity_id", entry.component + "." + object},
            {"state_topic", topics.value(variable.id)},
            // The status is online, link-down or offline: only online is
            // available (Home Assistant ignores words it was not given).
            {"availability",
             Json::array({{{"topic", topics.status()},
                           {"value_template", "{{ 'online' if value == 'online' else 'offline' }}"},
                           {"payload_available", "online"},
                           {"payload_not_available", "offline"}}})},
            {"device", device}};
  const std::string component = entry.component;
  if (component != "sensor" && component != "binary_sensor") {
    config["command_topic"] = topics.set(variable.id);
  }
  if (component == "binary_sensor" || component == "switch") {
    config["value_template"] = "{{ 'ON' if value_json.value else 'OFF' }}";
    if (component == "switch") {
      // The set/ topic takes JSON true/false.
      config["payload_on"] = "true";
      config["payload_off"] = "false";
      // Home Assistant would compare the state with payload_on and payload_off if these were
      // absent. The template above yields ON and OFF, not true and false, so the two pairs must be
      // given separately.
      config["state_on"] = "ON";
      config["state_off"] = "OFF";
    }
  } else if (labelled) {
    Json options = Json::array();
    Json names = Json::object();
    Json codes = Json::object();
    // Labels {0: off, 1: auto} give the options [off, auto], the names {"0": "off", "1": "auto"}
    // for display and the codes {"off": 0, "auto": 1} for writing.
    for (const auto& [code, label] : variable.labels) {
      options.push_back(label);
      names[std::to_string(code)] = label;
      codes[label] = code;
    }
    // The keys of names are texts, so the number in the payload is piped through string before the
    // lookup. A code without a label is shown as its number.
    config["value_template"] =
        "{{ " + names.dump() + ".get(value_json.value | string, value_json.value | string) }}";
    if (component == "select") {
      config["options"] = options;
      // Choosing auto in the example sends 1, a JSON number that ParseSetPayload accepts.
      config["command_template"] = "{{ " + codes.dump() + "[value] }}";
    }
  } else if (IsNumberType(type)) {
    config["value_template"] = "{{ value_json.value }}";
    if (component == "number") {
      SetTypeRange(config, type);
      config["mode"] = "box";
      if (type != QMX_TYPE_FLOAT32 && type != QMX_TYPE_FLOAT64) {
        config["step"] = 1;
      } else {
        config["step"] = 0.001;
      }
    } else {
      config["state_class"] = "measurement";
    }
  } else {
    config["value_template"] = "{{ value_json.value }}";
    if (component == "text") {
      // The set/ topic takes a JSON text; the library's String holds 64 bytes at most.
      config["command_template"] = "{{ value | to_json }}";
      config["max"] = 64;
    }
  }
  return entry;
}

// Drops the oldest messages until the new one fits both limits: with a capacity of 3 and 3
// waiting, one goes and is counted in dropped_. The loop also ends on an empty queue, so a message
// larger than maxBytes_ is still stored, alone. The size is taken before the move, which leaves
// the strings unspecified.
void BoundedQueue::Push(OutMessage message) {
  const std::size_t size = message.topic.size() + message.payload.size();
  while (!items_.empty() && (items_.size() >= capacity_ || bytes_ + size > maxBytes_)) {
    bytes_ -= items_.front().topic.size() + items_.front().payload.size();
    items_.pop_front();
    ++dropped_;
  }
  bytes_ += size;
  items_.push_back(std::move(message));
}

// The queue must not be empty, as front() on an empty container is undefined. The bytes are
// subtracted while the message still exists, and dropped_ stays as it is because this removal is
// not a loss.
void BoundedQueue::Pop() {
  bytes_ -= items_.front().topic.size() + items_.front().payload.size();
  items_.pop_front();
}

}  // namespace qmxbridge
