// The bridge against a real broker: a simulated controller in this process
// (so the test sees its model and its frames), mosquitto on a loopback port,
// a subscriber to everything, and `qmx bridge` processes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker_harness.h"
#include "simulator.h"
#include "test_dirs.h"

namespace qmxtest {

class BridgeBroker : public ::testing::Test {
 protected:
  static constexpr unsigned kCom = 3;
  const std::string kBase = "qmx/pump-7";

  void SetUp() override;
  void TearDown() override;

  // Starts the broker (and a subscriber to '#', unless subscribe is false).
  void StartBroker(BrokerOptions options = {}, bool subscribe = true);
  // `qmx --port COM3... bridge --broker <url> --name pump-7 <args>`.
  // withPort false: no --port (a configuration file names it).
  std::unique_ptr<Process> StartBridge(const std::vector<std::string>& args,
                                       const std::string& url = "", bool withPort = true);
  // Waits for the status word, among the messages from index since on.
  bool WaitStatus(const std::string& word, int timeoutMs, std::size_t since = 0);
  // The topic under qmx/pump-7.
  std::string T(const std::string& rest) const { return kBase + "/" + rest; }

  TempDir dir_;
  ComDir com_;
  qmxsim::Simulator sim_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Subscriber> sub_;
  int bridges_ = 0;
};

nlohmann::json Json(const Message& message);

}  // namespace qmxtest
