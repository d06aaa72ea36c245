// serve: a live commissioning page for the browser, on an embedded HTTP
// server: identification, the supervised variables, a trend from the data
// set, the alarms, writes, the link and the frame trace.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/commands.h"
#include "os/os.h"
#include "serve/access.h"
#include "serve/event_hub.h"
#include "serve/http_front.h"
#include "serve/line_keeper.h"
#include "simulator.h"
#include "values/safe_json.h"
#include "values/value_check.h"
#include "wire/port_setup.h"

namespace qmxcli {

namespace {

// Filled in by CLI11 while the command line is parsed and read only once the command runs. An
// empty text or list means the option was not given, and ChosenToken and RunServe then choose the
// fallback.
struct ServeOptions {
  std::string http = "127.0.0.1:8080";
  std::string token;
  std::string tokenFile;
  std::vector<std::string> watch;
  std::string labels;
};

// Names of variables: "ID NAME" or "ID;NAME" a line, # starts a comment.
void ReadLabels(const std::string& path, std::map<std::uint16_t, std::string>* names) {
  std::ifstream in(path);
  if (!in) throw UsageError("serve: cannot read the label file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A file with CRLF line ends leaves the CR on the line after getline; it would otherwise end
    // up in the name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The id ends at the first blank or semicolon. "4096;Pump" gives 4096 and "Pump", and "4096;"
    // gives an empty name, but "4096" with no separator is refused like a bad number.
    std::size_t split = line.find_first_of(" \t;", start);
    long long id = 0;
    if (split == std::string::npos || !ParseWholeInteger(line.substr(start, split - start), &id) ||
        id < 0 || id > 0xFFFF) {
      throw UsageError("serve: " + path + " line " + std::to_string(number) +
                       ": expected \"ID NAME\"");
    }
    // A whole run of separators is skipped, so "4096 ; Pump speed" yields "Pump speed". Blanks
    // inside the name stay, and a # after the id belongs to the name.
    std::size_t name = line.find_first_not_of(" \t;", split);
    // A file written elsewhere may be Latin-1; the page shows UTF-8.
    (*names)[static_cast<std::uint16_t>(id)] =
        name == std::string::npos ? "" : UserText(line.substr(name));
  }
}

// The scenario's variables: their ids and the names it gives them.
void ScenarioVariables(const std::string& file, std::vector<std::uint16_t>* ids,
                       std::map<std::uint16_t, std::string>* names) {
  std::string text = qmxsim::DefaultScenarioJson();
  if (!file.empty()) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
  }
  // With exceptions turned off, text that is not JSON comes back as a discarded value, and the
  // table simply starts without scenario variables.
  Json scenario = Json::parse(text, nullptr, false);
  if (scenario.is_discarded() || !scenario.contains("variables")) return;
  for (const Json& variable : scenario["variables"]) {
    // -1 marks an id that cannot be used. It stays for a missing, negative or fractional number
    // and for text that is no whole number, and the entry is then skipped together with its name.
    long long id = -1;
    const Json& idJson = variable.value("id", Json());
    if (idJson.is_number_unsigned()) id = idJson.get<long long>();
    if (idJson.is_string() && !ParseWholeInteger(idJson.get<std::string>(), &id)) id = -1;
    if (id < 0 || id > 0xFFFF) continue;
    // The type may be given by name or by its numeric code, so both forms are compared with the
    // function type.
    const Json& type = variable.value("type", Json());
    bool function =
        (type.is_string() && ValueTypeCode(type.get<std::string>()) == QMX_TYPE_FUNCTION) ||
        (type.is_number() && type.get<int>() == QMX_TYPE_FUNCTION);
    // Functions and variables marked unreadable stay out of the table's ids. An entry without
    // "readable" counts as readable.
    if (variable.value("readable", true) && !function)
      ids->push_back(static_cast<std::uint16_t>(id));
    // Names are kept even for entries left out of the ids above, since the name map covers more
    // than the starting table.
    if (variable.contains("name") && variable["name"].is_string()) {
      (*names)[static_cast<std::uint16_t>(id)] = variable["name"].get<std::string>();
    }
  }
}

// The token: --token, else the first line of --token-file, else
// $QMX_SERVE_TOKEN (a file or the environment keeps it out of the process list).
std::string ChosenToken(const ServeOptions& options) {
  // The first source that yields a non-empty token wins, so a token file with an empty first line
  // falls through to the environment. The second text follows the choice only to name the source
  // in the error.
  std::string token = options.token;
  std::string from = "--token";
  if (token.empty() && !options.tokenFile.empty()) {
    std::ifstream in(options.tokenFile);
    if (!in) throw UsageError("serve: cannot read the token file " + options.tokenFile);
    std::getline(in, token);
    // Blanks and a CR are removed at the end of the line only; blanks anywhere else remain part of
    // the token and are left to the check below.
    while (!token.empty() &&
           (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
      token.pop_back();
    }
    from = "the token file " + options.tokenFile;
  }
  if (token.empty()) {
    token = os::GetEnv("QMX_SERVE_TOKEN");
    from = "$QMX_SERVE_TOKEN";
  }
  // No token at all passes here, because whether one is required depends on the bind address,
  // which RunServe knows.
  if (!token.empty() && !qmxserve::UsableToken(token)) {
    throw UsageError("serve: the token (" + from +
                     ") takes 8 to 128 letters, digits, \"-\", \".\", \"_\" or \"~\"");
  }
  return token;
}

// Settles the address and the token first, then builds the configuration, binds the port,
// announces the URL and starts the HTTP side. The calling thread then becomes the line thread
// inside keeper.Run and stays there until the end.
void RunServe(Session& session, Output& out, const ServeOptions& options) {
  auto bind = qmxserve::ParseBindAddress(options.http);
  if (!bind) throw UsageError("serve: --http wants ADDRESS:PORT, e.g. 127.0.0.1:8080");
  os::LimitHeapRetention();
  qmxserve::AccessPolicy policy;
  policy.token = ChosenToken(options);
  policy.loopback = qmxserve::IsLoopbackAddress(bind->host);
  bool generated = false;
  if (!policy.loopback && policy.token.empty()) {
    // Anyone on the network could reach the page: it needs a secret.
    policy.token = qmxserve::MakeToken();
    generated = true;
  }

  qmxserve::ServeConfig config;
  std::vector<std::uint16_t> scenarioIds;
  // Scenario names go in first and the label file second, so a label replaces the scenario's name
  // for the same id. An id labelled with an empty name loses its scenario name too.
  if (session.simulator())
    ScenarioVariables(session.options().scenario, &scenarioIds, &config.names);
  if (!options.labels.empty()) ReadLabels(options.labels, &config.names);
  for (const std::string& id : options.watch) config.watch.push_back(ParseId(id));
  // Any --watch replaces the scenario's list rather than adding to it. With a real port and no
  // --watch the list is empty and the table starts with no rows.
  if (options.watch.empty()) config.watch = scenarioIds;
  config.portText = session.portText();
  config.simulated = session.simulator() != nullptr;
  // The rate is only information for the page, so a port text that PlanPort refuses leaves it at 0
  // and does not end the command.
  try {
    config.baud = PlanPort(session.portText()).baud;
  } catch (const PortError&) {
    config.baud = 0;
  }

  // The keeper holds a reference to the hub, and the front is built on both. Locals are destroyed
  // in reverse order, so this order of declaration keeps each one alive as long as its users.
  qmxserve::EventHub hub;
  qmxserve::LineKeeper keeper(session, hub, config);
  qmxserve::HttpFront front(keeper, hub, policy, session.simulator());
  // Binding comes before the URL is built because with port 0 the real number is known only
  // afterwards, through front.port().
  if (!front.Bind(bind->host, bind->port)) throw Failure("serve: " + front.error());
  std::string host =
      bind->host.find(':') != std::string::npos ? "[" + bind->host + "]" : bind->host;
  std::string url = "http://" + host + ":" + std::to_string(front.port()) + "/";
  // Only this form carries the token. The plain URL goes into the event's "url" field and the
  // command's result without it.
  std::string open = policy.token.empty() ? url : url + "?token=" + policy.token;
  if (out.json()) {
    out.Event({{"event", "listening"},
               {"url", url},
               {"open", open},
               {"port", front.port()},
               {"tokenGenerated", generated}});
  } else {
    std::cout << "qmx serve: " << open << "  (" << session.portText()
              << (config.simulated ? ", simulated controller" : "") << "; Ctrl-C stops)\n"
              << std::flush;
    if (generated) {
      std::cout << "qmx serve: a token was generated; pages must be opened with it\n" << std::flush;
    }
  }
  // The front must be started first, since Run does not return until serving ends.
  front.Start();
  // Ctrl-C leaves Run as an exception, so the usual end goes through the handler. Both ways stop
  // the front while the keeper and the hub still exist; the exception then travels on, and only a
  // normal return reaches the result line.
  try {
    keeper.Run();
  } catch (...) {
    front.Stop();
    throw;
  }
  front.Stop();
  out.result()["url"] = url;
}

}  // namespace

// CLI11 keeps references to the option fields and the registered action runs after this function
// has returned, so the options live in a shared_ptr that the action's lambda captures.
void AddServeCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<ServeOptions>();
  auto* serve = app.add_subcommand(
      "serve",
      "A live commissioning page in the browser: identification, the supervised\n"
      "  variables, a trend, alarms, writes, the link and the frame trace (Ctrl-C ends it)\n"
      "  examples: qmx serve   qmx serve --http 127.0.0.1:0   "
      "qmx serve --http 0.0.0.0:8080 --token SECRET");
  serve
      ->add_option("--http", options->http,
                   "address and port to listen on (default 127.0.0.1:8080; port 0 picks a free "
                   "one). Any address but the loopback needs a token (one is generated)")
      ->type_name("ADDRESS:PORT");
  serve->add_option("--token", options->token,
                    "secret every request must carry (the page gets it from ?token=); visible "
                    "to other users: prefer --token-file or $QMX_SERVE_TOKEN");
  serve->add_option("--token-file", options->tokenFile, "file whose first line is the token")
      ->check(CLI::ExistingFile);
  // One --watch takes one or more ids in a row. They stay text here and are converted by ParseId
  // when the command runs.
  serve
      ->add_option("--watch", options->watch,
                   "variables for the table (default with the simulator: its variables)")
      ->type_name("ID")
      ->expected(1, -1);
  serve->add_option("--labels", options->labels, "names of variables: one \"ID NAME\" a line")
      ->check(CLI::ExistingFile);
  registry.push_back({serve, Connect::Open, [options](Session& session, Output& out) {
                        RunServe(session, out, *options);
                      }});
}

}  // namespace qmxcli
