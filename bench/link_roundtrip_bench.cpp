// One exchange's round trip over a pseudo-terminal: Transact of 0x4101
// against the scripted responder (lock, frame, write, poll, check).
#include <benchmark/benchmark.h>

#include "link/transact.h"
#include "qmxlib.h"
#include "scripted_responder.h"
#include "test_dirs.h"

namespace {

void BM_TransactRoundTrip(benchmark::State& state) {
  qmxtest::ComDir dir;
  qmxtest::TempDir logs;
  qmxtest::ScriptedResponder peer(dir.path(), 1);
  // The answer copies the request's first byte and its bytes 4 and 5, so it follows whatever id is
  // asked; the rest is fixed, and WithCrc completes the frame.
  peer.SetFallback([](const qmxtest::Bytes& request) {
    return qmxtest::WithCrc(
        {request[0], 0x41, 0x01, 0x00, request[4], request[5], 0x03, 0x01, 0x2A});
  });
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Temp Directory", logs.path().c_str());
  QMX_SetIniVar("Enable Log", "0");
  if (QMX_Open("COM1:115200") != 1) {
    state.SkipWithError("cannot open COM1");
    return;
  }
  for (auto _ : state) {
    if (!qmx::Transact(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr,
                       qmx::kReadVariable, 0x1234, 0, nullptr)
             .ok()) {
      state.SkipWithError("no answer");
      break;
    }
  }
  QMX_Close();
}
// Most of a round trip is spent waiting for the peer, which processor time would miss, so real
// time is reported, as aggregates over five repetitions.
BENCHMARK(BM_TransactRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

// Supplies main for the benchmarks registered in the other files linked into the same program.
BENCHMARK_MAIN();
