// Throughput of a 256 KiB image sent to the simulator at 115200 baud with
// wire-time pacing, direct (242-byte blocks) and through the tunnel (128-byte
// blocks), against the limit the line itself sets.
//   qmx_bench --benchmark_filter=FirmwareTransfer
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "job_watch.h"
#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

// On a real 8E1 line each byte costs 11 bits (start, 8 data, parity, stop), so the 262144 bytes
// alone need about 25 s at 115200 baud, before any framing.
constexpr std::size_t kImageSize = 256 * 1024;

struct Outcome {
  double elapsedMs = 0;
  qmxsim::WireStats wire;
  bool intact = false;
};

// Posts one download job and times it from the call to its end state. The simulator's record of
// what arrived, not the job's state, then decides whether the image is intact.
Outcome Send(qmxsim::Simulator& sim, const std::string& path, const std::string& image,
             bool tunnelled) {
  Outcome outcome;
  sim.ClearFrameLog();
  // The check below wants exactly one file, so an image left from the direct run would make the
  // tunnel's count two.
  sim.ClearReceivedFiles();
  const auto start = std::chrono::steady_clock::now();
  QMX_DownloadFirmware(path.c_str(), 0, "", "", tunnelled ? 4 : 3);
  qmxtest::RecordJob([](const qmxtest::JobSample& s) { return s.state == 1 || s.state == 2; },
                     120000, 5);
  outcome.elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  outcome.wire = sim.Wire();
  const auto files = sim.ReceivedFiles();
  outcome.intact = files.size() == 1 && files[0].complete &&
                   std::string(files[0].data.begin(), files[0].data.end()) == image;
  // Back to idle before returning, so the next transfer can be posted; this wait lies outside the
  // measured time.
  qmxtest::WaitForJobState(0, 5000);
  return outcome;
}

void Report(benchmark::State& state, const char* suffix, const Outcome& outcome) {
  const double kib = kImageSize / 1024.0;
  const std::string s = suffix;
  state.counters["KiB_per_s" + s] = kib / (outcome.elapsedMs / 1000.0);
  state.counters["wire_limit_KiB_per_s" + s] = kib / (outcome.wire.wireMs / 1000.0);
  state.counters["pct_of_wire_limit" + s] = outcome.wire.wireMs / outcome.elapsedMs * 100.0;
  state.counters["frames" + s] = static_cast<double>(outcome.wire.framesIn);
}

// Both transfers in one run: the library is started once per process.
void FirmwareTransfer(benchmark::State& state) {
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxtest::TempDir temp;
  qmxtest::TempDir source;
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Temp Directory", temp.path().c_str());
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "60000");
  QMX_SetIniVar("Long Response Timeout", "1000");
  qmxsim::Simulator sim;
  if (!sim.Start(com.path(), 4)) {
    state.SkipWithError("simulator did not start");
    return;
  }
  sim.SetPacing(true);
  if (QMX_Open("COM4:115200,E,8,1") != 1) {
    state.SkipWithError("port did not open");
    return;
  }
  std::string image(kImageSize, '\0');
  // i * 13 alone repeats every 256 bytes; i >> 9 adds one per 512 bytes, so byte 0 is 0 and byte
  // 512 is 1. Neighbouring 512-byte stretches therefore differ, and a repeated or swapped one
  // fails the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + (i >> 9));
  const std::string path = source.File("image.bin");
  qmxtest::WriteWholeFile(path, image);

  Outcome direct;
  Outcome tunnel;
  for (auto _ : state) {
    direct = Send(sim, path, image, false);
    tunnel = Send(sim, path, image, true);
  }
  QMX_Terminate();
  if (!direct.intact || !tunnel.intact) state.SkipWithError("the image did not arrive intact");
  Report(state, "_direct", direct);
  Report(state, "_tunnel", tunnel);
}

BENCHMARK(FirmwareTransfer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
