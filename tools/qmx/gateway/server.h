// The gateway's Modbus TCP side: the answer to each request, worked out from
// the register cache (reads) or by a write to the controller (writes), and
// the TCP server that frames requests by their MBAP length, one thread per
// client, so that a stalled client or a slow serial write holds no other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cache.h"
#include "live/watcher.h"
#include "os/os.h"

namespace qmxgateway {

// Modbus exception codes the gateway answers with.
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalAddress = 0x02;
inline constexpr std::uint8_t kIllegalValue = 0x03;
inline constexpr std::uint8_t kDeviceFailure = 0x04;
inline constexpr std::uint8_t kDeviceBusy = 0x06;
inline constexpr std::uint8_t kPathUnavailable = 0x0A;
inline constexpr std::uint8_t kTargetFailed = 0x0B;

struct Cidr {
  qmxcli::os::IpAddress address{};
  unsigned bits = 0;  // of the 128 (an IPv4 /24 is /120 here)
};
// "10.0.0.0/8", "192.168.1.7" (a /32), "fd00::/8"; nullopt otherwise.
std::optional<Cidr> ParseCidr(const std::string& text);
bool IsLoopback(const qmxcli::os::IpAddress& address);
// Loopback peers always; others only when a rule takes them.
bool PeerAllowed(const qmxcli::os::IpAddress& address, const std::vector<Cidr>& allow);

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 5020;
  std::vector<Cidr> allow;
  unsigned maxClients = 16;
  bool readOnly = false;
  std::uint8_t unmappedException = kIllegalAddress;
  // A request begun must be complete within this; an answer must leave
  // within sendTimeoutMs. Clients that do neither are dropped.
  int frameTimeoutMs = 2000;
  int sendTimeoutMs = 2000;
};

// What the answers need from the rest of the gateway.
struct Backend {
  // The link is up and the values are no older than three supervision cycles.
  std::function<bool()> fresh;
  // Writes the value text to the controller: 0 when it confirmed, else the
  // exception code to answer with.
  std::function<std::uint8_t(const Entry&, const std::string&)> write;
  // The strict value check, before anything is written.
  std::function<bool(int type, const std::string&)> check;
  std::function<std::vector<qmxcli::IdentificationObject>()> identification;
};

class Responder {
 public:
  Responder(RegisterCache& cache, Backend backend, const ServerOptions& options);
  // A whole request (MBAP header and PDU) into its answer, header included.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& adu);
  // The PDU of the answer to a request PDU.
  std::vector<std::uint8_t> AnswerPdu(const std::uint8_t* pdu, std::size_t size);

 private:
  std::vector<std::uint8_t> Read(std::uint8_t function, Table table, std::uint16_t address,
                                 std::uint16_t count);
  // 0 when written, else the exception code.
  std::uint8_t Write(Table table, std::uint16_t address, const std::vector<std::uint16_t>& words);
  std::uint8_t Mapped(Table table, std::uint16_t address, std::uint16_t count) const;
  std::vector<std::uint8_t> Identification(const std::uint8_t* pdu, std::size_t size);

  RegisterCache& cache_;
  Backend backend_;
  ServerOptions options_;
};

struct ServerCounters {
  std::atomic<unsigned long long> requests{0};
  std::atomic<unsigned long long> exceptions{0};
  std::atomic<unsigned long long> clients{0};
  std::atomic<unsigned long long> refused{0};  // not allowed, or over the limit
  std::atomic<unsigned long long> dropped{0};  // garbage, a stall
};

class TcpServer {
 public:
  TcpServer(Responder& responder, ServerOptions options);
  ~TcpServer();
  bool Listen(std::string* error);
  int port() const { return port_; }
  // Accepts clients until keepGoing() turns false, then closes them all.
  void Run(const std::function<bool()>& keepGoing);
  const ServerCounters& counters() const { return counters_; }

 private:
  struct Client {
    int socket = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(Client* client);
  void Reap(bool all);

  Responder& responder_;
  ServerOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex clientsMutex_;
  std::vector<std::unique_ptr<Client>> clients_;
  ServerCounters counters_;
};

}  // namespace qmxgateway
