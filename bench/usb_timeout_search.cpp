// Time-outs behind a USB-serial adapter, measured against the simulator
// with wire-time pacing: the round trip of a variable read (0x4101) and the
// lowest "Max Response Timeout" that gives no time-out in N exchanges.
//
//   qmx_usb_timeouts [--exchanges N] [--latency MS] [--chunk BYTES]
//                    [--baud N] [--seconds LIMIT]
//
// 1. N reads with a generous time-out (1000 ms): the round trips.
// 2. N reads at the slowest round trip rounded up to a millisecond, one
//    millisecond more after each run with a time-out, until a run has none.
// 3. A tenth of N reads at each of a few lower time-outs (just above the
//    fastest, the median, the 90th and 99th percentile round trip), to show
//    where time-outs begin.
// Every phase stops when LIMIT seconds (default 900) have passed in all.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int exchanges = 10000;
  int latencyMs = 16;
  int chunk = 64;
  unsigned baud = 115200;
  double seconds = 900;
};

std::map<std::string, unsigned long long> Statistics() {
  char text[1024];
  QMX_GetLinkStatistics(text, sizeof text);
  std::map<std::string, unsigned long long> values;
  std::string all = text;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      values[pair.substr(0, equals)] = std::strtoull(pair.c_str() + equals + 1, nullptr, 10);
    }
    at = end + 1;
  }
  return values;
}

struct Run {
  int done = 0;
  int failed = 0;  // reads that failed after every attempt
  unsigned long long timeouts = 0;
  std::vector<double> roundTripsMs;
};

// count reads of 0x1104 at the given time-out, or fewer when the deadline comes.
Run Reads(int count, int timeoutMs, Clock::time_point deadline) {
  QMX_SetIniVar("Max Response Timeout", std::to_string(timeoutMs).c_str());
  QMX_ResetLinkStatistics();
  Run run;
  run.roundTripsMs.reserve(static_cast<std::size_t>(count));
  for (; run.done < count && Clock::now() < deadline; ++run.done) {
    char text[600];
    std::uint16_t type = 0;
    const auto start = Clock::now();
    const int ok = QMX_ReadValue(0x1104, &type, text);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ok != 1 || std::strcmp(text, "300") != 0) ++run.failed;
    run.roundTripsMs.push_back(ms);
  }
  run.timeouts = Statistics()["timeouts"];
  return run;
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(std::ceil(percent / 100.0 * values.size()));
  return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

void Report(const char* label, int timeoutMs, const Run& run) {
  std::printf(
      "%-28s timeout %4d ms: %6d reads, %3d failed, %4llu time-outs; round trip min %.2f "
      "p50 %.2f p90 %.2f p99 %.2f max %.2f ms\n",
      label, timeoutMs, run.done, run.failed, run.timeouts, Percentile(run.roundTripsMs, 0),
      Percentile(run.roundTripsMs, 50), Percentile(run.roundTripsMs, 90),
      Percentile(run.roundTripsMs, 99), Percentile(run.roundTripsMs, 100));
  std::fflush(stdout);
}

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--exchanges") {
      options->exchanges = std::atoi(value);
    } else if (name == "--latency") {
      options->latencyMs = std::atoi(value);
    } else if (name == "--chunk") {
      options->chunk = std::atoi(value);
    } else if (name == "--baud") {
      options->baud = static_cast<unsigned>(std::atoi(value));
    } else if (name == "--seconds") {
      options->seconds = std::atof(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options->exchanges > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: qmx_usb_timeouts [--exchanges N] [--latency MS] [--chunk BYTES] "
                 "[--baud N] [--seconds LIMIT]\n");
    return 2;
  }
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000));
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxsim::Scenario scenario = qmxsim::DefaultScenario();
  scenario.pace = true;
  scenario.controller.baud = options.baud;
  scenario.line.usbLatencyMs = options.latencyMs;
  scenario.line.usbChunk = options.chunk;
  qmxsim::Simulator sim;
  if (!sim.Start(com.path(), 3, scenario)) {
    std::fprintf(stderr, "cannot start the simulator: %s\n", sim.Error().c_str());
    return 1;
  }
  sim.SetFrameLogLimit(1000);
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Temp Directory", logs.path().c_str());
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "0");
  const std::string port = "COM3:" + std::to_string(options.baud) + ",E,8,1";
  if (QMX_Open(port.c_str()) != 1) {
    std::fprintf(stderr, "cannot open %s\n", port.c_str());
    return 1;
  }
  std::printf("USB latency %d ms, chunks of %d bytes, pacing at %u baud, %d exchanges a run\n",
              options.latencyMs, options.chunk, options.baud, options.exchanges);

  const Run generous = Reads(options.exchanges, 1000, deadline);
  Report("round trips", 1000, generous);
  int timeoutMs = static_cast<int>(std::ceil(Percentile(generous.roundTripsMs, 100)));
  Run run;
  for (;;) {
    run = Reads(options.exchanges, timeoutMs, deadline);
    Report("search", timeoutMs, run);
    if (run.timeouts == 0 || Clock::now() >= deadline) break;
    ++timeoutMs;
  }
  if (run.timeouts == 0 && run.done == options.exchanges) {
    std::printf("lowest Max Response Timeout without a time-out in %d exchanges: %d ms\n", run.done,
                timeoutMs);
  } else {
    std::printf("time limit reached at %d ms after %d exchanges\n", timeoutMs, run.done);
  }
  // Where time-outs begin: a tenth of the reads at time-outs just above the
  // fastest, the median, the 90th and the 99th percentile round trip.
  for (double percent : {0.0, 50.0, 90.0, 99.0}) {
    if (Clock::now() >= deadline) break;
    const int probe = static_cast<int>(std::floor(Percentile(generous.roundTripsMs, percent))) + 1;
    char label[32];
    std::snprintf(label, sizeof label, "probe above p%.0f", percent);
    Report(label, probe, Reads(std::max(1, options.exchanges / 10), probe, deadline));
  }
  QMX_Terminate();
  return 0;
}
