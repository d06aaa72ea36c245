// Windows has no pseudo-terminals: the endpoint never comes up, so the
// in-process simulator cannot start there and the tools talk to a real port.
#include <chrono>
#include <filesystem>
#include <string>

#include "pty_endpoint.h"

namespace qmxsim {

PtyEndpoint::PtyEndpoint(const std::string&, unsigned, bool) {
  problem_ = "no pseudo-terminals on Windows: give --port";
}

PtyEndpoint::~PtyEndpoint() = default;

std::size_t PtyEndpoint::Read(std::uint8_t*, std::size_t, int) {
  return 0;
}

std::size_t PtyEndpoint::ReadMicroseconds(std::uint8_t*, std::size_t, std::int64_t) {
  return 0;
}

bool PtyEndpoint::Write(const std::uint8_t*, std::size_t) {
  return false;
}

std::uint32_t PtyEndpoint::HostBaud() const {
  return 0;
}

void PtyEndpoint::DiscardInput() {}

std::string MakeTempComDir() {
  std::error_code error;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path(error) / ("qmx-com-" + std::to_string(stamp));
  if (error || !std::filesystem::create_directory(dir, error)) return std::string();
  return dir.string();
}

}  // namespace qmxsim
