/*
 * Turns JSON text into a Scenario and calendar text into device seconds. The entry points meet in
 * ParseScenario, which runs Parse on a fresh Scenario; Parse goes through the sections and hands
 * variables, alarms, faults and the line to helpers of their own. The helpers report trouble by
 * throwing, and ParseScenario turns that into false and a message. Integers pass a range check
 * before they are narrowed, and a key that is left out takes the default written where it is read
 * or the one its struct starts with. Variables are read before functions, because a function also
 * takes a place among the variables.
 */
#include "sim_scenario.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "sim_values.h"

namespace qmxsim {

namespace {

using nlohmann::json;

// An edit here must still pass ParseScenario, or DefaultScenario throws. The raw string ends at
// the closing parenthesis followed by json and a quote, so quotes and parentheses inside need no
// escapes.
const char kDefaultJson[] = R"json({
  "address": 247,
  "baud": 115200,
  "checkHostBaud": true,
  "bootMs": 2000,
  "identification": {
    "perAnswer": 0,
    "objects": [
      {"id": "0x00", "value": "QMX Controls"},
      {"id": "0x01", "value": "QMX-200"},
      {"id": "0x02", "value": "2.4.1"},
      {"id": "0x03", "value": "https://controls.example/qmx"},
      {"id": "0x04", "value": "QMX Field Controller"},
      {"id": "0x05", "value": "FC-200"},
      {"id": "0x06", "value": "Pump station"},
      {"id": "0x80", "value": "SN 200-000147"}
    ]
  },
  "clock": "host",
  "variables": [
    {"id": "0x1000", "name": "Cycle counter", "type": "UInt32", "value": 0, "writable": false,
     "live": {"kind": "counter", "periodMs": 100, "step": 1}},
    {"id": "0x1001", "name": "Flow", "type": "Float32", "value": 0,
     "live": {"kind": "sine", "periodMs": 10000, "amplitude": 50, "offset": 50}},
    {"id": "0x1002", "name": "Tank temperature", "type": "Float32", "value": 20,
     "live": {"kind": "randomWalk", "periodMs": 250, "step": 0.5, "min": 0, "max": 40, "seed": 7}},
    {"id": "0x1003", "name": "Pressure", "type": "Int16", "value": 0,
     "live": {"kind": "sine", "periodMs": 4000, "amplitude": 1000, "offset": 0}},
    {"id": "0x1100", "type": "Bool", "value": true},
    {"id": "0x1101", "type": "Int8", "value": -5},
    {"id": "0x1102", "type": "UInt8", "value": 200},
    {"id": "0x1103", "type": "Int16", "value": -300},
    {"id": "0x1104", "name": "Setpoint", "type": "UInt16", "value": 300},
    {"id": "0x1105", "type": "Int32", "value": -70000},
    {"id": "0x1106", "type": "UInt32", "value": 4000000000},
    {"id": "0x1107", "type": "Float32", "value": 1.25},
    {"id": "0x1108", "type": "Float64", "value": 3.14159265358979},
    {"id": "0x1109", "type": "Enum", "value": 3},
    {"id": "0x110A", "type": "String", "value": "QMX-200"},
    {"id": "0x110B", "type": "Binary", "value": "00FF10"},
    {"id": "0x1200", "name": "Firmware build", "type": "UInt16", "value": 1234, "writable": false},
    {"id": "0x1201", "type": "UInt16", "value": 0, "readable": false}
  ],
  "functions": [
    {"id": "0x3000", "durationMs": 600},
    {"id": "0x3001", "durationMs": 200, "stageMs": {"2": 1000}}
  ],
  "alarms": {
    "pageSize": 8,
    "pending": [
      {"number": 17, "class": 1, "state": 2, "occurred": "2021-06-01 08:15:00", "acknowledged": "2021-06-01 08:20:30"},
      {"number": 42, "class": 2, "state": 1, "occurred": "2021-06-02 10:00:00"}
    ],
    "historical": [
      {"number": 5, "class": 0, "state": 3, "occurred": "2021-05-30 12:00:00", "acknowledged": "2021-05-30 12:01:00", "cleared": "2021-05-30 12:30:00"},
      {"number": 9, "class": 1, "state": 3, "occurred": "2021-05-31 07:45:10", "cleared": "2021-05-31 08:00:00"}
    ]
  },
  "files": {"busyPolls": 0, "busyCode": 6, "saveDir": ""},
  "tunnel": {"bootMs": 0},
  "faults": {"seed": 1, "pace": false, "rules": []},
  "line": {"echo": false, "strict": false, "usbLatencyMs": 0, "usbChunk": 64, "dropouts": []}
}
)json";

// A number given as a JSON number or as a text (decimal or 0x hex).
long long Integer(const json& j, const char* what) {
  if (j.is_number_integer()) return j.get<long long>();
  if (j.is_number_unsigned()) return static_cast<long long>(j.get<unsigned long long>());
  if (j.is_string()) {
    const std::string text = j.get<std::string>();
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x1000" gives 4096, "247" gives 247, and a leading
    // zero means octal, so "010" gives 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    // The text must be used up to its end, so "12ms" is refused. The test for empty is needed
    // because strtoll stops at the terminator of an empty text and would pass it as 0.
    if (!text.empty() && *end == '\0') return v;
  }
  // Fractions such as 2.5, booleans, null, arrays and objects end here too.
  throw std::runtime_error(std::string(what) + ": not an integer: " + j.dump());
}

// Both limits are allowed values. Callers cast the result to narrower types, and the check keeps
// those casts from cutting a value: an address of 300 throws here instead of becoming 44 in eight
// bits. The name in what goes into the message, so that the writer of the scenario finds the
// field.
long long IntegerIn(const json& j, const char* what, long long lo, long long hi) {
  long long v = Integer(j, what);
  if (v < lo || v > hi) throw std::runtime_error(std::string(what) + ": out of range: " + j.dump());
  return v;
}

// A text is tried as a calendar time first and then as an integer, so "1970-01-02 00:00:00",
// "86400" and 86400 mean the same second. A malformed date therefore fails with the "not an
// integer" message of the second attempt.
std::uint32_t TimeValue(const json& j, const char* what) {
  if (j.is_string()) {
    std::uint32_t seconds = 0;
    if (ParseDeviceTime(j.get<std::string>(), &seconds)) return seconds;
  }
  return static_cast<std::uint32_t>(IntegerIn(j, what, 0, 0xFFFFFFFFll));
}

// The type decides which JSON forms are taken: String and Binary need a text, the numeric types
// take a boolean, a number or a text. The id serves the messages alone and appears there in
// decimal, so 0x1104 is reported as variable 4356.
std::vector<std::uint8_t> ValueBytes(std::uint8_t type, const json& j, std::uint16_t id) {
  const std::string where = "variable " + std::to_string(id);
  if (type == kString || type == kBinary) {
    if (!j.is_string()) throw std::runtime_error(where + ": value must be a text");
    auto bytes = EncodeText(type, j.get<std::string>());
    if (!bytes) throw std::runtime_error(where + ": value does not fit its type");
    return *bytes;
  }
  if (j.is_boolean()) return EncodeNumber(type, j.get<bool>() ? 1 : 0);
  // A double holds 32-bit integers exactly. A number too large for an integer type is not refused
  // but wraps in EncodeNumber: 300 for a UInt8 is stored as 44.
  if (j.is_number()) return EncodeNumber(type, j.get<double>());
  if (j.is_string()) {
    // This path takes forms such as "0x1F" or "true". A text that does not fit falls through to
    // the error below.
    auto bytes = EncodeText(type, j.get<std::string>());
    if (bytes) return *bytes;
  }
  throw std::runtime_error(where + ": bad value " + j.dump());
}

// Needs id and type, since at() throws when a key is missing; the rest has defaults. The type is
// settled before the value because it decides how the value is encoded.
Variable ParseVariable(const json& j) {
  Variable v;
  v.id = static_cast<std::uint16_t>(IntegerIn(j.at("id"), "variable id", 0, 0xFFFF));
  const json& type = j.at("type");
  // A type may be given by name or by number. TypeFromName reports an unknown name as 0, which the
  // next check refuses; a number outside 1 to 13 already throws in IntegerIn.
  v.type = type.is_string() ? TypeFromName(type.get<std::string>())
                            : static_cast<std::uint8_t>(IntegerIn(type, "type", 1, 13));
  if (v.type == 0) throw std::runtime_error("variable " + std::to_string(v.id) + ": unknown type");
  if (j.contains("value"))
    v.value = ValueBytes(v.type, j["value"], v.id);
  else
    v.value = v.type == kString || v.type == kBinary ? Bytes{} : EncodeNumber(v.type, 0);
  // Both default to true, so a scenario names just the restrictions. A value that is not a boolean
  // makes value() throw.
  v.readable = j.value("readable", true);
  v.writable = j.value("writable", true);
  if (j.contains("live")) {
    const json& l = j["live"];
    // A live section without a kind counts as "none", but its other keys are still read and
    // checked.
    const std::string kind = l.value("kind", "none");
    if (kind == "counter")
      v.live.kind = LiveBehaviour::Kind::Counter;
    else if (kind == "sine")
      v.live.kind = LiveBehaviour::Kind::Sine;
    else if (kind == "randomWalk")
      v.live.kind = LiveBehaviour::Kind::RandomWalk;
    else if (kind != "none")
      throw std::runtime_error("variable " + std::to_string(v.id) + ": unknown live kind " + kind);
    // Bool, Enum and Function count as numeric here; String and Binary have no number that could
    // move.
    if (v.live.kind != LiveBehaviour::Kind::None && !IsNumeric(v.type))
      throw std::runtime_error("variable " + std::to_string(v.id) +
                               ": live values need a number type");
    // The default is wrapped in json so that value() returns the raw element and IntegerIn can
    // take a number or a text. With a plain int default, value() would convert by itself and throw
    // on "0x10". The same form is used for the other integers with defaults.
    v.live.periodMs = IntegerIn(l.value("periodMs", json(1000)), "periodMs", 1, 1ll << 40);
    v.live.step = l.value("step", 1.0);
    v.live.amplitude = l.value("amplitude", 1.0);
    v.live.offset = l.value("offset", 0.0);
    // Limits this wide leave a value practically unbounded when the scenario names none.
    v.live.min = l.value("min", -1e300);
    v.live.max = l.value("max", 1e300);
    v.live.seed =
        static_cast<std::uint32_t>(IntegerIn(l.value("seed", json(1)), "seed", 0, 0xFFFFFFFFll));
  }
  return v;
}

// The number is the one required key. A time that is not given keeps the value Alarm starts with.
Alarm ParseAlarm(const json& j) {
  Alarm a;
  a.number = static_cast<std::uint16_t>(IntegerIn(j.at("number"), "alarm number", 0, 0xFFFF));
  a.alarmClass =
      static_cast<std::uint8_t>(IntegerIn(j.value("class", json(0)), "alarm class", 0, 255));
  // The default 1 is the state RaiseAlarm gives a new alarm; ClearAlarm sets 3.
  a.state = static_cast<std::uint8_t>(IntegerIn(j.value("state", json(1)), "alarm state", 0, 255));
  // time1..time3: the names of scenario files written before the alarm
  // fields were named for what they are.
  auto time = [&](const char* name, const char* oldName, std::uint32_t* into) {
    // The present name wins when a scenario holds both, and the old one is then not even parsed.
    if (j.contains(name)) {
      *into = TimeValue(j[name], name);
    } else if (j.contains(oldName)) {
      *into = TimeValue(j[oldName], oldName);
    }
  };
  time("occurred", "time1", &a.time1);
  time("acknowledged", "time2", &a.time2);
  time("cleared", "time3", &a.time3);
  return a;
}

// The three filters (request code, function code, id) are set when their key is present and
// otherwise keep the values FaultRule starts with. The remaining fields get their defaults here,
// whichever action the rule names.
FaultRule ParseFault(const json& j) {
  FaultRule r;
  if (!ActionFromName(j.at("action").get<std::string>(), &r.action))
    throw std::runtime_error("fault: unknown action " + j["action"].dump());
  if (j.contains("requestCode"))
    r.requestCode = static_cast<int>(IntegerIn(j["requestCode"], "requestCode", 0, 0xFFFF));
  if (j.contains("functionCode"))
    r.functionCode = static_cast<int>(IntegerIn(j["functionCode"], "functionCode", 0, 0xFF));
  if (j.contains("id")) r.id = static_cast<int>(IntegerIn(j["id"], "fault id", 0, 0xFFFF));
  r.everyNth = static_cast<int>(IntegerIn(j.value("everyNth", json(0)), "everyNth", 0, 1 << 30));
  r.probability = j.value("probability", 1.0);
  // The default -1 is also the one negative value allowed.
  r.count = static_cast<int>(IntegerIn(j.value("count", json(-1)), "count", -1, 1 << 30));
  r.delayMs = static_cast<int>(IntegerIn(j.value("delayMs", json(0)), "delayMs", 0, 600000));
  // Two is the least that divides an answer. Send limits the number it is given to the bytes in
  // the frame.
  r.pieces = static_cast<int>(IntegerIn(j.value("pieces", json(2)), "pieces", 2, 256));
  r.pauseMs = static_cast<int>(IntegerIn(j.value("pauseMs", json(20)), "pauseMs", 0, 600000));
  r.exception =
      static_cast<std::uint8_t>(IntegerIn(j.value("exception", json(4)), "exception", 0, 255));
  // Zero is kept out because Process takes a lineDownMs of 0 to mean that the line stays up.
  r.lineDownMs =
      static_cast<int>(IntegerIn(j.value("lineDownMs", json(500)), "lineDownMs", 1, 600000));
  return r;
}

// A section whose keys are all known (a misspelt adapter setting would
// otherwise go unnoticed).
void OnlyKeys(const json& j, const char* what, std::initializer_list<const char*> keys) {
  if (!j.is_object()) throw std::runtime_error(std::string(what) + ": not an object");
  // Names alone are checked here; values are left to the caller. The line section and its dropouts
  // are held to this, while other sections pass over keys they do not know.
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) throw std::runtime_error(std::string(what) + ": unknown key " + key);
  }
}

Dropout ParseDropout(const json& j) {
  OnlyKeys(j, "dropout", {"atMs", "afterRequests", "downMs", "port"});
  Dropout d;
  if (j.contains("atMs")) d.atMs = IntegerIn(j["atMs"], "atMs", 0, 1ll << 40);
  if (j.contains("afterRequests"))
    d.afterRequests = static_cast<int>(IntegerIn(j["afterRequests"], "afterRequests", 0, 1 << 30));
  // A negative trigger counts as unset, here and in CheckDropouts. With both triggers set, the one
  // met first strikes and the dropout is then done.
  if (d.atMs < 0 && d.afterRequests < 0)
    throw std::runtime_error("dropout: needs atMs or afterRequests");
  d.downMs = IntegerIn(j.value("downMs", json(1000)), "downMs", 1, 600000);
  // Port 0 brings the line back under the port it had; another number becomes the new one.
  d.port = static_cast<unsigned>(IntegerIn(j.value("port", json(0)), "dropout port", 0, 255));
  return d;
}

LineModel ParseLine(const json& j) {
  OnlyKeys(j, "line", {"echo", "strict", "usbLatencyMs", "usbChunk", "dropouts"});
  LineModel line;
  line.echo = j.value("echo", false);
  line.strict = j.value("strict", false);
  line.usbLatencyMs =
      static_cast<int>(IntegerIn(j.value("usbLatencyMs", json(0)), "usbLatencyMs", 0, 1000));
  line.usbChunk = static_cast<int>(IntegerIn(j.value("usbChunk", json(64)), "usbChunk", 1, 4096));
  // An absent list gives an empty array, so the loop simply does not run.
  for (const json& d : j.value("dropouts", json::array())) line.dropouts.push_back(ParseDropout(d));
  return line;
}

// Expects a newly made Scenario: identification objects, alarms and fault rules are appended, so a
// second run on the same one would add to them. A throw leaves s partly filled, which is harmless
// because ParseScenario then discards it.
void Parse(const json& j, Scenario& s) {
  if (!j.is_object()) throw std::runtime_error("a scenario is a JSON object");
  ControllerState& c = s.controller;
  c.address =
      static_cast<std::uint8_t>(IntegerIn(j.value("address", json(247)), "address", 1, 247));
  c.baud =
      static_cast<std::uint32_t>(IntegerIn(j.value("baud", json(115200)), "baud", 50, 4000000));
  c.bootMs = IntegerIn(j.value("bootMs", json(2000)), "bootMs", 0, 600000);
  s.checkHostBaud = j.value("checkHostBaud", true);
  s.gapMs = static_cast<int>(IntegerIn(j.value("gapMs", json(0)), "gapMs", 0, 1000));

  if (j.contains("identification")) {
    const json& id = j["identification"];
    c.identPerAnswer =
        static_cast<int>(IntegerIn(id.value("perAnswer", json(0)), "perAnswer", 0, 255));
    for (const json& o : id.value("objects", json::array())) {
      IdentObject obj;
      obj.id = static_cast<std::uint8_t>(IntegerIn(o.at("id"), "object id", 0, 0xFF));
      obj.value = o.at("value").get<std::string>();
      // The size is in bytes, so a character outside ASCII uses up more than one of the 240.
      if (obj.value.size() > 240) throw std::runtime_error("identification object too long");
      c.identification.push_back(obj);
    }
  }

  // Just the text "host" asks for the host's time, which Start then sets. Anything else must be a
  // calendar time or a number of seconds and becomes the clock's base.
  const json clock = j.value("clock", json("host"));
  s.clockFromHost = clock.is_string() && clock.get<std::string>() == "host";
  if (!s.clockFromHost) c.clockBase = TimeValue(clock, "clock");

  for (const json& v : j.value("variables", json::array())) {
    Variable var = ParseVariable(v);
    // Without this check the assignment below would silently replace the earlier variable.
    if (c.variables.count(var.id))
      throw std::runtime_error("variable " + std::to_string(var.id) + " twice");
    c.variables[var.id] = var;
  }
  for (const json& f : j.value("functions", json::array())) {
    DeviceFunction fn;
    fn.id = static_cast<std::uint16_t>(IntegerIn(f.at("id"), "function id", 0, 0xFFFF));
    fn.durationMs = IntegerIn(f.value("durationMs", json(500)), "durationMs", 0, 1ll << 40);
    // Kept in a named variable because items() refers to the object it is called on; a temporary
    // could be gone while the loop still runs.
    const json stages = f.value("stageMs", json::object());
    // JSON object keys are texts, so the stage is wrapped in json to go through IntegerIn's text
    // path: {"2": 1000} gives stageMs[2] = 1000.
    for (const auto& [stage, ms] : stages.items())
      fn.stageMs[static_cast<std::uint8_t>(IntegerIn(json(stage), "stage", 0, 255))] =
          IntegerIn(ms, "stageMs", 0, 1ll << 40);
    // A function lives in both maps under one id. A variable already listed with type Function is
    // reused and keeps its access flags; one of another type is a clash.
    auto existing = c.variables.find(fn.id);
    if (existing != c.variables.end() && existing->second.type != kFunction)
      throw std::runtime_error("function " + std::to_string(fn.id) + " clashes with a variable");
    Variable& var = c.variables[fn.id];
    var.id = fn.id;
    var.type = kFunction;
    // One zero byte, the width FixedWidth gives for Function.
    var.value = {0};
    c.functions[fn.id] = fn;
  }
  if (j.contains("alarms")) {
    const json& a = j["alarms"];
    // SetAlarmPageSize holds to the same limits, 1 to 8, but clamps where this throws.
    c.alarmPageSize = static_cast<int>(IntegerIn(a.value("pageSize", json(8)), "pageSize", 1, 8));
    for (const json& e : a.value("pending", json::array())) c.pending.push_back(ParseAlarm(e));
    for (const json& e : a.value("historical", json::array()))
      c.historical.push_back(ParseAlarm(e));
  }
  if (j.contains("files")) {
    const json& f = j["files"];
    c.busyPolls = static_cast<int>(IntegerIn(f.value("busyPolls", json(0)), "busyPolls", 0, 1000));
    c.busyCode =
        static_cast<std::uint8_t>(IntegerIn(f.value("busyCode", json(6)), "busyCode", 1, 255));
    c.saveDir = f.value("saveDir", "");
  }
  if (j.contains("tunnel"))
    c.unitBootMs = IntegerIn(j["tunnel"].value("bootMs", json(0)), "tunnel bootMs", 0, 600000);
  if (j.contains("faults")) {
    const json& f = j["faults"];
    s.faultSeed =
        static_cast<std::uint32_t>(IntegerIn(f.value("seed", json(1)), "seed", 0, 0xFFFFFFFFll));
    s.pace = f.value("pace", false);
    for (const json& r : f.value("rules", json::array())) s.faults.push_back(ParseFault(r));
  }
  if (j.contains("line")) s.line = ParseLine(j["line"]);
}

}  // namespace

// The scenario is built in a local and moved out at the end, so *out stays as it was on failure.
// Errors of the JSON library derive from std::exception and are reported like the ones thrown
// here. The error pointer may be null.
bool ParseScenario(const std::string& text, Scenario* out, std::string* error) {
  try {
    Scenario s;
    Parse(json::parse(text), s);
    *out = std::move(s);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

// Binary mode hands the bytes to the JSON parser unchanged on each platform. An empty file opens
// well enough but then fails as invalid JSON.
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseScenario(text.str(), out, error);
}

// The text has static storage: it stays valid for the whole run and must not be freed.
const char* DefaultScenarioJson() {
  return kDefaultJson;
}

Scenario DefaultScenario() {
  Scenario s;
  std::string error;
  // A failure here is a mistake in the program and not in a user's file, hence a logic_error in
  // place of a false return.
  if (!ParseScenario(kDefaultJson, &s, &error))
    throw std::logic_error("built-in scenario: " + error);
  return s;
}

bool ParseDeviceTime(const std::string& text, std::uint32_t* seconds) {
  unsigned y, mo, d, h, mi, s;
  char tail;
  // The final %c catches text after the seconds: "2021-06-01 08:15:00" fills six fields, while a
  // trailing "Z" makes it seven and is refused.
  if (std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return false;
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2021 is stored as 121 and 5.
  tm.tm_year = static_cast<int>(y) - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
#ifdef _WIN32
  std::time_t t = _mkgmtime(&tm);
#else
  // timegm reads the fields as UTC. mktime would shift them by the host's zone and daylight
  // saving, and the same scenario would give other times on another machine.
  std::time_t t = timegm(&tm);
#endif
  // Device seconds are 32 bits wide and end at 2106-02-07 06:28:15. The test for negative also
  // catches the -1 that reports a failed conversion.
  if (t < 0 || t > 0xFFFFFFFFll) return false;
  *seconds = static_cast<std::uint32_t>(t);
  return true;
}

// The result is what a wall clock shows, counted as if it were UTC, to match ParseDeviceTime. At
// 12:00 UTC on a host two hours ahead it is the second of 14:00.
std::uint32_t HostLocalSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
  return static_cast<std::uint32_t>(_mkgmtime(&local));  // the local fields read as UTC
#else
  localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC and includes daylight saving, for example 7200 for two
  // hours ahead.
  return static_cast<std::uint32_t>(now + local.tm_gmtoff);
#endif
}

}  // namespace qmxsim
