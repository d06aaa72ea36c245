// The fixture of the qmx end-to-end tests: every run gets its own temporary
// folder for the library's files, and short time-outs.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qmx_runner.h"
#include "test_dirs.h"

namespace qmxtest {

class QmxCli : public ::testing::Test {
 protected:
  // qmx against the built-in simulator (--sim), with this test's folder as
  // temp and log directory, then args.
  QmxResult Qmx(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});
  // The same without --sim: the port comes from args or the environment.
  QmxResult QmxReal(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  std::vector<std::string> Globals() const;      // with --sim
  std::vector<std::string> RealGlobals() const;  // without
  // The last line of stdout as JSON (what --json prints last).
  static nlohmann::json LastJson(const QmxResult& result);
  // A scenario file in this test's folder: the built-in controller with these
  // top-level keys replaced.
  std::string Scenario(const std::string& name, const nlohmann::json& changes);

  TempDir dir_;
};

std::string Describe(const QmxResult& result);

}  // namespace qmxtest
