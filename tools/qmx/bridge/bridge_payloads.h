// What the bridge publishes and what it accepts, as pure functions: topic
// names and JSON payloads, with no broker and no controller in sight.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qmxbridge {

using Json = nlohmann::ordered_json;

// <prefix>/<name>/...
class Topics {
 public:
  Topics(std::string prefix, std::string name) : base_(std::move(prefix) + "/" + std::move(name)) {}
  const std::string& base() const { return base_; }
  std::string status() const { return base_ + "/status"; }
  std::string identity() const { return base_ + "/identity"; }
  std::string stats() const { return base_ + "/stats"; }
  std::string alarms() const { return base_ + "/alarms"; }
  std::string record() const { return base_ + "/record"; }
  std::string command() const { return base_ + "/command"; }
  std::string commandResult() const { return base_ + "/command/result"; }
  std::string value(std::uint16_t id) const;
  std::string setFilter() const { return base_ + "/set/+"; }
  std::string set(std::uint16_t id) const;
  // The <id> level of <base>/set/<id>; "" for any other topic.
  std::string setLevel(const std::string& topic) const;
  std::string setResult(const std::string& level) const {
    return base_ + "/set/" + level + "/result";
  }

 private:
  std::string base_;
};

// "2026-12-24T08:21:11.123Z"
std::string UtcStamp(std::chrono::system_clock::time_point when);

// The value payload; the value in the one typed form (qmxcli::TypedValue).
Json ValuePayload(std::uint16_t id, int type, const std::string& text, const std::string& name,
                  const std::string& stamp);

// The pending-alarm text of the library ("17;Ack'ed;W0;;occurred;acknowledged;cleared|...").
Json AlarmsPayload(const std::string& listText, const std::string& stamp);
// The identification text of the library ("id;value|...", hex ids) as
// {"objects": [{id, name, value}], "ts"}.
Json IdentityPayload(const std::string& identText, const std::string& stamp);
// The library's link statistics text ("exchanges=3;timeouts=1;...") as numbers.
Json LinkStatisticsJson(const std::string& text);

// A write request's payload: a bare JSON value (300, 2.5, true, "text"), or
// {"value": ..., "type": "UInt16"}. The value becomes the text the library's
// write takes; the type is "" when the payload names none.
struct SetRequest {
  std::string valueText;
  std::string type;
};
// Throws std::invalid_argument with a message for people.
SetRequest ParseSetPayload(const std::string& payload);

// Home Assistant discovery: the config topic and its document for one value.
struct DiscoveryEntry {
  std::string component;  // "sensor", "switch", ...
  std::string topic;
  Json config;
};
struct DiscoveryVariable {
  std::uint16_t id = 0;
  int type = 0;  // 0 while not known: a sensor until it is
  std::string label;
  bool writable = false;
  std::map<long long, std::string> labels;  // an Enum's value names
};
// One component a variable: Bool binary_sensor or switch, numbers sensor or
// number, an Enum with names select (else a number), String sensor or text.
std::string DiscoveryComponent(int type, bool writable, bool labelled);
// identity: the identity payload ({"objects": [...]}).
DiscoveryEntry DiscoveryFor(const std::string& discoveryPrefix, const Topics& topics,
                            const std::string& bridgeName, const DiscoveryVariable& variable,
                            const Json& identity);

// A queue of messages waiting for the broker, bounded in messages and in
// bytes: when full, the oldest message goes and the drop counter rises.
struct OutMessage {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = false;
};
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::size_t maxBytes = 32u << 20)
      : capacity_(capacity ? capacity : 1), maxBytes_(maxBytes) {}
  void Push(OutMessage message);
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }
  const OutMessage& front() const { return items_.front(); }
  void Pop();

 private:
  std::size_t capacity_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::deque<OutMessage> items_;
  std::uint64_t dropped_ = 0;
};

}  // namespace qmxbridge
