// One bridge: a controller on one serial line, published to one broker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/common.h"
#include "bridge/bridge_config.h"
#include "bridge/bridge_payloads.h"
#include "bridge/mqtt_link.h"
#include "os/os.h"
#include "wire/frame_decode.h"

namespace qmxbridge {

class Bridge {
 public:
  Bridge(BridgeConfig config, const qmxcli::Output& out);
  ~Bridge();

  // Runs until Ctrl-C or SIGTERM (or seconds > 0 have passed). Throws
  // qmxcli::Failure when the broker refuses the first connection or anything
  // else fails, after leaving "offline" retained.
  void Run(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    WatchedVariable variable;
    int type = 0;
    std::string text;
    bool published = false;
    std::string error;
  };

  void RunLoop(double seconds);
  // After a failure: stops polling and leaves "offline" (or the will) behind.
  void Abort();
  void StartBroker();
  void StartPolling();
  void HandleEvent(const MqttEvent& event);
  void HandleMessage(const MqttEvent& event);
  void HandleSet(const std::string& level, const std::string& payload);
  bool Writable(std::uint16_t id) const;
  void HandleCommand(const std::string& payload);
  void PollValues(bool readFromDevice, bool all);
  void PublishValue(Watched& watched);
  void CheckLink();
  void PollAlarms();
  void ReadIdentity();
  void PublishStats();
  // The frames the tap showed since the last statistics, as counts.
  Json FrameStats();
  // How long the loop may sleep before one of its own deadlines.
  int SleepMs(Clock::time_point now, Clock::time_point end, Clock::time_point nextProbe) const;
  void DrainRecords();
  void FlushQueue();
  void PublishDiscovery();
  // Retained messages are kept and sent again after every reconnection, so
  // a broker that restarted without its store gets them back.
  void Retain(const std::string& topic, const std::string& payload);
  void Send(const std::string& topic, const std::string& payload);  // QoS 1, not retained
  std::string Stamp() const;

  BridgeConfig config_;
  const qmxcli::Output& out_;
  Topics topics_;
  std::unique_ptr<MqttLink> mqtt_;
  std::map<std::string, std::string> retained_;
  std::vector<std::string> retainedOrder_;
  BoundedQueue queue_;
  std::map<std::uint16_t, Watched> watched_;
  std::vector<std::uint16_t> watchOrder_;
  bool everConnected_ = false;
  // Set once the connection's subscriptions are sent: nothing is published
  // before, or a client that answers a status at once would find no one
  // subscribed to its set/ message.
  bool subscribed_ = false;
  bool pollingStarted_ = false;
  std::string brokerProblem_;  // the last broker trouble reported, said once
  std::string status_;         // last published status word
  Clock::time_point linkLostSince_{};
  bool linkLost_ = false;
  bool identityRead_ = false;
  // Tests need a failure of the bridge's own after it went online; none is
  // left that a controller or a broker can cause, so one can be asked for.
  bool failOnIdentityReread_ = !qmxcli::os::GetEnv("QMX_BRIDGE_TEST_FAULT").empty();
  Json identity_ = Json::object();
  // The discovery config topic each variable was last given.
  std::map<std::uint16_t, std::string> discoveryTopics_;
  bool discoveryStale_ = false;
  std::string alarmText_;
  bool alarmsPublished_ = false;
  Clock::time_point nextAlarms_{}, nextStats_{}, nextValueRead_{};
  std::uint64_t published_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t framesLostBefore_ = 0;
  // Pairs answers with their requests across the statistics' periods.
  qmxcli::TapDecoder frameDecoder_;
};

}  // namespace qmxbridge
