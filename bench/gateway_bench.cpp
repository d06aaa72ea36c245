// qmx gateway under load, with a simulated controller on a terminal of this
// process: 20 libmodbus clients reading from the gateway's cache at once
// (requests per second, latency p50/p99), and a write's latency through the
// gateway against the same write made by the library directly (the serial
// write), both while supervision polls the same list. Prints its figures;
// `make gateway-bench` runs it.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qmx_runner.h"
#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kCom = 4;
constexpr int kClients = 20;
constexpr int kSeconds = 3;
constexpr int kWrites = 200;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts its own copy and takes the element at p * size: 200 values with p 0.5 give index 100. The
// clamp keeps p = 1 on the last element, and an empty list gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// at starts zeroed, so the bind asks for port 0 and the kernel picks a free one, which getsockname
// reads back. The socket is closed again so that the gateway can listen on that number.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  close(fd);
  return ntohs(at.sin_port);
}

// Returns null after freeing the context when the connection fails. Otherwise the caller owns the
// context and must both close and free it.
modbus_t* Connect(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Runs the two measurements in turn on the same simulated controller: first through the gateway
// process, then with the library in this process. The exit code is 0 only when the final targets
// hold; a setup failure returns 1 early.
int main() {
  qmxtest::ComDir com;
  qmxtest::TempDir dir;
  qmxsim::Simulator sim;
  if (!sim.Start(com.path(), kCom)) {
    std::fprintf(stderr, "simulator: %s\n", sim.Error().c_str());
    return 1;
  }
  const std::string map = dir.File("map.json");
  if (qmxtest::RunQmx({"--sim", "gateway", "--make-map", map}).exitCode != 0) return 1;
  const std::vector<std::string> port = {
      "--port", "COM" + std::to_string(kCom) + ":115200,E,8,1@247",
      "--set",  "Temp Directory=" + dir.path(),
      "--set",  "Log Directory=" + dir.path()};
  const int tcp = FreePort();
  std::vector<std::string> args = port;
  args.insert(args.end(), {"gateway", "--map", map, "--listen", "127.0.0.1:" + std::to_string(tcp),
                           "--max-clients", "32"});
  auto gateway = std::make_unique<qmxtest::BackgroundQmx>(args);
  // The clients connect without retrying, so they must not start before the gateway reports that
  // it listens.
  if (!gateway->WaitForOutput("Modbus TCP on", 15000)) {
    std::fprintf(stderr, "the gateway did not start: %s\n", gateway->Wait(2000).err.c_str());
    return 1;
  }
  // The setpoint's holding register (the map packs 0x1104 as --make-map does).
  nlohmann::json document = nlohmann::json::parse(qmxtest::ReadWholeFile(map));
  int setpoint = -1;
  for (const auto& entry : document["variables"]) {
    if (entry["id"] == "0x1104") setpoint = entry["address"].get<int>();
  }

  // Reads from the cache: 20 clients at once.
  std::vector<std::vector<double>> latencies(kClients);
  // Shared by the client threads, hence atomic. The latencies need no lock: the outer vector has
  // its full size beforehand, and each thread appends only to its own element.
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  // One deadline for all clients, fixed before the first thread starts, so connecting uses up part
  // of the 3 s. A read begun just before it still finishes and is counted.
  const auto end = Clock::now() + std::chrono::seconds(kSeconds);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      modbus_t* ctx = Connect(tcp);
      if (!ctx) {
        ++failures;
        return;
      }
      std::uint16_t words[10];
      while (Clock::now() < end) {
        auto start = Clock::now();
        // A read that fails still leaves its time in the samples, but a single failure is enough
        // to miss the targets at the end.
        if (modbus_read_registers(ctx, 0, 10, words) != 10) ++failures;
        latencies[i].push_back(Micros(Clock::now() - start));
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // Divides by the nominal duration: 30000 samples over 3 s are 10000 requests/s.
  const double rate = static_cast<double>(all.size()) / kSeconds;

  // Writes through the gateway: each answered once the controller confirmed.
  std::vector<double> gatewayWrites;
  modbus_t* ctx = Connect(tcp);
  for (int i = 0; ctx && i < kWrites; ++i) {
    auto start = Clock::now();
    // The values cycle through 400 to 449, so consecutive writes always differ; the direct writes
    // below use the same sequence.
    if (modbus_write_register(ctx, setpoint, static_cast<std::uint16_t>(400 + i % 50)) != 1) {
      ++failures;
    }
    gatewayWrites.push_back(Micros(Clock::now() - start));
    // The pause comes after the sample is taken and so is not part of the latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  if (ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  // The gateway has to end before the library opens the same COM port below.
  gateway->Signal(SIGINT);
  gateway->Wait(10000);

  // The same write made by the library directly, supervision running as in
  // the gateway.
  QMX_SetIniVar("Temp Directory", dir.path().c_str());
  QMX_SetIniVar("Log Directory", dir.path().c_str());
  std::vector<double> serialWrites;
  if (QMX_Open(("COM" + std::to_string(kCom) + ":115200,E,8,1@247").c_str()) == 1) {
    std::string ids;
    for (const auto& entry : document["variables"]) {
      std::uint16_t type = 0;
      char text[600] = {};
      // The map holds ids as hexadecimal text while the supervision list wants decimal: "0x1104"
      // becomes 4356. Base 16 accepts the 0x prefix.
      std::uint16_t id =
          static_cast<std::uint16_t>(std::stoul(entry["id"].get<std::string>(), nullptr, 16));
      QMX_ReadValue(id, &type, text);
      ids += (ids.empty() ? "" : "|") + std::to_string(id);
    }
    QMX_ReadSupervisionData(ids.c_str());
    QMX_StartSupervisionCommunication();
    for (int i = 0; i < kWrites; ++i) {
      const std::string value = std::to_string(400 + i % 50);
      auto start = Clock::now();
      int result = 0;
      // Result 2 means try again. The clock started before the loop, so the retries and their 2 ms
      // sleeps count towards the write's latency; any other result ends the loop, and only 1 is a
      // success.
      while ((result = QMX_WriteValue(0x1104, 5, value.c_str())) == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (result != 1) ++failures;
      serialWrites.push_back(Micros(Clock::now() - start));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    QMX_SuspendSupervisionCommunication();
  }
  // The library lets go of the line first, then the simulator at its other end stops.
  QMX_Terminate();
  sim.Stop();

  // The samples are in microseconds; dividing by 1000 gives the milliseconds that the report and
  // the targets use.
  const double p50 = Percentile(all, 0.50) / 1000, p99 = Percentile(all, 0.99) / 1000;
  const double gw50 = Percentile(gatewayWrites, 0.5) / 1000;
  const double se50 = Percentile(serialWrites, 0.5) / 1000;
  const double gw90 = Percentile(gatewayWrites, 0.9) / 1000;
  const double se90 = Percentile(serialWrites, 0.9) / 1000;
  std::printf(
      "gateway reads from the cache, %d clients, %d s: %.0f requests/s (%.1f x 2000), "
      "p50 %.3f ms, p99 %.3f ms (%.2f of 5 ms), %ld failed\n",
      kClients, kSeconds, rate, rate / 2000, p50, p99, p99 / 5, failures.load());
  std::printf(
      "write latency (FC 06, %d writes): through the gateway p50 %.2f ms p90 %.2f ms; "
      "the serial write p50 %.2f ms p90 %.2f ms; difference p50 %+.2f ms (limit +2 ms)\n",
      kWrites, gw50, gw90, se50, se90, gw50 - se50);
  // All four conditions must hold. The write target compares medians: with a serial p50 of 13 ms,
  // a gateway p50 of 14.5 ms passes and 15.5 ms does not. The p90 figures are printed but decide
  // nothing.
  bool ok = rate >= 2000 && p99 < 5 && gw50 <= se50 + 2 && failures == 0;
  std::printf("%s\n", ok ? "within the targets" : "OUTSIDE the targets");
  return ok ? 0 : 1;
}
