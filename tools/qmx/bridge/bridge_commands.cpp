// bridge: the controller on an MQTT broker (values, status, alarms, records
// and writes), one process per serial line.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/commands.h"
#include "bridge/bridge.h"
#include "bridge/bridge_config.h"
#include "os/os.h"

namespace qmxcli {

namespace {

// Apart from seconds, where 0 means no time limit, each field starts at a value that stands for
// "not given". MakeConfig relies on this to leave the configuration file's value alone, so a new
// option needs a starting value that a user cannot enter.
struct BridgeOptions {
  std::string configFile;
  std::string broker;
  std::string name;
  std::string prefix;
  std::vector<std::string> watch;
  std::vector<std::string> writable;
  std::string record;
  std::string username;
  std::string password;
  std::string passwordFile;
  std::string ca;
  std::string cert;
  std::string key;
  bool tlsInsecure = false;
  std::string mqttVersion;
  int queueSize = 0;
  // 0 is a real choice here because it switches the alarm poll off, so -1 marks the option as
  // absent. linkDownMs does the same, while queueSize and statsPeriodMs can use 0 because their
  // options refuse it.
  int alarmsPeriodMs = -1;
  int statsPeriodMs = 0;
  int linkDownMs = -1;
  bool discovery = false;
  double seconds = 0;
};

// An empty file is no error: it gives an empty password, and MakeConfig then goes on to the
// environment variable. The trailing '\r' is removed because getline stops at '\n' only, and a
// file with Windows line ends would otherwise add that character to the password.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("bridge: cannot read the password file " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The configuration file first, the command line over it.
qmxbridge::BridgeConfig MakeConfig(const BridgeOptions& options) {
  using namespace qmxbridge;
  try {
    BridgeConfig config =
        options.configFile.empty() ? BridgeConfig{} : LoadBridgeConfig(options.configFile);
    if (!options.broker.empty()) config.broker.url = options.broker;
    if (!options.name.empty()) config.name = options.name;
    if (!options.prefix.empty()) config.prefix = options.prefix;
    // A list on the command line replaces the file's list as a whole; the two are not merged.
    // Labels from the file go with it, since ParseWatchItem fills in only the id and the name.
    if (!options.watch.empty()) {
      config.watch.clear();
      for (const std::string& item : options.watch) config.watch.push_back(ParseWatchItem(item));
    }
    if (!options.writable.empty()) {
      config.writable.clear();
      for (const std::string& item : options.writable) {
        config.writable.push_back(ParseBridgeId(item));
      }
    }
    if (!options.record.empty()) config.record = ParseRecordSpec(options.record);
    if (!options.username.empty()) config.broker.username = options.username;
    if (!options.password.empty()) config.broker.password = options.password;
    if (!options.passwordFile.empty()) config.broker.passwordFile = options.passwordFile;
    if (!options.ca.empty()) config.broker.caFile = options.ca;
    if (!options.cert.empty()) config.broker.certFile = options.cert;
    if (!options.key.empty()) config.broker.keyFile = options.key;
    // The flag can only switch this on. Leaving it out keeps a true from the file, and the same
    // holds for discovery below.
    if (options.tlsInsecure) config.broker.tlsInsecure = true;
    // The option's IsMember check lets only "3.1.1" and "5" through, so whatever is not "5" here
    // is 3.1.1, stored as 4.
    if (!options.mqttVersion.empty()) config.broker.protocol = options.mqttVersion == "5" ? 5 : 4;
    if (options.queueSize > 0) config.queueSize = static_cast<std::size_t>(options.queueSize);
    // The test is >= 0, not > 0, so that an explicit 0 reaches the configuration and turns the
    // poll off.
    if (options.alarmsPeriodMs >= 0) config.alarmsPeriodMs = options.alarmsPeriodMs;
    if (options.statsPeriodMs > 0) config.statsPeriodMs = options.statsPeriodMs;
    if (options.linkDownMs >= 0) config.linkDownMs = options.linkDownMs;
    if (options.discovery) config.discovery = true;
    // A password in the environment or a file stays out of the process list.
    if (config.broker.password.empty() && !config.broker.passwordFile.empty()) {
      config.broker.password = FirstLine(config.broker.passwordFile);
    }
    // The environment comes last: it counts only if neither a direct password nor the password
    // file gave a non-empty text. getenv returns null for an unset variable, and assigning null to
    // a std::string is undefined, hence the second half of the test.
    const char* fromEnvironment = std::getenv("QMX_BROKER_PASSWORD");
    if (config.broker.password.empty() && fromEnvironment) {
      config.broker.password = fromEnvironment;
    }
    // Validation waits until both sources are merged, so a name missing from the file is accepted
    // when the command line supplies it.
    ValidateBridgeConfig(config);
    return config;
  } catch (const ConfigError& error) {
    throw UsageError(std::string("bridge: ") + error.what());
  }
}

// MakeConfig runs a second time here, after the run in the global options hook, so the
// configuration file and the password file are read again. The bridge keeps only a reference to
// out, which must therefore outlive it.
void RunBridge(Session&, Output& out, const BridgeOptions& options) {
  os::LimitHeapRetention();
  qmxbridge::Bridge bridge(MakeConfig(options), out);
  bridge.Run(options.seconds);
}

}  // namespace

// CLI11 keeps references to the option fields and writes them while parsing, after this function
// has returned. The struct is therefore shared, and the two lambdas in the registry entry keep it
// alive; a local variable would dangle.
void AddBridgeCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<BridgeOptions>();
  auto* bridge = app.add_subcommand(
      "bridge",
      "Publish the controller to an MQTT broker and take writes from it, until Ctrl-C:\n"
      "  <prefix>/<name>/value/<id>, status, identity, stats, alarms, record;\n"
      "  writes to <prefix>/<name>/set/<id>, commands to <prefix>/<name>/command\n"
      "  example: qmx --port COM3:115200 bridge --broker mqtt://127.0.0.1:1883 --name pump-7 "
      "--watch 0x1104 0x1001");
  bridge->add_option("--config", options->configFile, "configuration file (JSON)")
      ->check(CLI::ExistingFile);
  bridge->add_option("--broker", options->broker,
                     "broker URL: mqtt://[user[:password]@]host[:port], mqtts://... for TLS");
  bridge->add_option("--name", options->name, "this controller's name in the topics");
  bridge->add_option("--prefix", options->prefix, "first topic level(s) (default qmx)");
  bridge->add_option("--watch", options->watch, "variables to publish, ID or ID=NAME")
      ->type_name("ID...");
  bridge
      ->add_option("--writable", options->writable,
                   "the only ids set/ may write (default: the watched ones)")
      ->type_name("ID...");
  bridge->add_option("--record", options->record,
                     "data set to publish as records: COUNTER:CH,CH,... (up to 8 channels)");
  bridge->add_option("--username", options->username, "broker user name");
  bridge->add_option("--password", options->password,
                     "broker password (visible to other users: prefer --password-file or "
                     "$QMX_BROKER_PASSWORD)");
  bridge->add_option("--password-file", options->passwordFile,
                     "file whose first line is the broker password");
  bridge->add_option("--ca", options->ca, "CA certificate file: TLS to the broker");
  bridge->add_option("--cert", options->cert, "client certificate file (TLS)");
  bridge->add_option("--key", options->key, "client key file (TLS)");
  bridge->add_flag("--tls-insecure", options->tlsInsecure,
                   "do not check the broker certificate's host name");
  bridge->add_option("--mqtt", options->mqttVersion, "MQTT version: 3.1.1 (default) or 5")
      ->check(CLI::IsMember({"3.1.1", "5"}));
  // The limits of the numeric options below repeat those ParseBridgeConfig passes to Whole for the
  // same keys. Change both together, or a value would be accepted from one source and refused from
  // the other.
  bridge
      ->add_option("--queue-size", options->queueSize,
                   "records kept while the broker is away (default 1000; oldest dropped)")
      ->check(CLI::Range(1, 10000000));
  bridge
      ->add_option("--alarms-period-ms", options->alarmsPeriodMs,
                   "pending-alarm poll period (default 5000; 0 off)")
      ->check(CLI::Range(0, 86400000));
  bridge
      ->add_option("--stats-period-ms", options->statsPeriodMs,
                   "link statistics period (default 5000)")
      ->check(CLI::Range(100, 86400000));
  bridge
      ->add_option("--link-down-ms", options->linkDownMs,
                   "how long the link must stay lost before the status says link-down "
                   "(default 1000)")
      ->check(CLI::Range(0, 600000));
  bridge->add_flag("--discovery", options->discovery,
                   "publish Home Assistant discovery configs for the watched values");
  bridge->add_option("--seconds", options->seconds, "end after this many seconds")
      ->check(CLI::NonNegativeNumber);
  registry.push_back(
      {bridge, Connect::Open,
       [options](Session& session, Output& out) { RunBridge(session, out, *options); },
       [options](GlobalOptions& globals) {
         // A bad configuration already throws here as a UsageError. Only the port and the settings
         // are taken from this copy; RunBridge builds its own for the rest.
         qmxbridge::BridgeConfig config = MakeConfig(*options);
         // --port wins over the configuration file's port.
         if (globals.port.empty()) globals.port = config.port;
         // The file's settings go first, so that --set overrides them; the
         // session checks and applies both.
         std::vector<std::string> settings;
         for (const auto& [name, value] : config.settings) {
           CheckSetting(name, value);
           settings.push_back(name + "=" + value);
         }
         // With NAME=1 in the file and --set NAME=2, the list becomes NAME=1, NAME=2, so the order
         // of these two steps decides which one takes effect.
         settings.insert(settings.end(), globals.settings.begin(), globals.settings.end());
         globals.settings = settings;
       }});
}

}  // namespace qmxcli
