#include "bridge_payloads.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "../commands.h"
#include "../port_setup.h"
#include "../safe_json.h"

namespace qmxbridge {

namespace {

constexpr int kBool = 1;
constexpr int kFloat32 = 8;
constexpr int kFloat64 = 9;
constexpr int kEnum = 10;

}  // namespace

std::string Topics::value(std::uint16_t id) const {
  return base_ + "/value/" + qmxcli::Hex4(id);
}

std::string Topics::setLevel(const std::string& topic) const {
  const std::string head = base_ + "/set/";
  if (topic.size() <= head.size() || topic.compare(0, head.size(), head) != 0) return "";
  std::string level = topic.substr(head.size());
  if (level.find('/') != std::string::npos) return "";
  return level;
}

std::string UtcStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

Json ValueOfText(int type, const std::string& text) {
  if (type == kBool) return text == "true" || text == "1";
  const bool integer = (type >= 2 && type <= 7) || type == kEnum;
  if (integer) {
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0) return number;
    return qmxcli::Latin1ToUtf8(text);
  }
  if (type == kFloat32 || type == kFloat64) {
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') return qmxcli::Latin1ToUtf8(text);
    if (!std::isfinite(number)) return nullptr;
    return number;
  }
  // String, Binary (hex digits), anything else: the controller's bytes.
  return qmxcli::Latin1ToUtf8(text);
}

Json ValuePayload(std::uint16_t id, int type, const std::string& text, const std::string& name,
                  const std::string& stamp) {
  Json payload = {{"id", qmxcli::Hex4(id)}};
  if (!name.empty()) payload["name"] = name;
  payload["type"] = qmxcli::TypeName(type);
  payload["value"] = ValueOfText(type, text);
  payload["ts"] = stamp;
  return payload;
}

Json AlarmsPayload(const std::string& listText, const std::string& stamp) {
  Json alarms = Json::array();
  auto time = [](const Json& text) -> Json {
    const std::string value = text.get<std::string>();
    if (value.empty()) return nullptr;
    return value;
  };
  for (const auto& alarm : qmxcli::ParseAlarmList(qmxcli::Latin1ToUtf8(listText))) {
    alarms.push_back({{"number", alarm["number"]},
                      {"class", alarm["class"]},
                      {"state", alarm["state"]},
                      {"occurred", time(alarm["time1"])},
                      {"acknowledged", time(alarm["time2"])},
                      {"cleared", time(alarm["time3"])}});
  }
  return {{"count", alarms.size()}, {"alarms", alarms}, {"ts", stamp}};
}

Json IdentityPayload(const std::string& identText) {
  Json objects = Json::object();
  for (const auto& object : qmxcli::ParseIdentification(qmxcli::Latin1ToUtf8(identText))) {
    std::string key = qmxcli::IdentObjectName(object.id);
    if (key == "private" || key == "reserved") {
      char id[8];
      std::snprintf(id, sizeof id, "0x%02X", object.id);
      key = id;
    }
    objects[key] = object.value;
  }
  return objects;
}

Json LinkStatisticsJson(const std::string& text) {
  Json stats = Json::object();
  for (const auto& [key, value] : qmxcli::ParseLinkStatistics(text).values) stats[key] = value;
  return stats;
}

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

DiscoveryEntry DiscoveryFor(const std::string& discoveryPrefix, const Topics& topics,
                            const std::string& bridgeName, std::uint16_t id, int type,
                            const std::string& label, const Json& identity) {
  const std::string hex = qmxcli::Hex4(id);
  const std::string object = bridgeName + "_" + hex;
  const bool binary = type == kBool;
  DiscoveryEntry entry;
  entry.topic =
      discoveryPrefix + "/" + (binary ? "binary_sensor" : "sensor") + "/qmx_" + object + "/config";
  Json device = {{"identifiers", Json::array({"qmx_" + bridgeName})}, {"name", bridgeName}};
  if (identity.contains("VendorName")) device["manufacturer"] = identity["VendorName"];
  if (identity.contains("ProductCode")) device["model"] = identity["ProductCode"];
  if (identity.contains("Revision")) device["sw_version"] = identity["Revision"];
  entry.config = {{"name", label.empty() ? hex : label},   {"unique_id", "qmx_" + object},
                  {"object_id", "qmx_" + object},          {"state_topic", topics.value(id)},
                  {"availability_topic", topics.status()}, {"payload_available", "online"},
                  {"payload_not_available", "offline"},    {"device", device}};
  if (binary) {
    entry.config["value_template"] = "{{ 'ON' if value_json.value else 'OFF' }}";
  } else {
    entry.config["value_template"] = "{{ value_json.value }}";
    if (type >= 2 && type <= 9) entry.config["state_class"] = "measurement";
  }
  return entry;
}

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

void BoundedQueue::Pop() {
  bytes_ -= items_.front().topic.size() + items_.front().payload.size();
  items_.pop_front();
}

}  // namespace qmxbridge
