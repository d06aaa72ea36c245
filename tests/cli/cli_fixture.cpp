/*
 * Builds and runs qmx command lines for the tool's tests and probes what the linked library can
 * do. Each probe calls an export with fixed arguments and turns its result into a bool. The two
 * run helpers put global options in front of the test's own arguments; both send temporary and log
 * files to the fixture's directory, and one adds the simulator switch. Results come back as a
 * QmxResult, which can be parsed as JSON or printed for a failure message.
 */
#include "cli_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "qmxlib.h"
#include "sim_scenario.h"

namespace qmxtest {

bool HasVariableOperations() {
  // Without a port the real read answers from the table: "0" for an unknown id.
  char text[64] = "x";
  std::uint16_t type = 0;
  QMX_ReadValue(0x7777, &type, text);
  return std::strcmp(text, "0") == 0;
}

bool HasSupervision() {
  return QMX_SuspendSupervisionCommunication() == 1;
}

bool HasDataSets() {
  return QMX_ReadDataSet("1", 2) == 1;
}

bool HasFirmware() {
  TempDir temp;
  TempDir source;
  QMX_SetIniVar("Temp Directory", temp.path().c_str());
  // The file has to exist before the call below, and its 3 bytes match the last argument.
  WriteWholeFile(source.File("probe.bin"), "abc");
  // Posts a transfer in this process, where no worker runs: harmless.
  return QMX_DownloadFirmware(source.File("probe.bin").c_str(), 0, "", "", 3) == 1;
}

std::vector<std::string> QmxCli::RealGlobals() const {
  return {"--set", "Temp Directory=" + dir_.path(), "--set", "Log Directory=" + dir_.path()};
}

std::vector<std::string> QmxCli::Globals() const {
  std::vector<std::string> all = RealGlobals();
  all.push_back("--sim");
  return all;
}

QmxResult QmxCli::QmxReal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  std::vector<std::string> all = RealGlobals();
  all.insert(all.end(), args.begin(), args.end());
  return RunQmx(all, env);
}

QmxResult QmxCli::Qmx(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> all = Globals();
  all.insert(all.end(), args.begin(), args.end());
  return RunQmx(all, env);
}

nlohmann::json QmxCli::LastJson(const QmxResult& result) {
  std::istringstream lines(result.out);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    // Earlier lines and blank ones are dropped; text that is no JSON gives a discarded value
    // instead of an exception.
    if (!line.empty()) last = line;
  }
  return nlohmann::json::parse(last, nullptr, false);
}

std::string QmxCli::Scenario(const std::string& name, const nlohmann::json& changes) {
  nlohmann::json scenario = nlohmann::json::parse(qmxsim::DefaultScenarioJson());
  // A changed key replaces its whole top-level value; nested objects are not merged.
  for (auto& [key, value] : changes.items()) scenario[key] = value;
  std::string path = dir_.File(name);
  WriteWholeFile(path, scenario.dump(2));
  return path;
}

std::string Describe(const QmxResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\n--- stdout\n" + result.out +
         "--- stderr\n" + result.err;
}

}  // namespace qmxtest
