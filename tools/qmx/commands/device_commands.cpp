// scan, id, clock, reboot: the controller as a whole.
#include <CLI/CLI.hpp>

#include "app/commands.h"
#include "qmxlib.h"
#include "qmxlib_protocol.h"

namespace qmxcli {

namespace {

// Identification texts have no bound the library states; this is ample.

// Object values are 8-bit bytes: JSON carries them as the Latin-1 characters.
std::string Latin1ToUtf8(const std::string& bytes) {
  // Bytes below 0x80 are the same in UTF-8 and are copied; each higher byte becomes two. For 0xE9
  // the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9, which is the UTF-8 form of
  // that Latin-1 character.
  std::string text;
  // The loop variable must be unsigned: where char is signed, a byte of 0x80 or more would be
  // negative, pass the test below and be copied raw, which is not valid UTF-8.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// Builds the JSON twin of PrintIdent, one entry per object in the order given. The values pass
// through Latin1ToUtf8 first, because a JSON string must hold valid UTF-8 and an object value may
// hold arbitrary bytes.
Json IdentJson(const std::vector<IdentObject>& objects) {
  Json list = Json::array();
  for (const IdentObject& object : objects) {
    char id[8];
    std::snprintf(id, sizeof id, "0x%02X", object.id);
    list.push_back(
        {{"id", id}, {"name", IdentObjectName(object.id)}, {"value", Latin1ToUtf8(object.value)}});
  }
  return list;
}

void PrintIdent(const Output& out, const std::vector<IdentObject>& objects) {
  for (const IdentObject& object : objects) {
    char line[256];
    // Only the id and the padded name go through the fixed buffer. The value is appended as a
    // std::string on the next line, so its length is not limited by the 256 characters.
    std::snprintf(line, sizeof line, "  0x%02X %-20s ", object.id, IdentObjectName(object.id));
    out.Text(line + object.value);
  }
}

// Lets the library search the ports, then reports where the controller answered. The
// identification text that the search brings back is parsed here, so no second read is needed for
// the object list.
void RunScan(Session& session, Output& out) {
  std::vector<char> ident(kIdentCapacity, '\0');
  std::uint16_t port = 0;
  std::uint32_t baud = 0;
  std::string ports;
  // Each name is added with a leading space, so the list can follow the word "scanning" directly,
  // and an empty string means that no devices were listed.
  for (const std::string& device : session.scanDevices()) ports += " " + device;
  out.Note(ports.empty() ? "scanning COM1..COM32 at 115200..9600 baud"
                         : "scanning" + ports + " at 115200..9600 baud");
  if (QMX_AutoScan(ident.data(), &port, &baud) != 1) {
    throw Failure("scan: no controller answered", TakeStatus());
  }
  auto objects = ParseIdentification(ident.data());
  out.Text("found a controller on " + ScannedPortName(session, port) + " at " +
           std::to_string(baud) + " baud");
  // Port numbers count from 1 and the device list from 0, so port 1 is element 0. The range test
  // also covers an empty list; the "device" field is then left out and only the number and the COM
  // name are reported.
  if (port >= 1 && port <= session.scanDevices().size()) {
    out.result()["device"] = session.scanDevices()[port - 1];
  }
  PrintIdent(out, objects);
  out.result()["port"] = port;
  out.result()["portName"] = "COM" + std::to_string(port);
  out.result()["baud"] = baud;
  out.result()["objects"] = IdentJson(objects);
}

// Unlike RunScan, this reads the objects over the port that is already open, and shares only the
// printing and the JSON form with it.
void RunId(Session& session, Output& out) {
  auto objects = ReadDeviceObjects();
  out.Text("controller on " + session.portText() + ":");
  PrintIdent(out, objects);
  out.result()["objects"] = IdentJson(objects);
}

// "YYYY-MM-DD hh:mm:ss" with every field in its range; the library would
// roll month 13 into the next year.
void CheckClockText(const std::string& text) {
  // The field widths stop a number from running on: at most four digits for the year and two for
  // the others. The extra %c catches anything after the seconds, so "2024-03-05 14:03:07Z" gives 7
  // fields and a text without seconds gives 5; both are refused because exactly 6 are wanted.
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &year, &month, &day, &hour,
                           &minute, &second, &tail);
  // Throws in every case, so each check below can rely on the ones before it having passed.
  auto refuse = [&](const std::string& why) {
    throw UsageError("clock --set \"" + text + "\": " + why +
                     " (give \"YYYY-MM-DD hh:mm:ss\" or \"now\")");
  };
  // An empty text also ends here, since sscanf then returns EOF. RunClock uses the empty text for
  // "now", so an empty --set must not get that far.
  if (fields != 6) refuse("not a date and time");
  if (year < 1970 || year > 2105) refuse("year " + std::to_string(year) + " is not in 1970..2105");
  // Must come before the table lookup below, which uses month - 1 as its index.
  if (month < 1 || month > 12) refuse("month " + std::to_string(month) + " is not in 1..12");
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years: 2024 and 2000 have a 29 February, 2100 has not. For 2023-02-29 the limit
  // stays at 28 and the message says "1..28".
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) {
    refuse("day " + std::to_string(day) + " is not in 1.." + std::to_string(days));
  }
  if (hour > 23) refuse("hour " + std::to_string(hour) + " is not in 0..23");
  if (minute > 59) refuse("minute " + std::to_string(minute) + " is not in 0..59");
  if (second > 59) refuse("second " + std::to_string(second) + " is not in 0..59");
}

// A null setText means that the clock is only read. When a time is set, the write comes first, so
// the clock printed afterwards is the controller's reading after the change.
void RunClock(Output& out, const std::string* setText) {
  if (setText) {
    // The word "now" is handed to the library as an empty text, and the result field turns it back
    // into "now".
    std::string text = *setText == "now" ? std::string() : *setText;
    if (QMX_WriteDateTime(text.c_str()) != 1) FailWithStatus("set clock");
    out.result()["set"] = text.empty() ? "now" : text;
  }
  char clock[64] = {};
  if (QMX_ReadDateTime(clock) != 1) FailWithStatus("read clock");
  char local[32] = {};
  // Taken right after the controller's clock, so that the two printed times can be compared.
  QMX_GetLocalTime(local);
  out.Text(std::string("controller clock: ") + clock);
  out.Text(std::string("computer clock:   ") + local);
  out.result()["clock"] = clock;
  out.result()["computer"] = local;
}

}  // namespace

// Declares the four commands and registers how each one runs. Nothing is executed here: the
// lambdas run later, after the command line has been parsed.
void AddDeviceCommands(CLI::App& app, Registry& registry) {
  auto* scan = app.add_subcommand(
      "scan",
      "Search the serial ports at 115200..9600 baud for the controller (QMX_AutoScan):\n"
      "  the COMn of $QMX_COM_DIR when set, else this computer's serial devices\n"
      "  example: qmx scan");
  registry.push_back({scan, Connect::Scan, RunScan});

  auto* id =
      app.add_subcommand("id", "Read the controller's identification objects\n  example: qmx id");
  registry.push_back({id, Connect::Open, RunId});

  auto* clock = app.add_subcommand(
      "clock",
      "Read the controller's clock, or set it first\n"
      "  examples: qmx clock   qmx clock --set \"2024-03-05 14:03:07\"   qmx clock --set now");
  // CLI11 keeps a reference to this string and fills it during parsing, after this function has
  // returned. The shared pointer captured by the lambdas keeps it alive until then.
  auto setText = std::make_shared<std::string>();
  auto* setOption =
      clock->add_option("--set", *setText, "date and time to set, or \"now\"")->type_name("TEXT");
  // The option's count, not the text, tells whether --set was given. The last lambda checks the
  // arguments: "now" skips CheckClockText because it is not in the date format, and any other text
  // must pass.
  registry.push_back({clock, Connect::Open,
                      [setText, setOption](Session&, Output& out) {
                        RunClock(out, setOption->count() > 0 ? setText.get() : nullptr);
                      },
                      [setText, setOption](const GlobalOptions&) {
                        if (setOption->count() > 0 && *setText != "now") CheckClockText(*setText);
                      }});

  auto* reboot = app.add_subcommand("reboot", "Reboot the controller\n  example: qmx reboot");
  registry.push_back({reboot, Connect::Open, [](Session&, Output& out) {
                        if (QMX_Reboot() != 1) FailWithStatus("reboot");
                        out.Text("the controller reboots");
                        out.result()["rebooting"] = true;
                      }});
}

}  // namespace qmxcli
