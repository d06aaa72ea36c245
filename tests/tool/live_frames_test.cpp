// -v while supervision runs (the log is off then): the frames come from the
// library's frame tap, with round trips measured in microseconds.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "cli_fixture.h"
#include "simulator.h"

namespace qmxtest {
namespace {

using nlohmann::json;

TEST_F(QmxCli, VerboseWatchShowsTheFramesWithRoundTripsThatAgreeWithTheController) {
  ComDir com;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 1));
  QmxResult result = QmxReal(
      {"--json", "-v", "--port", "COM1:115200", "watch", "0x1104", "0x1001", "--seconds", "2"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  sim.Stop();

  // The host's list answers, in order, as the live trace printed them.
  std::vector<double> hostUs;
  std::istringstream err(result.err);
  std::string line;
  while (std::getline(err, line)) {
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("dir")) continue;
    if (event["dir"] == "rx" && event["code"] == "0x4104" && event["kind"] == "answer") {
      ASSERT_TRUE(event.contains("rtt_us")) << line;
      hostUs.push_back(event["rtt_us"].get<double>());
    }
  }
  // The controller's side of the same exchanges: from the request it took
  // to the answer it wrote.
  std::vector<double> controllerUs;
  std::int64_t requestAt = -1;
  for (const qmxsim::FrameRecord& record : sim.FrameLog()) {
    const bool list =
        record.bytes.size() >= 3 && record.bytes[1] == 0x41 && record.bytes[2] == 0x04;
    if (record.kind == qmxsim::FrameRecord::Kind::Rx) requestAt = list ? record.timeUs : -1;
    if (record.kind == qmxsim::FrameRecord::Kind::Tx && list && requestAt >= 0) {
      controllerUs.push_back(static_cast<double>(record.timeUs - requestAt));
      requestAt = -1;
    }
  }
  // Supervision polls several times a second; the trace shows each answer.
  ASSERT_GE(hostUs.size(), 4u) << result.err;
  ASSERT_GE(controllerUs.size(), hostUs.size());
  // The round trip is the controller's time plus the line's both ways: on a
  // pseudo-terminal the two agree within a millisecond (most of them; the
  // machine is shared).
  std::vector<double> differences;
  for (std::size_t index = 0; index < hostUs.size(); ++index) {
    differences.push_back(std::fabs(hostUs[index] - controllerUs[index]));
  }
  std::sort(differences.begin(), differences.end());
  EXPECT_LT(differences[differences.size() / 2], 1000.0);
  const auto within =
      std::count_if(differences.begin(), differences.end(), [](double d) { return d < 1000.0; });
  EXPECT_GE(4 * within, 3 * static_cast<long>(differences.size()));
  // Microseconds, not whole milliseconds: a fast line is not "0.0 ms".
  EXPECT_TRUE(std::any_of(hostUs.begin(), hostUs.end(),
                          [](double us) { return std::fmod(us, 1000.0) != 0.0; }));
}

}  // namespace
}  // namespace qmxtest
