// gateway: the controller as a standard Modbus TCP server, for SCADA
// packages, HMIs and PLCs that speak only Modbus: a register map puts each
// variable at an address; supervision keeps the values fresh; writes go to
// the controller and are answered once it confirmed.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "app/commands.h"
#include "gateway/cache.h"
#include "gateway/map.h"
#include "gateway/server.h"
#include "live/watcher.h"
#include "qmxlib.h"
#include "simulator.h"
#include "values/value_check.h"

namespace qmxcli {

namespace {

using qmxgateway::Map;

// The command line as given; Prepare turns it into a map and server options. unit is optional so
// that a missing --unit leaves the map's own unit in force, and listen and unmappedException stay
// text until Prepare parses them.
struct GatewayOptions {
  std::string listen = "127.0.0.1:5020";
  std::string map;
  std::optional<unsigned> unit;
  unsigned maxClients = 16;
  bool readOnly = false;
  bool wordSwap = false;
  std::vector<std::string> allow;
  std::string unmappedException = "2";
  int frameTimeoutMs = 2000;
  std::string makeMap;
  std::string from;
  unsigned alarmSlots = 4;
};

// The word in what only serves the error message. An empty file gives an empty string, which the
// JSON parsing behind both kinds of caller then refuses.
std::string ReadFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("gateway: cannot read the " + what + " " + path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// "127.0.0.1:5020", "[::1]:5020", "0.0.0.0:502".
bool SplitListen(const std::string& text, std::string* host, int* port) {
  // The last colon separates the port, since an IPv6 address has colons of its own. "[::1]"
  // without a port splits before "1]", which is no number, and is refused.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  long long value = -1;
  // Port 0 is let through on purpose: it asks the system for a free port, and RunGateway shows the
  // one that was given.
  if (!ParseWholeInteger(text.substr(colon + 1), &value) || value < 0 || value > 65535) {
    return false;
  }
  *port = static_cast<int>(value);
  qmxcli::os::IpAddress address{};
  return qmxcli::os::ParseIpAddress(*host, &address);
}

// The variables of a scenario (the built-in one, or a `qmx snapshot` file).
std::vector<qmxgateway::MapSource> ScenarioSources(const std::string& text,
                                                   const std::string& where) {
  // The false argument turns parse exceptions off: broken text gives a discarded value, which
  // becomes a usage error that names the source.
  Json scenario = Json::parse(text, nullptr, false);
  if (scenario.is_discarded() || !scenario.contains("variables") ||
      !scenario["variables"].is_array()) {
    throw UsageError("gateway --make-map: " + where + " has no \"variables\" array");
  }
  std::vector<qmxgateway::MapSource> sources;
  for (const Json& variable : scenario["variables"]) {
    // -1 stands for "no usable id". A negative number, a fraction or a text that is not a whole
    // number leaves it there, and the range test below skips the variable without stopping the
    // map.
    long long id = -1;
    const Json& idJson = variable.value("id", Json());
    if (idJson.is_number_unsigned()) id = idJson.get<long long>();
    if (idJson.is_string() && !ParseWholeInteger(idJson.get<std::string>(), &id)) id = -1;
    if (id < 0 || id > 0xFFFF) continue;
    const Json& type = variable.value("type", Json());
    // The type may be a name or a numeric code; anything else becomes 0 and is skipped by the next
    // test.
    int code = type.is_string()           ? ValueTypeCode(type.get<std::string>())
               : type.is_number_integer() ? type.get<int>()
                                          : 0;
    // Functions have no value, and ParseEntry would refuse them in a map. A missing "readable"
    // counts as true.
    if (code == 0 || code == QMX_TYPE_FUNCTION || !variable.value("readable", true)) continue;
    qmxgateway::MapSource source;
    source.id = static_cast<std::uint16_t>(id);
    source.type = code;
    source.writable = variable.value("writable", true);
    if (variable.contains("name") && variable["name"].is_string()) source.name = variable["name"];
    if (code == QMX_TYPE_BINARY && variable.contains("value") && variable["value"].is_string()) {
      // Two hexadecimal digits make one byte: "0A0B0C" gives 3, for which MakeMap then sets aside
      // 2 registers.
      source.length = variable["value"].get<std::string>().size() / 2;
    }
    sources.push_back(source);
  }
  return sources;
}

// The source is chosen in this order: the --from file, then the scenario of the simulated
// controller, else a usage error. A real controller is not asked for its variables.
void MakeMapFile(Session* session, Output& out, const GatewayOptions& options) {
  std::string text;
  std::string where;
  if (!options.from.empty()) {
    text = ReadFile(options.from, "snapshot file");
    where = options.from;
  } else if (session && session->simulated()) {
    text = session->options().scenario.empty()
               ? std::string(qmxsim::DefaultScenarioJson())
               : ReadFile(session->options().scenario, "scenario file");
    where = "the simulated controller";
  } else {
    throw UsageError("gateway --make-map: name a `qmx snapshot` file with --from (or use --sim)");
  }
  Json map = qmxgateway::MakeMap(ScenarioSources(text, where),
                                 static_cast<std::uint16_t>(options.alarmSlots));
  // Opened only once the map is built, so a source that cannot be used leaves an existing file as
  // it was; after that the old content is replaced.
  std::ofstream file(options.makeMap, std::ios::trunc);
  if (!file) throw Failure("gateway --make-map: cannot write " + options.makeMap);
  file << map.dump(2) << '\n';
  if (!file) throw Failure("gateway --make-map: cannot write " + options.makeMap);
  // Looks at the finished map rather than at --alarm-slots, because MakeMap also leaves the block
  // out when it finds no room for it.
  out.Text("wrote " + options.makeMap + ": " + std::to_string(map["variables"].size()) +
           " variables" + (map.contains("alarms") ? " and the alarm block" : ""));
  out.result()["map"] = options.makeMap;
  out.result()["variables"] = map["variables"].size();
}

// Compared as a number, so the notation does not matter as long as the value is 2 or 10.
std::uint8_t UnmappedCode(const std::string& text) {
  long long code = 0;
  if (!ParseWholeInteger(text, &code) || (code != 2 && code != 0x0A)) {
    throw UsageError("gateway --unmapped-exception: 2 or 0x0A");
  }
  return static_cast<std::uint8_t>(code);
}

// What Prepare hands to RunGateway: the parsed map and the settings shared by the responder and
// the TCP server.
struct Prepared {
  Map map;
  qmxgateway::ServerOptions server;
};

// Does all the checking that needs no controller, and throws UsageError at the first option that
// does not hold. It runs twice in a normal start: from command.check, where the result is dropped,
// and from RunGateway, which uses it. It must therefore stay free of lasting effects such as
// opening the port.
Prepared Prepare(const GatewayOptions& options) {
  Prepared prepared;
  if (options.map.empty()) throw UsageError("gateway: --map FILE is needed (or --make-map FILE)");
  try {
    prepared.map = qmxgateway::ParseMap(ReadFile(options.map, "map"), options.wordSwap);
  } catch (const qmxgateway::MapError& error) {
    throw UsageError("gateway: " + options.map + ":\n" + error.what());
  }
  // Comes after ParseMap so that --unit wins over the unit in the map.
  if (options.unit) prepared.map.unit = static_cast<std::uint8_t>(*options.unit);
  qmxgateway::ServerOptions& server = prepared.server;
  if (!SplitListen(options.listen, &server.host, &server.port)) {
    throw UsageError("gateway: --listen wants ADDRESS:PORT, e.g. 127.0.0.1:5020");
  }
  for (const std::string& rule : options.allow) {
    auto cidr = qmxgateway::ParseCidr(rule);
    if (!cidr) throw UsageError("gateway: --allow " + rule + ": not an address or ADDRESS/BITS");
    server.allow.push_back(*cidr);
  }
  // SplitListen has already accepted this host, so the result is not tested again.
  qmxcli::os::IpAddress host{};
  qmxcli::os::ParseIpAddress(server.host, &host);
  if (!qmxgateway::IsLoopback(host) && server.allow.empty()) {
    throw UsageError("gateway: listening on " + server.host +
                     " takes --allow CIDR for the clients to let in (loopback is always let in)");
  }
  server.maxClients = options.maxClients;
  server.readOnly = options.readOnly;
  server.unmappedException = UnmappedCode(options.unmappedException);
  server.frameTimeoutMs = options.frameTimeoutMs;
  return prepared;
}

// Turns the outcome of a controller write into the exception code for the Modbus client; 0 means
// success. The switch has no default, so compilers can warn when an outcome is added, and the last
// return covers values outside the enum.
std::uint8_t WriteException(qmxcli::WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Done:
      return 0;
    case WriteOutcome::BadValue:
      return qmxgateway::kIllegalValue;
    case WriteOutcome::Refused:
      return qmxgateway::kDeviceFailure;
    case WriteOutcome::Busy:
      return qmxgateway::kDeviceBusy;
    case WriteOutcome::NoAnswer:
      return qmxgateway::kTargetFailed;
  }
  return qmxgateway::kDeviceFailure;
}

// The order of the steps matters: the map is compared with the controller, then the port is
// opened, and supervision starts last. A map that does not fit or a port in use thus ends the
// command before the watcher's callbacks run.
void RunGateway(Session& session, Output& out, const GatewayOptions& options) {
  if (!options.makeMap.empty()) {
    MakeMapFile(&session, out, options);
    return;
  }
  Prepared prepared = Prepare(options);
  const Map& map = prepared.map;

  WatcherOptions watch;
  // A variable mapped at several addresses is watched once: entries for 0x10, 0x11 and 0x10 give
  // the ids 0x10 and 0x11, in map order.
  std::set<std::uint16_t> seen;
  for (const auto& entry : map.entries) {
    if (seen.insert(entry.id).second) watch.ids.push_back(entry.id);
  }
  watch.alarms = map.alarms.enabled;
  Watcher watcher(watch);
  // This first read serves only the comparison with the map. The cache starts without known values
  // and gets them through the callbacks passed to Start.
  std::vector<WatchedValue> first = watcher.ReadAll();
  auto problems = qmxgateway::CheckAgainstController(map, [&](std::uint16_t id) {
    for (const WatchedValue& value : first) {
      if (value.id == id) return qmxgateway::ControllerVariable{value.type, value.error};
    }
    // An id missing from the first read gets an error text, so it is reported as a problem and its
    // type 0 is not compared.
    return qmxgateway::ControllerVariable{0, "not read"};
  });
  if (!problems.empty()) {
    std::string message = "gateway: " + options.map + " does not fit the controller:";
    for (const std::string& problem : problems) message += "\n" + problem;
    throw Failure(message);
  }

  qmxgateway::RegisterCache cache(map);
  // The lambdas refer to watcher and out instead of copying them. watcher is declared before
  // responder and server, so it is destroyed after them.
  qmxgateway::Backend backend;
  backend.fresh = [&] { return watcher.Fresh(); };
  backend.check = [](int type, const std::string& text) { return StrictValue(type, text).ok; };
  backend.identification = [&] { return watcher.Identification(); };
  backend.write = [&](const qmxgateway::Entry& entry, const std::string& text) {
    std::uint16_t status = 0;
    std::string reason;
    WriteOutcome outcome = watcher.Write(entry.id, entry.type, text, &status, &reason);
    // The reason goes to the operator as a note; the Modbus client only gets the exception code.
    if (outcome != WriteOutcome::Done) {
      out.Note("gateway: write " + Hex4(entry.id) + " = " + text + " refused: " + reason);
    }
    return WriteException(outcome);
  };
  qmxgateway::Responder responder(cache, backend, prepared.server);
  qmxgateway::TcpServer server(responder, prepared.server);
  std::string error;
  if (!server.Listen(&error)) throw Failure("gateway: cannot listen on " + error);

  watcher.Start([&](const std::vector<WatchedValue>& values) { cache.Update(values); },
                [&](const std::vector<WatchedAlarm>& alarms, bool failed) {
                  cache.SetAlarms(alarms, failed);
                });
  const std::string& host = prepared.server.host;
  // A colon in the host marks IPv6, and the brackets keep the port apart: "::1" with 5020 is shown
  // as "[::1]:5020".
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Asks the server for the port, since the configured one may be 0.
  shown += ":" + std::to_string(server.port());
  if (out.json()) {
    out.Event({{"event", "listening"},
               {"address", shown},
               {"port", server.port()},
               {"unit", map.unit},
               {"entries", map.entries.size()}});
  } else {
    // Without int{} the stream would print the 8-bit unit as a character.
    std::cout << "qmx gateway: Modbus TCP on " << shown << ", unit " << int{map.unit} << ", "
              << map.entries.size() << " variables (" << session.portText()
              << (session.simulated() ? ", simulated controller" : "") << "; Ctrl-C stops)\n"
              << std::flush;
  }
  // The calling thread stays here to serve clients; the function passed in turns false on Ctrl-C.
  server.Run([] { return !InterruptRequested(); });
  // Has to come before the end of the scope: the callbacks write into cache, which is declared
  // after watcher and so is destroyed before it.
  watcher.Stop();
  const auto& counters = server.counters();
  out.result()["requests"] = counters.requests.load();
  out.result()["exceptions"] = counters.exceptions.load();
  out.result()["clients"] = counters.clients.load();
  out.result()["dropped"] = counters.dropped.load();
  out.result()["refused"] = counters.refused.load();
  // Thrown last, so that the counters already stand in the result when Ctrl-C ended the run.
  if (InterruptRequested()) throw Interrupted();
}

}  // namespace

void AddGatewayCommands(CLI::App& app, Registry& registry) {
  // Shared ownership keeps the fields alive for the parser, which fills them later, and for the
  // three lambdas below.
  auto options = std::make_shared<GatewayOptions>();
  auto* gateway = app.add_subcommand(
      "gateway",
      "The controller as a Modbus TCP server for SCADA, HMIs and PLCs: a register map\n"
      "  puts each variable at an address; reads come from supervision, writes go to\n"
      "  the controller (Ctrl-C ends it); see doc/gateway.md\n"
      "  examples: qmx --sim gateway --make-map map.json   "
      "qmx --sim gateway --map map.json --listen 127.0.0.1:5020");
  gateway
      ->add_option("--listen", options->listen,
                   "address and port (default 127.0.0.1:5020; port 0 picks a free one); any\n"
                   "address but the loopback needs --allow")
      ->type_name("ADDRESS:PORT");
  gateway->add_option("--map", options->map, "the register map (JSON, see doc/gateway.md)")
      ->type_name("FILE");
  gateway->add_option("--unit", options->unit, "the unit id to answer (default: the map's, 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 255u));
  gateway->add_option("--max-clients", options->maxClients, "clients at once (default 16)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  gateway->add_flag("--read-only", options->readOnly, "refuse every write (exception 1)");
  gateway->add_flag("--word-swap", options->wordSwap,
                    "the low word of 32- and 64-bit values first (as many SCADA packages expect)");
  // With expected(1, -1) one --allow may be followed by several rules. Their syntax is checked in
  // Prepare, not by the parser.
  gateway
      ->add_option("--allow", options->allow,
                   "clients besides the loopback to let in: ADDRESS or ADDRESS/BITS (repeatable)")
      ->type_name("CIDR")
      ->expected(1, -1);
  gateway
      ->add_option("--unmapped-exception", options->unmappedException,
                   "exception for an address the map does not hold: 2 (default) or 0x0A")
      ->type_name("CODE");
  gateway
      ->add_option("--frame-timeout-ms", options->frameTimeoutMs,
                   "a client that begins a request and does not finish it within this is dropped")
      ->type_name("MS")
      ->check(CLI::Range(50, 60000));
  gateway
      ->add_option("--make-map", options->makeMap,
                   "write a map that packs every variable without overlap, then stop")
      ->type_name("FILE");
  gateway
      ->add_option("--from", options->from,
                   "with --make-map: a `qmx snapshot` file (default with --sim: the simulator)")
      ->type_name("FILE");
  gateway
      ->add_option("--alarm-slots", options->alarmSlots,
                   "with --make-map: alarms in the alarm block (default 4; 0 leaves it out)")
      ->type_name("N")
      ->check(CLI::Range(0u, 12u));
  Command command{gateway, Connect::Open,
                  [options](Session& session, Output& out) { RunGateway(session, out, *options); }};
  // Gets no session, so mistakes in the options or the map show up without a controller. With
  // --make-map there is no map to read yet, and the check is skipped.
  command.check = [options](GlobalOptions&) {
    if (options->makeMap.empty()) Prepare(*options);
  };
  // Only --make-map together with --from does without a connection, since all it needs is in the
  // file. --make-map alone still opens one, because MakeMapFile finds the simulator's scenario
  // through the session.
  command.decide = [options] {
    return !options->makeMap.empty() && !options->from.empty() ? Connect::None : Connect::Open;
  };
  registry.push_back(command);
}

}  // namespace qmxcli
