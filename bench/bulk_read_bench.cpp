// A full table of 3000 numeric variables read from the simulator with wire
// pacing at 115200 baud, as a list read (request 0x4104, 31 ids a request)
// and one by one (request 0x4101, the device refusing 0x4104), each compared
// with the time the same frames need on a real line.
//   qmx_bench --benchmark_filter=BulkRead
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"
#include "vars/var_table.h"

namespace {

constexpr std::uint16_t kFirstId = 0x6000;

std::uint16_t JobState() {
  std::uint16_t state = 0, progress = 0;
  QMX_GetTransferStatus(&state, &progress);
  return state;
}

bool WaitForState(std::uint16_t wanted, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (JobState() != wanted) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BulkRead(benchmark::State& state) {
  const bool listRead = state.range(0) != 0;
  qmxtest::ComDir dir;
  qmxtest::TempDir logs;
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Temp Directory", logs.path().c_str());
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "0");  // no pings among the measured frames
  QMX_SetVarValue(0, 0, "", 0);       // an empty table to begin with

  qmxsim::Simulator sim;
  if (!sim.Start(dir.path(), 5)) {
    state.SkipWithError(sim.Error().c_str());
    return;
  }
  sim.SetPacing(true);
  for (std::uint32_t n = 0; n < qmx::kMaxVariables; ++n) {
    qmxsim::Variable variable;
    variable.id = static_cast<std::uint16_t>(kFirstId + n);
    variable.type = 8;  // Float32: 31 records fill a 254-byte answer
    sim.SetVariable(variable);
    sim.SetText(variable.id, std::to_string(n) + ".5");
    QMX_SetVarValue(variable.id, 8, "0", 0);
  }
  if (!listRead) {
    qmxsim::FaultRule noListRead;
    noListRead.action = qmxsim::FaultRule::Action::Exception;
    noListRead.requestCode = 0x4104;
    noListRead.exception = 1;
    sim.AddFault(noListRead);
  }
  if (QMX_Open("COM5:115200,E,8,1") != 1) {
    state.SkipWithError("cannot open COM5");
    return;
  }
  qmxsim::WireStats wire;
  double elapsedMs = 0;
  for (auto _ : state) {
    if (!WaitForState(0, 5000)) {
      state.SkipWithError("the worker is not idle");
      break;
    }
    sim.ClearFrameLog();
    const auto start = std::chrono::steady_clock::now();
    if (QMX_ReadValues() != 1 || !WaitForState(1, 120000)) {
      state.SkipWithError("the bulk read did not complete");
      break;
    }
    elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsedMs / 1000);
    wire = sim.Wire();
  }
  state.counters["exchanges"] = static_cast<double>(wire.framesIn);
  state.counters["elapsed_ms"] = elapsedMs;
  state.counters["wire_ms"] = wire.wireMs;
  state.counters["ratio"] = wire.wireMs > 0 ? elapsedMs / wire.wireMs : 0;
  QMX_Close();
}
BENCHMARK(BulkRead)->ArgName("list")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
