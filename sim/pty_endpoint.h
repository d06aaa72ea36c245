// The peer side of a serial line: the master of a pseudo-terminal whose
// slave is published as COMn in a folder (the QMX_COM_DIR mapping), so the
// library opens it like any COM port. Used by the simulator and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmxsim {

class PtyEndpoint {
 public:
  // Creates the pair and the link comDir/COM<port> to its slave. With
  // exclusive, a link to a terminal that still exists (another peer serves
  // that name) is left alone and the endpoint is not ok(); see problem().
  PtyEndpoint(const std::string& comDir, unsigned port, bool exclusive = false);
  ~PtyEndpoint();
  PtyEndpoint(const PtyEndpoint&) = delete;
  PtyEndpoint& operator=(const PtyEndpoint&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& linkPath() const { return linkPath_; }
  const std::string& slavePath() const { return slavePath_; }
  // Why the endpoint is not ok ("" when it is).
  const std::string& problem() const { return problem_; }

  // Reads what is available, waiting at most waitMs for the first byte.
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity, int waitMs);
  // The same with the wait in microseconds (the line's 3.5 characters).
  std::size_t ReadMicroseconds(std::uint8_t* buffer, std::size_t capacity, std::int64_t waitUs);
  // Writes all bytes.
  bool Write(const std::uint8_t* bytes, std::size_t count);
  // The baud rate the host last set on its side of the line (0 if unknown).
  std::uint32_t HostBaud() const;
  // Discards anything the host sent that has not been read.
  void DiscardInput();

 private:
  int master_ = -1;
  int slaveKeepAlive_ = -1;  // keeps the line up while no host has it open
  std::string linkPath_;
  std::string slavePath_;
  std::string problem_;
};

// A fresh temporary folder for COM links (removed by the caller).
std::string MakeTempComDir();

}  // namespace qmxsim
