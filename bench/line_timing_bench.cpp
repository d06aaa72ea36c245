// The line's timing against what the wire allows, in one run (`make bench`):
// a paced write exchange at 115200 baud, firmware direct and through the
// tunnel, and the worker's wake-ups and processor time per supervision batch,
// each against a bare host: a plain write/poll/read loop that replays the
// library's own frames on the same pseudo-terminal, interleaved with the
// library's runs.
//   qmx_bench --benchmark_filter=LineTiming
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "job_watch.h"
#include "qmxlib.h"
#include "qmxlib_protocol.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

// The port string "COM4:115200,E,8,1" and B115200 in BareHost repeat this rate. All three must
// change together, or the computed wire times and gaps no longer match the line.
constexpr std::uint32_t kBaud = 115200;
// The supervised ids run upward from here without holes: 0x5000 to 0x51F3 for 500 values.
constexpr std::uint16_t kFirstId = 0x5000;
constexpr int kSupervised = 500;
constexpr std::size_t kImageSize = 128 * 1024;

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Voluntary context switches and processor nanoseconds of one thread.
struct ThreadUse {
  // Both fields are running totals since the thread started, so only the difference between two
  // readings means anything.
  std::uint64_t switches = 0;
  std::uint64_t cpuNs = 0;
};

// Takes a /proc task directory. A file that cannot be opened leaves its field at 0 rather than
// raising an error.
ThreadUse UseOf(const std::string& task) {
  ThreadUse use;
  std::ifstream status(task + "/status");
  // The match must be at position 0, because "nonvoluntary_ctxt_switches:" contains the same text.
  // The prefix is 24 characters long, and stoull skips the blank after it.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.switches = std::stoull(line.substr(24));
  std::ifstream schedstat(task + "/schedstat");
  // The first number in schedstat is the time spent on the processor, in nanoseconds; the rest of
  // the line is not needed.
  schedstat >> use.cpuNs;
  return use;
}

std::string Comm(const std::string& task) {
  std::ifstream comm(task + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Every thread of the process but this one and the simulator's.
std::map<std::string, ThreadUse> OtherThreads() {
  std::map<std::string, ThreadUse> out;
  const std::string self = "/proc/self/task/" + std::to_string(gettid());
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + entry->d_name;
      // This thread mostly sleeps, but the simulator's does real work and could otherwise be taken
      // for the busiest thread in WorkerDelta.
      if (task == self || Comm(task) == "qmx-sim") continue;
      out[task] = UseOf(task);
    }
    closedir(dir);
  }
  return out;
}

// The busiest of the other threads between two snapshots: the worker.
ThreadUse WorkerDelta(const std::map<std::string, ThreadUse>& before,
                      const std::map<std::string, ThreadUse>& after) {
  ThreadUse best;
  for (const auto& [task, use] : after) {
    auto it = before.find(task);
    // A thread that appeared between the snapshots has no starting point, and its totals would
    // count as a delta.
    if (it == before.end()) continue;
    ThreadUse delta{use.switches - it->second.switches, use.cpuNs - it->second.cpuNs};
    // Processor time decides, not switches. If no thread used any, the result stays at zero for
    // both.
    if (delta.cpuNs > best.cpuNs) best = delta;
  }
  return best;
}

// The bare host: the terminal opened raw, each request written, the answer
// read until its known length, then 3.5 characters of silence.
class BareHost {
 public:
  explicit BareHost(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    // cfmakeraw sets 8 data bits and clears parity. Turning parity back on gives the 11 bits per
    // character (start, 8 data, parity, stop) that the gap calculation assumes.
    tio.c_cflag |= PARENB;
    cfsetspeed(&tio, B115200);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~BareHost() {
    if (fd_ >= 0) close(fd_);
  }
  // Returns false on a short write or when a single wait for input lasts a second; lastByte_ then
  // keeps its old value. answerLength must not exceed the 300-byte buffer.
  bool Exchange(const qmxsim::Bytes& request, std::size_t answerLength) {
    const auto quiet = std::chrono::microseconds(qmx_t35_us(kBaud, 11));
    // The gap counts from the last answer, so time the caller has already spent is not waited for
    // again; a moment in the past returns at once.
    std::this_thread::sleep_until(lastByte_ + quiet);
    if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return false;
    std::uint8_t buffer[300];
    std::size_t got = 0;
    while (got < answerLength) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 1000) <= 0) return false;
      const ssize_t n = read(fd_, buffer + got, sizeof buffer - got);
      // The descriptor is non-blocking and an answer may come in pieces, so each read adds what is
      // there and the loop polls for the rest.
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    lastByte_ = Clock::now();
    return true;
  }

 private:
  int fd_ = -1;
  Clock::time_point lastByte_ = Clock::now();
};

// The request/answer pairs the simulator logged, in order.
std::vector<std::pair<qmxsim::Bytes, std::size_t>> Exchanges(const qmxsim::Simulator& sim,
                                                             int code) {
  std::vector<std::pair<qmxsim::Bytes, std::size_t>> out;
  const auto log = sim.FrameLog();
  // A request counts only if the very next record is an answer: Rx, Rx, Tx yields one pair, from
  // the second Rx. Writing the bound as i + 1 keeps an empty log from wrapping around.
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].kind == qmxsim::FrameRecord::Kind::Rx && qmxsim::RequestCode(log[i].bytes) == code &&
        log[i + 1].kind == qmxsim::FrameRecord::Kind::Tx)
      out.emplace_back(log[i].bytes, log[i + 1].bytes.size());
  }
  return out;
}

struct Firmware {
  double elapsedMs = 0;
  double wireAndGapsMs = 0;
  bool intact = false;
};

Firmware SendFirmware(qmxsim::Simulator& sim, const std::string& path, const std::string& image,
                      bool tunnelled) {
  Firmware out;
  sim.ClearFrameLog();
  // The check below expects exactly one received file, so the direct run's image must be gone
  // before the tunnelled run starts.
  sim.ClearReceivedFiles();
  const auto start = Clock::now();
  QMX_DownloadFirmware(path.c_str(), 0, "", "", tunnelled ? 4 : 3);
  // State 1 is completion and 2 is an error, so a failed transfer also ends the wait; the intact
  // flag tells them apart.
  qmxtest::RecordJob([](const qmxtest::JobSample& s) { return s.state == 1 || s.state == 2; },
                     120000, 5);
  out.elapsedMs = Us(Clock::now() - start) / 1000.0;
  const qmxsim::WireStats wire = sim.Wire();
  // Each exchange: the slave's 3.5 characters before its answer and the
  // master's before the next request.
  out.wireAndGapsMs = wire.wireMs + wire.framesIn * 2.0 * qmx_t35_us(kBaud, 11) / 1000.0;
  const auto files = sim.ReceivedFiles();
  out.intact = files.size() == 1 && files[0].complete &&
               std::string(files[0].data.begin(), files[0].data.end()) == image;
  // Runs after the elapsed time is taken, so the return to idle is not charged to the transfer,
  // yet the next job starts from state 0.
  qmxtest::WaitForJobState(0, 5000);
  return out;
}

void LineTiming(benchmark::State& state) {
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxtest::TempDir source;
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Temp Directory", logs.path().c_str());
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "0");
  QMX_SetIniVar("Long Response Timeout", "1000");
  qmxsim::Scenario scenario = qmxsim::DefaultScenario();
  scenario.pace = true;
  scenario.line.strict = true;
  for (int k = 0; k < kSupervised; ++k) {
    qmxsim::Variable v;
    v.id = static_cast<std::uint16_t>(kFirstId + k);
    v.type = 8;
    // 1.0 as a little-endian Float32 (0x3F800000).
    v.value = {0, 0, 0x80, 0x3F};
    scenario.controller.variables[v.id] = v;
  }
  qmxsim::Simulator sim;
  if (!sim.Start(com.path(), 4, scenario)) {
    state.SkipWithError("simulator did not start");
    return;
  }
  const std::string link = com.File("COM4");
  const char* port = "COM4:115200,E,8,1";
  const double t35Us = qmx_t35_us(kBaud, 11);

  double libraryWriteUs = 0, bareWriteUs = 0, writeWireUs = 0;
  double switchesPerBatch = 0, bareSwitchesPerBatch = 0, cpuPerCycleMs = 0, bareCpuPerCycleMs = 0;
  double batchesPerCycle = 0;
  Firmware direct, tunnel;
  for (auto _ : state) {
    // Each round adds half of its mean to the totals, so after two rounds they hold the average.
    for (int round = 0; round < 2; ++round) {
      // A paced write exchange, back to back.
      if (QMX_Open(port) != 1) return state.SkipWithError("port did not open");
      constexpr int kWrites = 200;
      // Leaves only this round's writes in the log, which are both measured and replayed by the
      // bare host.
      sim.ClearFrameLog();
      const auto w0 = Clock::now();
      for (int i = 0; i < kWrites; ++i) QMX_WriteValue(0x1104, 5, i % 2 ? "301" : "300");
      libraryWriteUs += Us(Clock::now() - w0) / kWrites / 2;
      const auto writes = Exchanges(sim, 0x4201);
      if (!writes.empty())
        writeWireUs = qmx_wire_time_us(kBaud, 11, writes[0].first.size() + writes[0].second);

      // Supervision of 500 Float32 values.
      std::string ids;
      for (int k = 0; k < kSupervised; ++k) {
        const auto id = static_cast<std::uint16_t>(kFirstId + k);
        QMX_SetVarValue(id, 8, "0", 0);
        ids += (k ? "|" : "") + std::to_string(id);
      }
      QMX_ReadSupervisionData(ids.c_str());
      QMX_StartSupervisionCommunication();
      // Lets supervision get going before the log is cleared and the two-second window opens.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      sim.ClearFrameLog();
      const auto before = OtherThreads();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const auto after = OtherThreads();
      // Copied before the suspend call, so the batches counted belong to the window between the
      // snapshots.
      const auto lists = Exchanges(sim, 0x4104);
      QMX_SuspendSupervisionCommunication();
      qmxtest::WaitForJobState(0, 5000);
      QMX_Close();
      const ThreadUse worker = WorkerDelta(before, after);
      std::size_t idsAsked = 0;
      // Every request has 6 bytes besides its ids, and an id takes 2: a 206-byte request asks for
      // 100.
      for (const auto& [request, length] : lists) idsAsked += (request.size() - 6) / 2;
      const double batches = static_cast<double>(lists.size());
      // Scales the window to one pass over all values: 10 batches asking 1000 ids in total give 10
      // * 500 / 1000 = 5 batches per cycle.
      batchesPerCycle = idsAsked > 0 ? batches * kSupervised / static_cast<double>(idsAsked) : 0;
      if (batches > 0) {
        switchesPerBatch += worker.switches / batches / 2;
        cpuPerCycleMs += worker.cpuNs / 1e6 / batches * batchesPerCycle / 2;
      }

      // The bare host replays the same frames on the same terminal.
      {
        // The library closed the port above, and this scope closes the terminal again before the
        // next QMX_Open.
        BareHost bare(link);
        const auto b0 = Clock::now();
        for (int i = 0; i < kWrites && i < static_cast<int>(writes.size()); ++i)
          bare.Exchange(writes[i].first, writes[i].second);
        bareWriteUs += Us(Clock::now() - b0) / std::min<int>(kWrites, writes.size()) / 2;
        // The exchanges run on the calling thread, so its own counters are the bare host's cost.
        const std::string self = "/proc/thread-self";
        const ThreadUse b = UseOf(self);
        for (const auto& [request, length] : lists) bare.Exchange(request, length);
        const ThreadUse e = UseOf(self);
        if (batches > 0) {
          bareSwitchesPerBatch += (e.switches - b.switches) / batches / 2;
          bareCpuPerCycleMs += (e.cpuNs - b.cpuNs) / 1e6 / batches * batchesPerCycle / 2;
        }
      }
    }
    // Firmware, direct and tunnelled.
    if (QMX_Open(port) != 1) return state.SkipWithError("port did not open");
    std::string image(kImageSize, '\0');
    // i * 13 alone repeats every 256 bytes. Adding i >> 9 makes each 512-byte block start with a
    // different value (byte 0 is 0, byte 512 is 1), so swapped or repeated blocks show up in the
    // comparison.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + (i >> 9));
    const std::string path = source.File("image.bin");
    qmxtest::WriteWholeFile(path, image);
    direct = SendFirmware(sim, path, image, false);
    tunnel = SendFirmware(sim, path, image, true);
    QMX_Terminate();
  }
  if (!direct.intact || !tunnel.intact) state.SkipWithError("the image did not arrive intact");
  // The write's target: wire time, the slave's 3.5 characters before its
  // answer, the master's before the next request, and 0.3 ms.
  const double writeTargetUs = writeWireUs + 2 * t35Us + 300;
  state.counters["write_exchange_us"] = libraryWriteUs;
  state.counters["write_vs_wire_gaps_0.3ms"] = libraryWriteUs / writeTargetUs;
  state.counters["write_vs_bare_host"] = libraryWriteUs / bareWriteUs;
  state.counters["gap_cost_vs_wire"] = t35Us / writeWireUs;
  // The share of the elapsed time that wire and gaps account for: 1 would mean no other delay, and
  // lower is slower. The write ratios above run the other way.
  state.counters["fw_direct_vs_wire_gaps"] = direct.wireAndGapsMs / direct.elapsedMs;
  state.counters["fw_tunnel_vs_wire_gaps"] = tunnel.wireAndGapsMs / tunnel.elapsedMs;
  state.counters["worker_switches_per_batch"] = switchesPerBatch;
  state.counters["bare_switches_per_batch"] = bareSwitchesPerBatch;
  state.counters["cpu_per_cycle_vs_bare"] = cpuPerCycleMs / bareCpuPerCycleMs;
  state.counters["cpu_per_cycle_ms"] = cpuPerCycleMs;
  state.counters["batches_per_cycle"] = batchesPerCycle;
  state.counters["strict_drops"] = static_cast<double>(sim.StrictDrops());
}

// One iteration is required: the totals are divided by two rounds only, so a second iteration
// would double them.
BENCHMARK(LineTiming)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
