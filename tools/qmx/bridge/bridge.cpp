#include "bridge/bridge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/device_reads.h"
#include "live/frame_feed.h"
#include "live/news.h"
#include "live/watcher.h"
#include "qmxlib.h"
#include "values/safe_json.h"
#include "values/value_check.h"
#include "wire/frame_decode.h"
#include "wire/port_setup.h"

namespace qmxbridge {

namespace {

using qmxcli::Failure;
using qmxcli::Hex4;

// QoS 1 messages the client may hold unacknowledged before the bridge's
// queue keeps the rest (so the bound of that queue is the one that counts).
constexpr int kInFlightWindow = 200;
// The loop sleeps until there is news (a value, the link, the job, a
// data-set record, a message from the broker) or one of its own deadlines;
// at the longest this long.
constexpr int kLongestSleepMs = 5000;
// While messages wait for the broker's acknowledgements, the queue is looked at this often.
constexpr int kQueueLookMs = 20;
constexpr int kNewsMask = QMX_CHANGE_VALUE | QMX_CHANGE_LINK | QMX_CHANGE_JOB | QMX_CHANGE_DATA_SET;
// The link to wake when Ctrl-C or SIGTERM arrives (one bridge runs per
// process). The lock keeps a wake from running into the link's destruction.
std::mutex g_wakeOnInterruptLock;
qmxbridge::MqttLink* g_wakeOnInterrupt = nullptr;
// How long a write waits while the worker is inside a poll (the library
// refuses single writes then).
constexpr int kWriteRetryMs = 3000;
constexpr int kValuePeriodMs = 500;  // host-side value reads while recording
constexpr int kProbePeriodMs = 2000;
constexpr std::size_t kAlarmCapacity = 256 * 1024;
using qmxcli::kIdentCapacity;
using qmxcli::kValueCapacity;
// A command is a few words; a write's payload a value.
constexpr std::size_t kCommandLimit = 1024;

std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A Float32 as the shortest decimal that reads back as the same float:
// 56.2667, not 56.266700744628906.
Json ShortestFloat(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return value;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

Bridge::Bridge(BridgeConfig config, const qmxcli::Output& out)
    : config_(std::move(config)),
      out_(out),
      topics_(config_.prefix, config_.name),
      queue_(config_.queueSize) {
  for (const WatchedVariable& variable : config_.watch) {
    if (watched_.count(variable.id)) continue;
    watched_[variable.id].variable = variable;
    watchOrder_.push_back(variable.id);
  }
}

Bridge::~Bridge() = default;

std::string Bridge::Stamp() const {
  return UtcStamp(std::chrono::system_clock::now());
}

void Bridge::Retain(const std::string& topic, const std::string& payload) {
  auto found = retained_.find(topic);
  if (found == retained_.end()) {
    retainedOrder_.push_back(topic);
  } else if (found->second == payload) {
    return;
  }
  retained_[topic] = payload;
  if (mqtt_ && subscribed_ && mqtt_->Publish(topic, payload, 1, true)) ++published_;
}

void Bridge::Send(const std::string& topic, const std::string& payload) {
  queue_.Push({topic, payload, 1, false});
  FlushQueue();
}

void Bridge::FlushQueue() {
  while (subscribed_ && !queue_.empty() && mqtt_->connected() &&
         mqtt_->unacknowledged() < kInFlightWindow) {
    const OutMessage& message = queue_.front();
    if (!mqtt_->Publish(message.topic, message.payload, message.qos, message.retain)) return;
    ++published_;
    queue_.Pop();
  }
}

void Bridge::StartBroker() {
  const BrokerUrl url = ParseBrokerUrl(config_.broker.url);
  MqttOptions options;
  options.host = url.host;
  options.port = url.port;
  options.protocol = config_.broker.protocol;
  options.clientId =
      config_.broker.clientId.empty() ? "qmx-bridge-" + config_.name : config_.broker.clientId;
  options.username = !config_.broker.username.empty() ? config_.broker.username : url.username;
  options.password = !config_.broker.password.empty() ? config_.broker.password : url.password;
  options.tls = url.tls || !config_.broker.caFile.empty();
  options.caFile = config_.broker.caFile;
  options.certFile = config_.broker.certFile;
  options.keyFile = config_.broker.keyFile;
  options.tlsInsecure = config_.broker.tlsInsecure;
  options.keepaliveSeconds = config_.broker.keepaliveSeconds;
  options.reconnectMinSeconds = config_.broker.reconnectMinSeconds;
  options.reconnectMaxSeconds = config_.broker.reconnectMaxSeconds;
  options.willTopic = topics_.status();
  options.willPayload = "offline";
  mqtt_ = std::make_unique<MqttLink>(options);
  std::string error;
  if (!mqtt_->Start(&error))
    throw Failure("bridge: broker " + ShownBrokerUrl(config_.broker.url) + ": " + error);
}

void Bridge::ReadIdentity() {
  if (identityRead_ && failOnIdentityReread_) {
    throw std::runtime_error("a fault asked for by QMX_BRIDGE_TEST_FAULT");
  }
  std::vector<char> text(kIdentCapacity, '\0');
  if (QMX_ReadDeviceId(text.data()) != 1) {
    qmxcli::TakeStatus();
    return;
  }
  identity_ = IdentityPayload(text.data(), Stamp());
  identityRead_ = true;
  Retain(topics_.identity(), qmxcli::SafeDump(identity_));
  // At the start the types are read first; the configs follow them.
  if (config_.discovery && pollingStarted_) PublishDiscovery();
}

void Bridge::PublishDiscovery() {
  for (std::uint16_t id : watchOrder_) {
    const Watched& watched = watched_[id];
    DiscoveryVariable variable;
    variable.id = id;
    variable.type = watched.type;
    variable.label = watched.variable.name;
    variable.writable = Writable(id);
    variable.labels = watched.variable.labels;
    DiscoveryEntry entry =
        DiscoveryFor(config_.discoveryPrefix, topics_, config_.name, variable, identity_);
    // A component that changed (the type became known) leaves its old config
    // behind retained: empty it, so that one unique_id has one config.
    auto old = discoveryTopics_.find(id);
    if (old != discoveryTopics_.end() && old->second != entry.topic) Retain(old->second, "");
    discoveryTopics_[id] = entry.topic;
    Retain(entry.topic, qmxcli::SafeDump(entry.config));
  }
}

void Bridge::StartPolling() {
  if (config_.record) {
    // Acquisition takes the worker; the watched values are read from here.
    // Its probe decides the mode once, so it waits for a controller that answers.
    if (!identityRead_) return;
    // A refusal shows as records that do not come.
    qmxcli::StartDataSet(config_.record->channels, config_.record->counter);
    pollingStarted_ = true;
    return;
  }
  // The supervision list sizes its requests from the types the table holds.
  if (!qmxcli::SetSupervisionList(watchOrder_)) {
    qmxcli::TakeStatus();
    return;  // tried again later: polling does nothing until the probe is answered
  }
  if (!qmxcli::StartSupervision()) {
    throw Failure("bridge: supervision cannot start while another job runs");
  }
  pollingStarted_ = true;
}

void Bridge::PublishValue(Watched& watched) {
  watched.published = true;
  Retain(topics_.value(watched.variable.id),
         qmxcli::SafeDump(ValuePayload(watched.variable.id, watched.type, watched.text,
                                       watched.variable.name, Stamp())));
}

void Bridge::PollValues(bool readFromDevice, bool all) {
  for (std::uint16_t id : watchOrder_) {
    Watched& watched = watched_[id];
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    int ok = readFromDevice ? QMX_ReadValue(id, &type, text) : QMX_GetVarValue(id, &type, text);
    if (ok != 1 || type == 0) {
      if (readFromDevice) qmxcli::TakeStatus();
      continue;
    }
    const bool changed = type != watched.type || watched.text != text;
    const bool typeChanged = type != watched.type;
    watched.type = type;
    watched.text = text;
    if (changed || !watched.published || all) PublishValue(watched);
    if (typeChanged) discoveryStale_ = true;
  }
  // A type learned now may want another component.
  if (discoveryStale_ && config_.discovery && identityRead_) {
    discoveryStale_ = false;
    PublishDiscovery();
  }
}

void Bridge::CheckLink() {
  const std::uint16_t link = qmxcli::ReadLinkState().link;
  // 2: the library does not supervise the link ("Poll Period" 0); take it as up.
  const bool up = link != 0 && pollingStarted_;
  const auto now = Clock::now();
  std::string wanted = status_;
  if (up) {
    linkLost_ = false;
    wanted = "online";
  } else {
    if (!linkLost_) {
      linkLost_ = true;
      linkLostSince_ = now;
    }
    // One lost poll is not yet a pulled cable; the first status says it at once.
    if (status_.empty() || now - linkLostSince_ >= std::chrono::milliseconds(config_.linkDownMs)) {
      wanted = "link-down";
    }
  }
  if (wanted == status_) return;
  const bool recovered = status_ == "link-down";
  status_ = wanted;
  out_.Note("qmx bridge: " + config_.name + " " + wanted);
  Retain(topics_.status(), wanted);
  if (wanted == "online") {
    // The controller that came back may be another one.
    if (recovered || !identityRead_) ReadIdentity();
    nextAlarms_ = now;
  }
}

void Bridge::PollAlarms() {
  // A read on a lost line would only wait out its retries.
  if (config_.alarmsPeriodMs <= 0 || status_ != "online" || linkLost_) return;
  const auto now = Clock::now();
  if (now < nextAlarms_) return;
  nextAlarms_ = now + std::chrono::milliseconds(config_.alarmsPeriodMs);
  std::string text(kAlarmCapacity, '\0');
  if (QMX_ReadPendingAlarmList(text.data()) != 1) {
    qmxcli::TakeStatus();
    return;
  }
  text.resize(std::strlen(text.c_str()));
  if (alarmsPublished_ && text == alarmText_) return;
  alarmText_ = text;
  alarmsPublished_ = true;
  Retain(topics_.alarms(), qmxcli::SafeDump(AlarmsPayload(text, Stamp())));
}

void Bridge::PublishStats() {
  const auto now = Clock::now();
  if (now < nextStats_) return;
  nextStats_ = now + std::chrono::milliseconds(config_.statsPeriodMs);
  char text[2048] = {};
  QMX_GetLinkStatistics(text, sizeof text);
  Json payload = {{"link", LinkStatisticsJson(text)},
                  {"frames", FrameStats()},
                  {"bridge",
                   {{"status", status_},
                    {"published", published_},
                    {"records", records_},
                    {"writes", writes_},
                    {"queued", queue_.size()},
                    {"queueSize", queue_.capacity()},
                    {"dropped", queue_.dropped()}}},
                  {"ts", Stamp()}};
  Retain(topics_.stats(), qmxcli::SafeDump(payload));
}

Json Bridge::FrameStats() {
  std::uint64_t requests = 0, retries = 0, answers = 0, exceptions = 0, timeouts = 0, dropped = 0,
                echoes = 0;
  std::vector<std::int64_t> roundTrips;
  for (const QMX_FRAME& entry : qmxcli::TakeNewFrames()) {
    std::optional<qmxcli::FrameEvent> event = frameDecoder_.Feed(entry);
    if (!event) continue;
    switch (entry.kind) {
      case QMX_FRAME_REQUEST:
        ++requests;
        if (entry.attempt > 1) ++retries;
        break;
      case QMX_FRAME_ANSWER:
        ++(event->kind == qmxcli::FrameEvent::Kind::Exception ? exceptions : answers);
        if (event->rttUs >= 0) roundTrips.push_back(event->rttUs);
        break;
      case QMX_FRAME_TIMEOUT:
        ++timeouts;
        break;
      case QMX_FRAME_ECHO:
        ++echoes;
        break;
      default:
        ++dropped;
        break;
    }
  }
  const std::uint64_t lost = qmxcli::FramesLost();
  Json stats = {{"requests", requests}, {"retries", retries},
                {"answers", answers},   {"exceptions", exceptions},
                {"timeouts", timeouts}, {"dropped", dropped},
                {"echoes", echoes},     {"lost", lost - framesLostBefore_}};
  framesLostBefore_ = lost;
  if (!roundTrips.empty()) {
    std::sort(roundTrips.begin(), roundTrips.end());
    stats["rttMedianUs"] = roundTrips[roundTrips.size() / 2];
    stats["rttMaxUs"] = roundTrips.back();
  }
  return stats;
}

int Bridge::SleepMs(Clock::time_point now, Clock::time_point end,
                    Clock::time_point nextProbe) const {
  Clock::time_point wake = now + std::chrono::milliseconds(kLongestSleepMs);
  auto before = [&wake](Clock::time_point at) { wake = std::min(wake, at); };
  before(nextStats_);
  if (config_.alarmsPeriodMs > 0 && status_ == "online" && !linkLost_) before(nextAlarms_);
  if (!pollingStarted_) before(nextProbe);
  if (config_.record && status_ == "online") before(nextValueRead_);
  // A lost link is reported once it has stayed lost for linkDownMs.
  if (linkLost_ && status_ != "link-down") {
    before(linkLostSince_ + std::chrono::milliseconds(config_.linkDownMs));
  }
  if (end != Clock::time_point{}) before(end);
  if (!queue_.empty()) before(now + std::chrono::milliseconds(kQueueLookMs));
  if (wake <= now) return 0;
  // Rounded up: waking a little early would only mean a second wake.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
}

void Bridge::DrainRecords() {
  if (!config_.record) return;
  qmxcli::DrainDataSets([&](const float* values) {
    Json channels = Json::array();
    for (std::size_t i = 0; i < config_.record->channels.size(); ++i) {
      channels.push_back(
          {{"id", Hex4(config_.record->channels[i])}, {"value", ShortestFloat(values[i])}});
    }
    Json payload = {{"counter", Hex4(config_.record->counter)}, {"channels", channels}};
    std::uint16_t type = 0;
    char counter[kValueCapacity] = {};
    if (QMX_GetVarValue(config_.record->counter, &type, counter) == 1 && type != 0) {
      payload["counterValue"] = qmxcli::TypedValue(type, counter);
    }
    payload["ts"] = Stamp();
    ++records_;
    queue_.Push({topics_.record(), qmxcli::SafeDump(payload), 1, false});
  });
}

bool Bridge::Writable(std::uint16_t id) const {
  if (config_.writable.empty()) return watched_.count(id) != 0;
  return std::find(config_.writable.begin(), config_.writable.end(), id) != config_.writable.end();
}

void Bridge::HandleSet(const std::string& level, const std::string& payload) {
  Json result = {{"id", qmxcli::Echo(level)}};
  auto fail = [&](const std::string& error, const std::string& detail) {
    result["result"] = error;
    if (!detail.empty()) result["detail"] = detail;
    result["ts"] = Stamp();
    Send(topics_.setResult(level), qmxcli::SafeDump(result));
  };
  std::uint16_t id = 0;
  bool found = false;
  for (const auto& [candidate, watched] : watched_) {
    if (!watched.variable.name.empty() && watched.variable.name == level) {
      id = candidate;
      found = true;
    }
  }
  if (!found) {
    try {
      id = qmxcli::ParseId(level);
    } catch (const qmxcli::UsageError& error) {
      return fail("bad id", error.what());
    }
  }
  result["id"] = Hex4(id);
  if (!Writable(id)) {
    return fail("not writable", Hex4(id) +
                                    " is not writable through this bridge (--writable names the "
                                    "ids set/ may write; by default the watched ones)");
  }
  SetRequest request;
  try {
    request = ParseSetPayload(payload);
  } catch (const std::invalid_argument& error) {
    return fail("bad value", error.what());
  }
  int type = 0;
  if (!request.type.empty()) {
    try {
      type = qmxcli::ParseType(request.type);
    } catch (const qmxcli::UsageError& error) {
      return fail("bad type", error.what());
    }
  } else {
    auto watched = watched_.find(id);
    if (watched != watched_.end()) type = watched->second.type;
    if (type == 0) {
      std::uint16_t tableType = 0;
      char text[kValueCapacity] = {};
      if (QMX_GetVarValue(id, &tableType, text) == 1) type = tableType;
    }
    if (type == 0) {
      return fail("unknown type",
                  "the type of " + Hex4(id) +
                      " is not known yet: send {\"value\": ..., \"type\": \"UInt16\"}");
    }
  }
  if (type == QMX_TYPE_FUNCTION) {
    return fail("bad type", "functions are executed with qmx exec, not written");
  }
  result["type"] = qmxcli::ValueTypeName(type);
  // The write command's check: the library would turn "abc" into 0 and 70000
  // into 4464 for a UInt16.
  const qmxcli::CheckedValue checked = qmxcli::CheckOutsideValue(type, request.valueText);
  if (!checked.ok) return fail("bad value", checked.error);
  int written = 2;
  const auto end = Clock::now() + std::chrono::milliseconds(kWriteRetryMs);
  while ((written = QMX_WriteValue(id, type, checked.text.c_str())) == 2 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ++writes_;
  if (written == 2) return fail("busy", "the library refused the write while it polls");
  if (written != 1) {
    const std::uint16_t status = qmxcli::TakeStatus();
    result["status"] = status;
    return fail(qmxcli::StatusText(status), qmxcli::LibraryErrorText());
  }
  result["result"] = "ok";
  // The value as the library stored it ("on" for a Bool reads back true).
  std::uint16_t storedType = 0;
  char stored[kValueCapacity] = {};
  if (QMX_GetVarValue(id, &storedType, stored) == 1 && storedType != 0) {
    result["value"] = qmxcli::TypedValue(storedType, stored);
  }
  result["ts"] = Stamp();
  Send(topics_.setResult(level), qmxcli::SafeDump(result));
  // The table holds the written value now; watched values show it at once.
  PollValues(false, false);
}

void Bridge::HandleCommand(const std::string& payload) {
  std::string command = Trim(payload);
  std::string refusal;
  if (qmxcli::CheckOutsideText(command, &refusal, kCommandLimit) != qmxcli::OutsideRefusal::None) {
    Json result = {{"command", qmxcli::Echo(command)},
                   {"result", "bad command"},
                   {"detail", refusal},
                   {"ts", Stamp()}};
    return Send(topics_.commandResult(), qmxcli::SafeDump(result));
  }
  if (!command.empty() && command[0] == '"') {
    auto parsed = qmxcli::ParseOutsideJson<nlohmann::json>(command, kCommandLimit);
    if (parsed.ok() && parsed.value.is_string()) command = Trim(parsed.value.get<std::string>());
  }
  Json result = {{"command", qmxcli::Echo(command)}};
  auto finish = [&](const std::string& outcome, const std::string& detail) {
    result["result"] = outcome;
    if (!detail.empty()) result["detail"] = detail;
    result["ts"] = Stamp();
    Send(topics_.commandResult(), qmxcli::SafeDump(result));
  };
  const std::vector<std::string> words = [&] {
    std::vector<std::string> pieces;
    for (const std::string& piece : qmxcli::Split(command, ' ')) {
      if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
  }();
  if (words.size() == 1 && words[0] == "read-all") {
    PollValues(true, true);
    return finish("ok", "");
  }
  if (words.size() == 2 && words[0] == "ack-alarm") {
    std::int32_t number = -1;
    if (words[1] != "all") {
      try {
        number = qmxcli::ParseId(words[1]);
      } catch (const qmxcli::UsageError& error) {
        return finish("bad command", error.what());
      }
    }
    if (QMX_AcknowledgePendingAlarm(number) != 1) {
      const std::uint16_t status = qmxcli::TakeStatus();
      result["status"] = status;
      return finish(qmxcli::StatusText(status), qmxcli::LibraryErrorText());
    }
    nextAlarms_ = Clock::now();
    return finish("ok", "");
  }
  finish("bad command", "commands: ack-alarm N, ack-alarm all, read-all");
}

void Bridge::HandleEvent(const MqttEvent& event) {
  switch (event.kind) {
    case MqttEvent::Kind::Connected: {
      if (!everConnected_)
        out_.Note("qmx bridge: connected to " + ShownBrokerUrl(config_.broker.url));
      else
        out_.Note("qmx bridge: connected to " + ShownBrokerUrl(config_.broker.url) + " again");
      everConnected_ = true;
      brokerProblem_.clear();
      mqtt_->Subscribe(topics_.setFilter(), 1);
      mqtt_->Subscribe(topics_.command(), 1);
      subscribed_ = true;
      for (const std::string& topic : retainedOrder_) {
        if (mqtt_->Publish(topic, retained_[topic], 1, true)) ++published_;
      }
      FlushQueue();
      break;
    }
    case MqttEvent::Kind::Refused: {
      std::string message =
          "broker " + ShownBrokerUrl(config_.broker.url) + " refused the connection: " + event.text;
      if (event.code == 4 || event.code == 5 || event.code == 134 || event.code == 135) {
        message += " (check the user name and password: --username, --password-file)";
      }
      if (!everConnected_) throw Failure("bridge: " + message);
      if (brokerProblem_ != message) out_.Note("qmx bridge: " + message);
      brokerProblem_ = message;
      break;
    }
    case MqttEvent::Kind::Lost:
      subscribed_ = false;
      if (event.code == -1) {
        // A failed attempt of the back-off: say it once, not on every try.
        const std::string message =
            "cannot reach " + ShownBrokerUrl(config_.broker.url) + ": " + event.text;
        if (brokerProblem_ != message) out_.Note("qmx bridge: " + message + " (retrying)");
        brokerProblem_ = message;
      } else {
        out_.Note("qmx bridge: lost " + ShownBrokerUrl(config_.broker.url) + ": " + event.text +
                  " (reconnecting)");
      }
      break;
    case MqttEvent::Kind::Message: {
      // A retained write or command would run again at every reconnection.
      if (event.retained) {
        out_.Note("qmx bridge: ignored a retained message on " + event.topic +
                  " (writes and commands must not be retained)");
        return;
      }
      HandleMessage(event);
      break;
    }
  }
}

void Bridge::HandleMessage(const MqttEvent& event) {
  const bool command = event.topic == topics_.command();
  const std::string level = command ? "" : topics_.setLevel(event.topic);
  if (!command && level.empty()) return;
  auto refuse = [&](const std::string& outcome, const std::string& detail) {
    Json result = command ? Json{{"command", ""}} : Json{{"id", qmxcli::Echo(level)}};
    result["result"] = outcome;
    result["detail"] = detail;
    result["ts"] = Stamp();
    Send(command ? topics_.commandResult() : topics_.setResult(level), qmxcli::SafeDump(result));
  };
  if (event.oversized) {
    return refuse(command ? "bad command" : "bad value",
                  "the payload is too long (" + std::to_string(event.payloadSize) +
                      " bytes; at most " + std::to_string(qmxcli::kOutsideTextLimit) + ")");
  }
  // One message must never end the bridge: whatever it does wrong is its refusal.
  try {
    if (command) return HandleCommand(event.payload);
    HandleSet(level, event.payload);
  } catch (const std::exception& error) {
    refuse(command ? "bad command" : "bad value", qmxcli::Echo(error.what()));
  }
}

void Bridge::Run(double seconds) {
  try {
    RunLoop(seconds);
  } catch (const Failure&) {
    Abort();
    throw;
  } catch (const qmxcli::Interrupted&) {
    Abort();
    throw;
  } catch (const std::exception& error) {
    Abort();
    throw Failure(std::string("bridge: ") + error.what());
  }
}

void Bridge::Abort() {
  qmxcli::StopSupervision();
  // The retained status must not stay "online": say "offline", or, when the
  // broker does not take it, leave without a DISCONNECT so that it publishes
  // the last will.
  if (mqtt_) {
    out_.Note("qmx bridge: " + config_.name + " offline");
    mqtt_->Stop(topics_.status(), "offline");
  }
}

void Bridge::RunLoop(double seconds) {
  StartBroker();
  const auto start = Clock::now();
  ReadIdentity();
  if (identityRead_) {
    // One read each: the supervision list sizes its requests by type.
    for (std::uint16_t id : watchOrder_) {
      try {
        qmxcli::ValueRead value = qmxcli::ReadOne(id);
        watched_[id].type = value.type;
      } catch (const Failure& failure) {
        out_.Note("qmx bridge: " + Hex4(id) + ": " + qmxcli::StatusText(failure.status) +
                  " (watched anyway)");
      }
    }
    if (config_.discovery) PublishDiscovery();
  }
  StartPolling();
  qmxcli::TakeChanges();
  PollValues(false, false);
  qmxcli::TakeNewFrames();  // the statistics count the frames from here on
  auto nextProbe = Clock::now() + std::chrono::milliseconds(kProbePeriodMs);
  const Clock::time_point end = seconds > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds))
                                            : Clock::time_point{};
  // Library news and Ctrl-C end the wait for the broker's events.
  qmxcli::NewsWaiter news(kNewsMask, [this] { mqtt_->Wake(); });
  {
    std::lock_guard<std::mutex> lock(g_wakeOnInterruptLock);
    g_wakeOnInterrupt = mqtt_.get();
  }
  qmxcli::SetInterruptWaker([] {
    std::lock_guard<std::mutex> lock(g_wakeOnInterruptLock);
    if (g_wakeOnInterrupt) g_wakeOnInterrupt->Wake();
  });
  struct ForgetWaker {
    ~ForgetWaker() {
      qmxcli::SetInterruptWaker(nullptr);
      std::lock_guard<std::mutex> lock(g_wakeOnInterruptLock);
      g_wakeOnInterrupt = nullptr;
    }
  } forgetWaker;
  {
    for (;;) {
      if (qmxcli::InterruptRequested()) break;
      if (end != Clock::time_point{} && Clock::now() >= end) break;
      for (const MqttEvent& event : mqtt_->TakeEvents(SleepMs(Clock::now(), end, nextProbe))) {
        HandleEvent(event);
      }
      const auto now = Clock::now();
      if (!pollingStarted_ && now >= nextProbe) {
        // The controller did not answer at the start: try again.
        nextProbe = now + std::chrono::milliseconds(kProbePeriodMs);
        if (!identityRead_) ReadIdentity();
        if (identityRead_) StartPolling();
      }
      if (config_.record) {
        if (now >= nextValueRead_ && status_ == "online") {
          nextValueRead_ = now + std::chrono::milliseconds(kValuePeriodMs);
          PollValues(true, false);
        }
        DrainRecords();
      } else if (qmxcli::TakeChanges()) {
        PollValues(false, false);
      }
      CheckLink();
      PollAlarms();
      PublishStats();
      FlushQueue();
    }
  }
  if (config_.record) {
    QMX_AbortFileTransfer();
  } else {
    qmxcli::StopSupervision();
  }
  FlushQueue();
  out_.Note("qmx bridge: " + config_.name + " offline");
  mqtt_->Stop(topics_.status(), "offline");
}

}  // namespace qmxbridge
