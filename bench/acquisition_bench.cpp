// Supervision and data-set acquisition against the simulator at 115200 baud
// with wire-time pacing (answers take as long as on a real line):
//   qmx_bench --benchmark_filter=Supervision   200 Float32 variables: cycle times
//   qmx_bench --benchmark_filter=DataSet       counter + 8 channels: read cadence,
//                                              records taken against counter steps,
//                                              a host draining the ring every 500 ms
//   qmx_bench --benchmark_filter=Paused        the worker's processor time while
//                                              the data source is the recording
// Each runs about ten seconds; run them one filter at a time.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "qmxlib.h"
#include "records/recording.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

using Clock = std::chrono::steady_clock;

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Processor time of each thread of the process, in milliseconds, from the
// scheduler's per-task statistics.
std::map<int, double> ThreadCpuMs() {
  std::map<int, double> cpu;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return cpu;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) cpu[std::stoi(entry->d_name)] = ns / 1e6;
  }
  closedir(dir);
  return cpu;
}

struct Spread {
  double median = 0, min = 0, max = 0, p90 = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.min = values.front();
  s.max = values.back();
  s.p90 = values[std::min(values.size() - 1, values.size() * 9 / 10)];
  return s;
}

void Report(benchmark::State& state, const std::string& prefix, const Spread& s) {
  state.counters[prefix + "_median"] = s.median;
  state.counters[prefix + "_min"] = s.min;
  state.counters[prefix + "_p90"] = s.p90;
  state.counters[prefix + "_max"] = s.max;
}

qmxsim::Variable Float32Sine(std::uint16_t id, double periodMs) {
  qmxsim::Variable v;
  v.id = id;
  v.type = 8;
  v.value = {0, 0, 0, 0};
  v.live.kind = qmxsim::LiveBehaviour::Kind::Sine;
  v.live.periodMs = static_cast<std::int64_t>(periodMs);
  v.live.amplitude = 10;
  return v;
}

// The simulator on COM1 (paced) and the library opened on it, no ping.
class Bench {
 public:
  bool Start() {
    if (!sim.Start(com.path(), 1)) return false;
    sim.SetPacing(true);
    sim.SetFrameLogLimit(1000000);
    QMX_SetIniVar("Log Directory", temp.path().c_str());
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Poll Period", "0");
    QMX_SetIniVar("Long Response Timeout", "200");
    before = ThreadCpuMs();
    // QMX_Terminate of an earlier benchmark in this process left its flag set.
    qmx::Library().terminateFlag = 0;
    return QMX_Open("COM1:115200,E,8,1") == 1;
  }
  // Processor time of the threads the library started (the worker).
  double LibraryCpuMs() const {
    double ms = 0;
    for (auto [tid, cpu] : ThreadCpuMs()) {
      if (!before.count(tid)) ms += cpu;
    }
    return ms;
  }
  ~Bench() { QMX_Terminate(); }

  qmxtest::ComDir com;
  qmxtest::TempDir temp;
  qmxsim::Simulator sim;
  std::map<int, double> before;
};

// Times (ms) of the 0x4104 requests whose first id is first and that ask for
// more than one id (the probe asks for one).
std::vector<double> RequestTimes(const qmxsim::Simulator& sim, std::uint16_t first, bool anyFirst) {
  std::vector<double> times;
  for (const auto& r : sim.FrameLog()) {
    if (r.kind != qmxsim::FrameRecord::Kind::Rx || r.bytes.size() < 10) continue;
    if (r.bytes[1] != 0x41 || r.bytes[2] != 0x04) continue;
    const auto id = static_cast<std::uint16_t>((r.bytes[4] << 8) | r.bytes[5]);
    if (anyFirst || id == first) times.push_back(static_cast<double>(r.timeUs) / 1000.0);
  }
  return times;
}

std::vector<double> Intervals(const std::vector<double>& times) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

constexpr int kRunMs = 10000;

void Supervision(benchmark::State& state) {
  Bench bench;
  if (!bench.Start()) {
    state.SkipWithError("no simulator");
    return;
  }
  std::string list;
  for (int i = 0; i < 200; ++i) {
    const auto id = static_cast<std::uint16_t>(0x6000 + i);
    bench.sim.SetVariable(Float32Sine(id, 2000 + 10 * i));
    QMX_SetVarValue(id, 8, "0", 0);  // the table knows the type: 4 value bytes each
    list += (i ? "|" : "") + std::to_string(id);
  }
  if (QMX_ReadSupervisionData(list.c_str()) != 1) {
    state.SkipWithError("probe failed");
    return;
  }
  bench.sim.ClearFrameLog();
  int dirtyRises = 0;
  for (auto _ : state) {
    QMX_StartSupervisionCommunication();
    const auto end = Clock::now() + std::chrono::milliseconds(kRunMs);
    while (Clock::now() < end) {
      if (QMX_GetDirtyFlag()) {
        ++dirtyRises;
        QMX_ResetDirtyFlag();
      }
      SleepMs(100);
    }
    QMX_SuspendSupervisionCommunication();
  }
  SleepMs(600);
  const std::vector<double> starts = RequestTimes(bench.sim, 0x6000, false);
  const std::size_t requests = RequestTimes(bench.sim, 0, true).size();
  // A cycle's busy time: from its first request to the last answer before the next cycle.
  std::vector<double> busy;
  const auto log = bench.sim.FrameLog();
  for (std::size_t c = 0; c + 1 < starts.size(); ++c) {
    double lastTx = starts[c];
    for (const auto& r : log) {
      const double t = static_cast<double>(r.timeUs) / 1000.0;
      if (r.kind == qmxsim::FrameRecord::Kind::Tx && t > starts[c] && t < starts[c + 1]) lastTx = t;
    }
    busy.push_back(lastTx - starts[c]);
  }
  const qmxsim::WireStats wire = bench.sim.Wire();
  state.counters["cycles"] = static_cast<double>(starts.size());
  state.counters["batches_per_cycle"] =
      starts.empty() ? 0 : static_cast<double>(requests) / static_cast<double>(starts.size());
  Report(state, "cycle_ms", SpreadOf(Intervals(starts)));
  Report(state, "busy_ms", SpreadOf(busy));
  state.counters["wire_ms_per_cycle"] =
      starts.empty() ? 0 : wire.wireMs / static_cast<double>(starts.size());
  state.counters["dirty_rises"] = dirtyRises;
}
BENCHMARK(Supervision)->Iterations(1)->Unit(benchmark::kSecond);

// Counter 100 (UInt32, step 2 every periodMs, so every value is even) and
// channels: the counter itself, then seven Float32 sines.
void DataSet(benchmark::State& state) {
  const auto periodMs = static_cast<std::int64_t>(state.range(0));
  Bench bench;
  if (!bench.Start()) {
    state.SkipWithError("no simulator");
    return;
  }
  qmxsim::Variable counter;
  counter.id = 100;
  counter.type = 7;
  counter.value = {0, 0, 0, 0};
  counter.live.kind = qmxsim::LiveBehaviour::Kind::Counter;
  counter.live.periodMs = periodMs;
  counter.live.step = 2;
  bench.sim.SetVariable(counter);
  for (int i = 1; i < 8; ++i) {
    bench.sim.SetVariable(Float32Sine(static_cast<std::uint16_t>(100 + i), 1000 + 100 * i));
  }
  std::vector<std::vector<float>> delivered;
  std::size_t maxPerDrain = 0;
  for (auto _ : state) {
    QMX_ReadDataSet("100|101|102|103|104|105|106|107", 100);
    const auto end = Clock::now() + std::chrono::milliseconds(kRunMs);
    while (Clock::now() < end) {
      SleepMs(500);  // the host drains the ring every 500 ms
      float values[8];
      std::size_t drained = 0;
      while (QMX_GetDataSet(values) == 1) {
        delivered.emplace_back(values, values + 8);
        ++drained;
      }
      maxPerDrain = std::max(maxPerDrain, drained);
    }
    bench.sim.SetSilent(true);  // no records after this
    SleepMs(800);
    float values[8];
    while (QMX_GetDataSet(values) == 1) delivered.emplace_back(values, values + 8);
    QMX_AbortFileTransfer();  // closes the recording
  }
  const std::string bytes = qmxtest::ReadWholeFile(bench.temp.File("vantdm.dat"));
  const std::size_t recorded = bytes.size() / 32;
  std::set<float> counters;
  for (const auto& r : delivered) counters.insert(r[0]);
  const double first = delivered.empty() ? 0 : delivered.front()[0];
  const double last = delivered.empty() ? 0 : delivered.back()[0];
  const double steps = delivered.empty() ? 0 : (last - first) / 2 + 1;
  const std::vector<double> reads = RequestTimes(bench.sim, 100, false);
  state.counters["counter_period_ms"] = static_cast<double>(periodMs);
  state.counters["reads"] = static_cast<double>(reads.size());
  Report(state, "read_interval_ms", SpreadOf(Intervals(reads)));
  state.counters["counter_steps"] = steps;
  state.counters["records_taken"] = static_cast<double>(recorded);
  state.counters["records_delivered"] = static_cast<double>(delivered.size());
  state.counters["records_lost_by_ring"] =
      static_cast<double>(recorded) - static_cast<double>(delivered.size());
  state.counters["distinct_counter_values"] = static_cast<double>(counters.size());
  state.counters["max_records_per_drain"] = static_cast<double>(maxPerDrain);
  state.counters["wire_ms_per_read"] =
      reads.empty() ? 0 : bench.sim.Wire().wireMs / static_cast<double>(reads.size() + 1);
}
BENCHMARK(DataSet)->Arg(100)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

// The worker's processor time over ten seconds while supervision (17) or
// acquisition (14) is paused by the data source 1.
void Paused(benchmark::State& state) {
  const auto job = state.range(0);
  Bench bench;
  if (!bench.Start()) {
    state.SkipWithError("no simulator");
    return;
  }
  std::string list;
  for (int i = 0; i < 200; ++i) {
    const auto id = static_cast<std::uint16_t>(0x6000 + i);
    bench.sim.SetVariable(Float32Sine(id, 2000));
    QMX_SetVarValue(id, 8, "0", 0);
    list += (i ? "|" : "") + std::to_string(id);
  }
  if (job == 17) {
    QMX_ReadSupervisionData(list.c_str());
    QMX_StartSupervisionCommunication();
  } else {
    QMX_ReadDataSet("24577|24578|24579", 24576);
  }
  SleepMs(1500);
  QMX_SetDataSource(1);
  SleepMs(1000);
  double cpuMs = 0, wallMs = 0;
  for (auto _ : state) {
    const double startCpu = bench.LibraryCpuMs();
    const auto start = Clock::now();
    SleepMs(kRunMs);
    cpuMs = bench.LibraryCpuMs() - startCpu;
    wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.counters["job_state"] = static_cast<double>(job);
  state.counters["library_cpu_ms"] = cpuMs;
  state.counters["core_percent"] = cpuMs / wallMs * 100.0;
  QMX_SetDataSource(0);
}
BENCHMARK(Paused)->Arg(17)->Arg(14)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
