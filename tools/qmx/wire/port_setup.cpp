/*
 * Turns a port text plus an optional baud rate and address into a PortPlan, then helps to open
 * that plan and to explain a failure. PlanPort does the parsing and settles conflicts; the later
 * functions read its result. A device path reaches the library through a COM link in a private
 * folder, so Prepare has to run before the library opens the port, with the PrivateComFolder still
 * alive at that moment. The last functions turn the library's statistics text into counters and a
 * one-line summary.
 */
#include "wire/port_setup.h"

#include <cctype>
#include <cstdio>

#include "os/os.h"
#include "qmxlib.h"
#include "values/value_check.h"

namespace qmxcli {

namespace {

// Writes value only on success, so a caller's initial value survives a refusal. The limit must fit
// an unsigned, because the final cast is not checked again.
bool WholeUnsigned(const std::string& text, unsigned long long limit, unsigned* value) {
  long long number = 0;
  if (!ParseWholeInteger(text, &number) || number < 0 ||
      static_cast<unsigned long long>(number) > limit) {
    return false;
  }
  *value = static_cast<unsigned>(number);
  return true;
}

// Accepts either letter case and the numbers 1 to 255: "com12" gives 12, "COM256" fails. "COM0"
// fails too, but has already written 0 to number, so use number only after a true result.
bool IsComName(const std::string& text, unsigned* number) {
  if (text.size() < 4) return false;
  std::string head = text.substr(0, 3);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head != "COM") return false;
  std::string digits = text.substr(3);
  // Checked before parsing so that "COM+3" or "COM 3" is refused whatever the number parser
  // accepts.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  return WholeUnsigned(digits, 255, number) && *number >= 1;
}

// ",E,8,1": parity, data bits, stop bits; the line always runs 8E1.
void CheckFraming(const std::string& framing, PortPlan* plan) {
  if (framing.empty()) return;
  std::string upper;
  for (char c : framing) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "E,8,1" || upper == "8E1") return;
  // A warning rather than an error: the plan stays usable and its spec still says E,8,1.
  plan->warnings.push_back("the line always runs 8E1 (8 data bits, even parity, 1 stop bit): \"" +
                           framing + "\" is ignored");
}

}  // namespace

// Cuts the text from the right, then at the first colon. "COM3:19200,N,8,2@17" gives address 17,
// name "COM3", baud 19200 and framing "N,8,2", which adds a warning; the spec becomes
// "COM3:19200,E,8,1@17".
PortPlan PlanPort(const std::string& port, std::optional<unsigned> baud,
                  std::optional<unsigned> address) {
  if (port.empty()) throw PortError("--port is empty");
  PortPlan plan;
  std::string rest = port;
  // "@N": the device address at the end.
  std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    unsigned value = 0;
    std::string text = rest.substr(at + 1);
    // The limit of 255 only bounds the parse; 248 to 255 get through it and are refused by the
    // range test.
    if (!WholeUnsigned(text, 255, &value) || value < 1 || value > 247) {
      throw PortError("\"" + port + "\": the device address \"" + text +
                      "\" is not a number in 1..247");
    }
    plan.address = value;
    rest = rest.substr(0, at);
  }
  std::string name = rest;
  std::string framing;
  std::size_t colon = rest.find(':');
  std::optional<unsigned> textBaud;
  if (colon != std::string::npos) {
    name = rest.substr(0, colon);
    std::string tail = rest.substr(colon + 1);
    std::size_t comma = tail.find(',');
    // Without a comma the length is npos, so the whole tail is the baud text and framing stays
    // empty.
    std::string baudText = tail.substr(0, comma);
    if (comma != std::string::npos) framing = tail.substr(comma + 1);
    unsigned value = 0;
    if (!WholeUnsigned(baudText, 4000000, &value) || value == 0) {
      throw PortError("\"" + port + "\": the baud rate \"" + baudText + "\" is not a number");
    }
    textBaud = value;
  }
  // The same rate given in both places is accepted; two different rates stop here instead of one
  // silently winning.
  if (textBaud && baud && *textBaud != *baud) {
    throw PortError("\"" + port + "\" names " + std::to_string(*textBaud) + " baud but --baud " +
                    std::to_string(*baud));
  }
  if (baud && *baud == 0) throw PortError("--baud 0 is not a baud rate");
  plan.baud = textBaud ? *textBaud : baud ? *baud : kDefaultBaud;
  if (address) {
    if (*address < 1 || *address > 247) {
      throw PortError("--address " + std::to_string(*address) + " is not in 1..247");
    }
    // As with the baud rate, an address given twice must be the same both times.
    if (plan.address && *plan.address != *address) {
      throw PortError("\"" + port + "\" names address " + std::to_string(*plan.address) +
                      " but --address " + std::to_string(*address));
    }
    plan.address = address;
  }
  CheckFraming(framing, &plan);

  if (IsComName(name, &plan.comNumber)) {
    // The library's own form.
  } else if (name.find('/') != std::string::npos) {
    plan.devicePath = name;
    // The number is free to choose here because Prepare names the link after it; the spec and the
    // link must agree.
    plan.comNumber = 1;
  } else {
    throw PortError("\"" + port +
                    "\" names no port: give COMn[:baud] or a device path such as "
                    "/dev/ttyUSB0[:baud]");
  }
  plan.spec = "COM" + std::to_string(plan.comNumber) + ":" + std::to_string(plan.baud) + ",E,8,1";
  if (plan.address) plan.spec += "@" + std::to_string(*plan.address);
  return plan;
}

// COM3 maps to /dev/ttyS2 when the variable is empty or unset. Number 0 is handled apart, since
// subtracting 1 would wrap the unsigned value.
std::string ComDevicePath(unsigned comNumber) {
  std::string dir = os::GetEnv("QMX_COM_DIR");
  if (!dir.empty()) return dir + "/COM" + std::to_string(comNumber);
  return "/dev/ttyS" + std::to_string(comNumber == 0 ? 0 : comNumber - 1);
}

std::string DeviceOf(const PortPlan& plan) {
  return plan.devicePath.empty() ? ComDevicePath(plan.comNumber) : plan.devicePath;
}

PrivateComFolder::~PrivateComFolder() {
  os::RemoveLinkAndFolder(link_, folder_);
}

// Sets the environment variable last, once the link exists, so a failure on the way leaves the
// variable as it was.
void PrivateComFolder::Prepare(const PortPlan& plan) {
  if (plan.devicePath.empty()) return;
  folder_ = os::MakePrivateFolder("qmx-port-");
  if (folder_.empty()) throw std::runtime_error("cannot make a folder for the port link");
  link_ = folder_ + "/COM" + std::to_string(plan.comNumber);
  if (!os::MakeLink(plan.devicePath, link_)) {
    // Cleared because no link was made; folder_ is kept so that the destructor still removes the
    // folder.
    link_.clear();
    throw std::runtime_error("cannot link " + plan.devicePath + " into " + folder_);
  }
  os::SetEnv("QMX_COM_DIR", folder_);
}

std::string LibraryErrorText() {
  char text[512] = {};
  if (QMX_GetErrorText(text, sizeof text) <= 0) return "";
  return text;
}

std::string PortProblem(const PortPlan& plan) {
  return os::SerialDeviceProblem(DeviceOf(plan));
}

// Prefers the library's own reason, then the device check, then a fixed sentence, which is why the
// result is never empty.
std::string OpenFailureReason(const PortPlan& plan) {
  std::string reason = LibraryErrorText();
  if (!reason.empty()) return reason;
  std::string device = DeviceOf(plan);
  std::string problem = os::SerialDeviceProblem(device);
  if (!problem.empty()) return device + ": " + problem;
  return device + ": the library refused to open it";
}

// A missing key reads as 0; use Has to tell it from a counter that is really 0.
long long LinkStatistics::Get(const std::string& key) const {
  auto found = values.find(key);
  return found == values.end() ? 0 : found->second;
}

// 15 attempts for 12 exchanges give 3 retries. A negative difference, as when "attempts" is
// missing, counts as 0.
long long LinkStatistics::retries() const {
  long long extra = Get("attempts") - Get("exchanges");
  return extra > 0 ? extra : 0;
}

// Splits at semicolons and skips items with no equals sign, an empty key or a value that is not a
// whole number. A repeated key keeps its last value.
LinkStatistics ParseLinkStatistics(const std::string& text) {
  LinkStatistics statistics;
  std::size_t start = 0;
  // Equality is allowed because a trailing semicolon leaves start at the end, where substr still
  // gives an empty item.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    std::string item =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t equals = item.find('=');
    long long value = 0;
    if (equals != std::string::npos && equals > 0 &&
        ParseWholeInteger(item.substr(equals + 1), &value)) {
      std::string key = item.substr(0, equals);
      statistics.values[key] = value;
      const std::string prefix = "exception_";
      long long code = 0;
      if (key.compare(0, prefix.size(), prefix) == 0 &&
          ParseWholeInteger(key.substr(prefix.size()), &code)) {
        // "exception_2=3" is stored twice: under its full key in values and as 2 -> 3 here.
        statistics.exceptions[static_cast<int>(code)] = value;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return statistics;
}

// When the library gives no text the result is empty, so its counters read as 0.
LinkStatistics ReadLinkStatistics() {
  char text[2048] = {};
  if (QMX_GetLinkStatistics(text, sizeof text) <= 0) return {};
  return ParseLinkStatistics(text);
}

std::string LinkStatisticsSummary(const LinkStatistics& s) {
  char rtt[64];
  // The counter is in microseconds: 1900 prints as 1.9 ms.
  std::snprintf(rtt, sizeof rtt, "rtt p50 %.1f ms",
                static_cast<double>(s.Get("rtt_p50_us")) / 1000.0);
  return std::to_string(s.Get("exchanges")) + " exchanges, " + std::to_string(s.retries()) +
         " retries, " + std::to_string(s.Get("timeouts")) + " time-outs, " +
         std::to_string(s.Get("crc_errors")) + " checksum errors, " +
         std::to_string(s.Get("exceptions")) + " exceptions, " + rtt;
}

}  // namespace qmxcli
