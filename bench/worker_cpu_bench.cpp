// Processor time the worker thread uses over ten seconds while it has
// nothing to do: idle (no port, so no ping) and in a state without steps.
//   qmx_bench --benchmark_filter=WorkerCpu
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/state.h"
#include "job_watch.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace {

void WorkerCpu(benchmark::State& state) {
  const auto jobState = static_cast<std::uint16_t>(state.range(0));
  qmx::Library().terminateFlag = 0;
  qmx::StartWorker();
  qmx::Job().state.store(jobState);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double micros = 0;
  double wallMs = 0;
  for (auto _ : state) {
    const qmxtest::OtherThreadsCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    micros = cpu.ElapsedMicros();
    wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  qmx::Job().state.store(0);
  qmx::Library().terminateFlag = 1;
  qmx::JoinWorker();
  state.counters["worker_cpu_ms"] = micros / 1000.0;
  state.counters["core_percent"] = micros / 1000.0 / wallMs * 100.0;
}

// 0 = idle, 8 = a state whose ticks do nothing.
BENCHMARK(WorkerCpu)->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
