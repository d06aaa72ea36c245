// What the worker's waiting costs around the exchanges, against the simulator
// at 115200 baud with wire pacing (answers take as long as on a real line):
//   qmx_bench --benchmark_filter=DelayZero        QMX_Delay(0): post -> Complete from
//                                                 idle, and the call right after a Complete
//   qmx_bench --benchmark_filter=BulkReadStart    bulk read of 100 variables: post -> first
//                                                 request, total against the wire limit
//   qmx_bench --benchmark_filter=CancelAndClose   QMX_AbortFileTransfer during a job, QMX_Close
//   qmx_bench --benchmark_filter=WriteDuringSupervision/N   host write while N Float32
//                                                 are supervised: wait until accepted
//   qmx_bench --benchmark_filter=ReadDuringSupervision      host read while 500 are supervised
//   qmx_bench --benchmark_filter=EvalOnline       QMX_EvalExprOnline with 8 references
//   qmx_bench --benchmark_filter=PausedWakeups    wake-ups and processor time of paused supervision
//   qmx_bench --benchmark_filter=FunctionEnd      a function that runs 300 ms -> Complete
//   qmx_bench --benchmark_filter=NextJobAfterComplete   a bulk read posted during a Complete
//   qmx_bench --benchmark_filter=SupervisionSwitches    context switches of the worker while
//                                                 200 Float32 are supervised
// Medians are over the samples each takes; each runs a few seconds.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

using Clock = std::chrono::steady_clock;

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::uint16_t JobState() {
  std::uint16_t state = 0, progress = 0;
  QMX_GetTransferStatus(&state, &progress);
  return state;
}

bool WaitForState(std::uint16_t wanted, int timeoutMs, int pollUs = 100) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (JobState() != wanted) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
  }
  return true;
}

// Per-thread scheduler figures from /proc: processor time and context switches.
struct ThreadFigures {
  double cpuMs = 0;
  double switches = 0;
};

std::map<int, ThreadFigures> Threads() {
  std::map<int, ThreadFigures> threads;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return threads;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    ThreadFigures figures;
    std::ifstream stat(base + "/schedstat");
    double ns = 0;
    if (stat >> ns) figures.cpuMs = ns / 1e6;
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        figures.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
    threads[std::stoi(entry->d_name)] = figures;
  }
  closedir(dir);
  return threads;
}

struct Spread {
  double median = 0, p90 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.p90 = values[std::min(values.size() - 1, values.size() * 9 / 10)];
  s.max = values.back();
  return s;
}

void Report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  const Spread s = SpreadOf(values);
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_p90"] = s.p90;
  state.counters[name + "_max"] = s.max;
}

// The simulator on COM2 (paced) and the library opened on it, no ping.
class Line {
 public:
  bool Start() {
    if (!sim.Start(com.path(), 2)) return false;
    sim.SetPacing(true);
    sim.SetFrameLogLimit(1000000);
    QMX_SetIniVar("Log Directory", temp.path().c_str());
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Enable Log", "0");
    QMX_SetIniVar("Poll Period", "0");
    QMX_SetVarValue(0, 0, "", 0);
    // QMX_Terminate of an earlier benchmark in this process left its flag set.
    qmx::Library().terminateFlag = 0;
    before = Threads();
    return QMX_Open("COM2:115200,E,8,1") == 1;
  }
  // The figures of the threads the library started since Start (the worker).
  ThreadFigures Library() const {
    ThreadFigures sum;
    for (const auto& [tid, figures] : Threads()) {
      if (before.count(tid)) continue;
      sum.cpuMs += figures.cpuMs;
      sum.switches += figures.switches;
    }
    return sum;
  }
  // Float32 variables first .. first + count - 1, known to the table; their ids as a list.
  std::string Floats(std::uint16_t first, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      qmxsim::Variable v;
      v.id = static_cast<std::uint16_t>(first + i);
      v.type = 8;
      v.value = {0, 0, 0x80, 0x3F};
      sim.SetVariable(v);
      QMX_SetVarValue(v.id, 8, "0", 0);
      list += (i ? "|" : "") + std::to_string(v.id);
    }
    return list;
  }
  // Simulator time (ms) of the first request after sinceUs.
  double FirstRequestAfterMs(std::int64_t sinceUs) const {
    for (const auto& r : sim.FrameLog()) {
      if (r.kind == qmxsim::FrameRecord::Kind::Rx && r.timeUs >= sinceUs) return r.timeUs / 1000.0;
    }
    return -1;
  }
  ~Line() { QMX_Terminate(); }

  qmxtest::ComDir com;
  qmxtest::TempDir temp;
  qmxsim::Simulator sim;
  std::map<int, ThreadFigures> before;
};

// ---- QMX_Delay(0) ------------------------------------------------------------

void DelayZero(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  std::vector<double> toComplete, callAfterComplete;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      if (!WaitForState(0, 5000)) return state.SkipWithError("not idle");
      SleepMs(30);  // well inside the idle wait
      const auto start = Clock::now();
      QMX_Delay(0);
      if (!WaitForState(1, 5000)) return state.SkipWithError("no Complete");
      toComplete.push_back(MsBetween(start, Clock::now()));
      // The next call while the Complete is shown.
      const auto call = Clock::now();
      QMX_Delay(0);
      callAfterComplete.push_back(MsBetween(call, Clock::now()));
      if (!WaitForState(1, 5000)) return state.SkipWithError("no second Complete");
    }
  }
  Report(state, "post_to_complete_ms", toComplete);
  Report(state, "call_after_complete_ms", callAfterComplete);
}
BENCHMARK(DelayZero)->Iterations(1)->Unit(benchmark::kSecond);

// ---- bulk read of 100 variables ---------------------------------------------------

void BulkReadStart(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  line.Floats(0x6000, 100);
  std::vector<double> firstRequest, total, ratio;
  for (auto _ : state) {
    for (int i = 0; i < 15; ++i) {
      if (!WaitForState(0, 5000)) return state.SkipWithError("not idle");
      SleepMs(20 + 13 * i);  // anywhere in the idle wait
      line.sim.ClearFrameLog();
      const auto start = Clock::now();
      if (QMX_ReadValues() != 1) return state.SkipWithError("refused");
      // The probe ran in this thread; the job's requests follow it.
      const std::int64_t postedUs = line.sim.NowUs();
      if (!WaitForState(1, 20000)) return state.SkipWithError("no Complete");
      const double totalMs = MsBetween(start, Clock::now());
      const double first = line.FirstRequestAfterMs(postedUs);
      if (first >= 0) firstRequest.push_back(first - postedUs / 1000.0);
      total.push_back(totalMs);
      ratio.push_back(totalMs / line.sim.Wire().wireMs);
    }
  }
  Report(state, "post_to_first_request_ms", firstRequest);
  Report(state, "total_ms", total);
  Report(state, "ratio_to_wire", ratio);
}
BENCHMARK(BulkReadStart)->Iterations(1)->Unit(benchmark::kSecond);

// ---- cancel during a job, close -------------------------------------------------

void CancelAndClose(benchmark::State& state) {
  std::vector<double> cancel, close;
  for (auto _ : state) {
    Line line;
    if (!line.Start()) return state.SkipWithError("no simulator");
    for (int i = 0; i < 10; ++i) {
      QMX_Delay(60000);
      if (!WaitForState(16, 5000)) return state.SkipWithError("no delay");
      SleepMs(30 + 7 * i);
      auto start = Clock::now();
      QMX_AbortFileTransfer();
      cancel.push_back(MsBetween(start, Clock::now()));
      start = Clock::now();
      QMX_Close();
      close.push_back(MsBetween(start, Clock::now()));
      if (QMX_Open("COM2:115200,E,8,1") != 1) return state.SkipWithError("reopen");
    }
  }
  Report(state, "abort_ms", cancel);
  Report(state, "close_ms", close);
}
BENCHMARK(CancelAndClose)->Iterations(1)->Unit(benchmark::kSecond);

// ---- host exchanges during supervision -----------------------------------------------

bool StartSupervision(Line& line, int count) {
  const std::string list = line.Floats(0x6000, count);
  line.Floats(0x7000, 1);  // the host's own variable
  if (QMX_ReadSupervisionData(list.c_str()) != 1) return false;
  if (QMX_StartSupervisionCommunication() != 1) return false;
  SleepMs(1200);
  return true;
}

// The time a host write takes until it is accepted, retrying on 2 as hosts
// do (for at most 5 s); refused counts the writes that never got through.
void WriteDuringSupervision(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  if (!StartSupervision(line, count)) return state.SkipWithError("no supervision");
  QMX_SetIniVar("Enable Log", "0");
  std::vector<double> waits;
  double refused = 0, twos = 0;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      SleepMs(17 + 11 * (i % 7));
      const auto start = Clock::now();
      std::int32_t result = 2;
      while (result == 2 && MsBetween(start, Clock::now()) < 5000) {
        result = QMX_WriteValue(0x7000, 8, std::to_string(i).c_str());
        if (result == 2) {
          ++twos;
          SleepMs(1);
        }
      }
      if (result == 1) {
        waits.push_back(MsBetween(start, Clock::now()));
      } else {
        ++refused;
      }
    }
  }
  QMX_SuspendSupervisionCommunication();
  state.counters["variables"] = count;
  Report(state, "write_ms", waits);
  state.counters["never_accepted"] = refused;
  state.counters["results_2"] = twos;
}
BENCHMARK(WriteDuringSupervision)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

void ReadDuringSupervision(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  line.Floats(0x7000, 1);
  // The read alone first, for the ratio.
  std::vector<double> alone, during;
  for (int i = 0; i < 20; ++i) {
    std::uint16_t type = 0;
    char text[64];
    const auto start = Clock::now();
    QMX_ReadValue(0x7000, &type, text);
    alone.push_back(MsBetween(start, Clock::now()));
  }
  if (!StartSupervision(line, count)) return state.SkipWithError("no supervision");
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      SleepMs(17 + 11 * (i % 7));
      std::uint16_t type = 0;
      char text[64];
      const auto start = Clock::now();
      QMX_ReadValue(0x7000, &type, text);
      during.push_back(MsBetween(start, Clock::now()));
    }
  }
  QMX_SuspendSupervisionCommunication();
  Report(state, "read_alone_ms", alone);
  Report(state, "read_during_ms", during);
  state.counters["ratio_to_alone"] = SpreadOf(during).median / SpreadOf(alone).median;
}
BENCHMARK(ReadDuringSupervision)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

// ---- online evaluation ---------------------------------------------------------------

void EvalOnline(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  line.Floats(0x6000, 8);
  const char* expression =
      "V24576>0&&V24577>0&&V24578>0&&V24579>0&&V24580>0&&V24581>0&&V24582>0&&V24583>0";
  std::vector<double> times, ratios;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      line.sim.ClearFrameLog();
      const auto start = Clock::now();
      const std::int32_t result = QMX_EvalExprOnline(expression);
      const double ms = MsBetween(start, Clock::now());
      if (result != 1) return state.SkipWithError("wrong result");
      times.push_back(ms);
      ratios.push_back(ms / line.sim.Wire().wireMs);
    }
  }
  state.counters["requests"] = static_cast<double>(line.sim.RequestCount());
  Report(state, "eval_ms", times);
  Report(state, "ratio_to_wire", ratios);
}
BENCHMARK(EvalOnline)->Iterations(1)->Unit(benchmark::kSecond);

// ---- paused supervision -----------------------------------------------------------------

void PausedWakeups(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  if (!StartSupervision(line, 200)) return state.SkipWithError("no supervision");
  QMX_SetDataSource(1);
  SleepMs(500);
  ThreadFigures start, end;
  double wallMs = 0;
  for (auto _ : state) {
    start = line.Library();
    const auto t0 = Clock::now();
    SleepMs(5000);
    end = line.Library();
    wallMs = MsBetween(t0, Clock::now());
  }
  QMX_SetDataSource(0);
  QMX_SuspendSupervisionCommunication();
  state.counters["wakeups_per_s"] = (end.switches - start.switches) / wallMs * 1000;
  state.counters["cpu_ms_per_s"] = (end.cpuMs - start.cpuMs) / wallMs * 1000;
}
BENCHMARK(PausedWakeups)->Iterations(1)->Unit(benchmark::kSecond);

// ---- a function that runs 300 ms ------------------------------------------------------

void FunctionEnd(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  qmxsim::DeviceFunction function;
  function.id = 0x5000;
  function.durationMs = 300;
  line.sim.SetFunction(function);
  std::vector<double> times;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      if (!WaitForState(0, 5000)) return state.SkipWithError("not idle");
      const auto start = Clock::now();
      QMX_WriteValue(0x5000, 13, "1");
      if (!WaitForState(1, 5000)) return state.SkipWithError("no Complete");
      times.push_back(MsBetween(start, Clock::now()));
    }
  }
  Report(state, "post_to_complete_ms", times);
}
BENCHMARK(FunctionEnd)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the next job after a Complete ------------------------------------------------------

// A bulk read posted (retrying while refused) as soon as the previous one
// shows Complete: the time from its first try to its first request.
void NextJobAfterComplete(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  line.Floats(0x6000, 10);
  std::vector<double> waits;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      if (!WaitForState(0, 5000) || QMX_ReadValues() != 1 || !WaitForState(1, 5000)) {
        return state.SkipWithError("first job");
      }
      line.sim.ClearFrameLog();
      const std::int64_t triedUs = line.sim.NowUs();
      while (QMX_ReadValues() != 1) SleepMs(1);
      if (!WaitForState(1, 5000)) return state.SkipWithError("second job");
      const double first = line.FirstRequestAfterMs(triedUs);
      if (first >= 0) waits.push_back(first - triedUs / 1000.0);
    }
  }
  Report(state, "try_to_first_request_ms", waits);
}
BENCHMARK(NextJobAfterComplete)->Iterations(1)->Unit(benchmark::kSecond);

// ---- context switches during supervision --------------------------------------------------

void SupervisionSwitches(benchmark::State& state) {
  Line line;
  if (!line.Start()) return state.SkipWithError("no simulator");
  if (!StartSupervision(line, 200)) return state.SkipWithError("no supervision");
  ThreadFigures start, end;
  double wallMs = 0;
  for (auto _ : state) {
    start = line.Library();
    const auto t0 = Clock::now();
    SleepMs(5000);
    end = line.Library();
    wallMs = MsBetween(t0, Clock::now());
  }
  QMX_SuspendSupervisionCommunication();
  state.counters["switches_per_s"] = (end.switches - start.switches) / wallMs * 1000;
  state.counters["cpu_ms_per_s"] = (end.cpuMs - start.cpuMs) / wallMs * 1000;
}
BENCHMARK(SupervisionSwitches)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
