/*
 * Builds the command lines for qmx runs and reads their output back. Qmx and QmxReal put the
 * global options ahead of the test's args and hand the list to RunQmx; they differ only in --sim.
 * Both name dir_ for temporary and log files, and Scenario writes there too, so the runs of one
 * test share these files.
 */
#include "cli_fixture.h"

#include <fstream>
#include <sstream>

#include "sim_scenario.h"

namespace qmxtest {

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
    if (!line.empty()) last = line;
  }
  // Exceptions are off: output that is empty or no JSON gives a discarded value, not a throw.
  return nlohmann::json::parse(last, nullptr, false);
}

std::string QmxCli::Scenario(const std::string& name, const nlohmann::json& changes) {
  nlohmann::json scenario = nlohmann::json::parse(qmxsim::DefaultScenarioJson());
  // Replaces whole top-level values, without merging: nested keys that changes leaves out are
  // gone.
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
