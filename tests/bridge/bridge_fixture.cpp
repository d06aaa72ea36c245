#include "bridge_fixture.h"

#include <algorithm>

namespace qmxtest {

void BridgeBroker::SetUp() {
  if (!BrokerToolsPresent()) GTEST_SKIP() << "mosquitto, mosquitto_passwd or openssl missing";
  ASSERT_TRUE(sim_.Start(com_.path(), kCom)) << sim_.Error();
}

void BridgeBroker::TearDown() {
  sub_.reset();
  if (broker_) broker_->Stop();
  sim_.Stop();
}

void BridgeBroker::StartBroker(BrokerOptions options, bool subscribe) {
  broker_ = std::make_unique<Broker>(dir_.path(), std::move(options));
  std::string error;
  ASSERT_TRUE(broker_->Start(&error)) << error;
  if (!subscribe) return;
  sub_ = std::make_unique<Subscriber>(broker_->port());
  ASSERT_TRUE(sub_->Connect()) << "the test's subscriber cannot connect";
}

std::unique_ptr<Process> BridgeBroker::StartBridge(const std::vector<std::string>& args,
                                                   const std::string& url, bool withPort) {
  std::vector<std::string> all = {
      "--port", "COM" + std::to_string(kCom) + ":115200,E,8,1@247",
      // The library's files stay in this test's folder; short time-outs.
      "--set", "Temp Directory=" + dir_.path(), "--set", "Log Directory=" + dir_.path(), "--set",
      "Max Response Timeout=100", "--set", "Long Response Timeout=150", "bridge", "--broker",
      url.empty() ? broker_->Url() : url, "--link-down-ms", "300", "--stats-period-ms", "500",
      "--alarms-period-ms", "300"};
  if (!withPort) all.erase(all.begin(), all.begin() + 2);
  if (std::find(args.begin(), args.end(), "--name") == args.end()) {
    all.insert(all.end(), {"--name", "pump-7"});
  }
  all.insert(all.end(), args.begin(), args.end());
  const std::string log = dir_.File("bridge-" + std::to_string(++bridges_) + ".log");
  return std::make_unique<Process>(all, std::map<std::string, std::string>{}, log);
}

bool BridgeBroker::WaitStatus(const std::string& word, int timeoutMs, std::size_t since) {
  return sub_->WaitForPayload(T("status"), word, timeoutMs, since).has_value();
}

nlohmann::json Json(const Message& message) {
  return nlohmann::json::parse(message.payload, nullptr, false);
}

}  // namespace qmxtest
