// How users name ports ("COM3:115200", "/dev/ttyUSB0:19200", "--port
// /dev/ttyUSB0 --baud 19200"), the private COM folder through which the
// library reaches a device path, why a port cannot be opened, and the
// library's link statistics text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qmxcli {

// A port text that cannot be understood (a usage error).
struct PortError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr unsigned kDefaultBaud = 115200;

struct PortPlan {
  // The library's port text: "COM3:19200,E,8,1@247" (or "COM1:..." for a
  // device path, reached through the private folder).
  std::string spec;
  unsigned comNumber = 0;
  unsigned baud = kDefaultBaud;
  std::optional<unsigned> address;  // from "@N" or --address
  // The device path the user named ("" for a COM name).
  std::string devicePath;
  // Things the user asked for that the line does not do ("framing is
  // always 8E1: N,8,2 ignored").
  std::vector<std::string> warnings;
};

// From --port (and --baud, --address when given). Throws PortError.
PortPlan PlanPort(const std::string& port, std::optional<unsigned> baud = std::nullopt,
                  std::optional<unsigned> address = std::nullopt);

// The device the library opens for COMn: $QMX_COM_DIR/COMn when that is set,
// else /dev/ttyS<n-1>.
std::string ComDevicePath(unsigned comNumber);
// The device a plan opens (its device path, or that of its COM name).
std::string DeviceOf(const PortPlan& plan);

// For a device path: a folder of this run's own with a link COM1 to the
// device, named to the library in QMX_COM_DIR, removed again by the
// destructor. Nothing is done for a COM name.
class PrivateComFolder {
 public:
  PrivateComFolder() = default;
  ~PrivateComFolder();
  PrivateComFolder(const PrivateComFolder&) = delete;
  PrivateComFolder& operator=(const PrivateComFolder&) = delete;
  // Throws std::runtime_error when the folder cannot be made.
  void Prepare(const PortPlan& plan);
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string link_;
};

// The library's reason of its last refusal (QMX_GetErrorText), "" when none.
std::string LibraryErrorText();
// Why the device of a plan cannot be used, checked before the library opens
// it ("" when it looks usable).
std::string PortProblem(const PortPlan& plan);
// After QMX_Open failed: the reason in words, from the library or from a
// check of the device; never empty.
std::string OpenFailureReason(const PortPlan& plan);

// The text of QMX_GetLinkStatistics: "exchanges=N;attempts=N;...".
struct LinkStatistics {
  std::map<std::string, long long> values;
  std::map<int, long long> exceptions;  // exception_<code>=N
  bool Has(const std::string& key) const { return values.count(key) != 0; }
  long long Get(const std::string& key) const;
  // attempts beyond the first of each exchange
  long long retries() const;
};
LinkStatistics ParseLinkStatistics(const std::string& text);
// Reads the library's statistics now.
LinkStatistics ReadLinkStatistics();
// "12 exchanges, 2 retries, 1 time-outs, 0 checksum errors, rtt p50 1.9 ms"
std::string LinkStatisticsSummary(const LinkStatistics& statistics);

}  // namespace qmxcli
