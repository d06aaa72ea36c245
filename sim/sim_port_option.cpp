/*
 * Splits the option from the right: the address after '@' is cut off first, then the line settings
 * after ':', and what remains is the COM number. Each part is checked against its range. The
 * result is stored only when all of them pass, so on failure the caller's PortOption is untouched
 * and error holds the reason.
 */
#include "sim_port_option.h"

#include <cctype>

namespace qmxsim {
namespace {

// Digits only, at most max; false otherwise.
bool ReadNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // Empty text is a failure, not 0. Leading zeros are accepted, so "007" reads as 7.
  if (text.empty() || text.size() > 10) return false;
  unsigned long number = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number > max) return false;
  *value = number;
  return true;
}

}  // namespace

bool ParsePortOption(const std::string& text, PortOption* port, std::string* error) {
  std::string rest = text;
  std::string address;
  const std::size_t at = rest.find('@');
  const bool hasAddress = at != std::string::npos;
  if (hasAddress) {
    address = rest.substr(at + 1);
    rest.erase(at);
  }
  std::string line;
  const std::size_t colon = rest.find(':');
  const bool hasLine = colon != std::string::npos;
  if (hasLine) {
    line = rest.substr(colon + 1);
    rest.erase(colon);
  }
  // The prefix may be in either case. A bare "COM" is too short to lose it and then fails as a
  // number.
  if (rest.size() > 3 && (rest[0] == 'C' || rest[0] == 'c') && (rest[1] == 'O' || rest[1] == 'o') &&
      (rest[2] == 'M' || rest[2] == 'm')) {
    rest.erase(0, 3);
  }
  unsigned long number = 0;
  if (!ReadNumber(rest, 255, &number) || number == 0) {
    *error = "--port " + text +
             ": expected COM<N> or N (1..255), optionally with :BAUD and @ADDRESS, as qmx "
             "--port takes it (the simulator makes its own pseudo-terminal)";
    return false;
  }
  PortOption parsed;
  parsed.number = static_cast<unsigned>(number);
  if (hasLine) {
    // "19200" or "19200,E,8,1": the simulated line is always 8E1.
    const std::string baud = line.substr(0, line.find(','));
    unsigned long value = 0;
    // A colon with nothing after it is refused here; it does not fall back to the scenario's rate.
    if (!ReadNumber(baud, 4000000, &value) || value == 0) {
      *error = "--port " + text + ": the baud rate is not a number (1..4000000)";
      return false;
    }
    parsed.baud = static_cast<std::uint32_t>(value);
  }
  if (hasAddress) {
    unsigned long value = 0;
    const bool hex =
        address.size() > 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X');
    if (hex) {
      value = 0;
      for (std::size_t i = 2; i < address.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                      : -1;
        // At most three hex digits: 0xF7 gives 15 * 16 + 7 = 247, and 0x0F7 the same.
        if (digit < 0 || i > 4) {
          value = 0;
          break;
        }
        value = value * 16 + static_cast<unsigned long>(digit);
      }
    } else if (!ReadNumber(address, 247, &value)) {
      value = 0;
    }
    // Zero also stands for an unreadable address, so bad digits and an empty text after '@' are
    // refused here too.
    if (value < 1 || value > 247) {
      *error = "--port " + text + ": the address is not 1..247";
      return false;
    }
    parsed.address = static_cast<unsigned>(value);
  }
  *port = parsed;
  return true;
}

}  // namespace qmxsim
