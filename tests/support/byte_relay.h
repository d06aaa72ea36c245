// A byte-logging relay between the library and a peer, on two
// pseudo-terminals: the library opens <comDir>/COM<port>, the relay passes
// every byte on to the peer's terminal and back, and logs each piece with the
// time it passed. The ground truth of what went over the line, and when.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmxtest {

struct RelayedPiece {
  bool toPeer = false;  // from the library to the peer (a request)
  std::int64_t timeUs = 0;
  std::vector<std::uint8_t> bytes;
};

class ByteRelay {
 public:
  // Publishes comDir/COM<port> for the library and opens peerTerminal (the
  // peer's side, e.g. a simulator's slavePath()).
  ByteRelay(const std::string& comDir, unsigned port, const std::string& peerTerminal);
  ~ByteRelay();
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  bool ok() const { return hostMaster_ >= 0 && peer_ >= 0; }
  std::vector<RelayedPiece> Pieces() const;

  // The silences before each request that followed an answer (the first
  // piece to the peer after a piece to the library), in microseconds.
  std::vector<std::int64_t> GapsBeforeRequests() const;

 private:
  void Run();

  int hostMaster_ = -1;
  int hostSlaveKeepAlive_ = -1;
  int peer_ = -1;
  std::string link_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RelayedPiece> pieces_;
  std::thread thread_;
};

}  // namespace qmxtest
