// The library's device-test fixture: a COM folder, a log folder (with the
// temporary directory inside it), response time-outs that a loaded machine
// meets, scripted peers on demand, and QMX_Terminate at the end. Fixture
// families derive from it with their own settings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qmxlib.h"
#include "scripted_responder.h"
#include "test_dirs.h"

namespace qmxtest {

// The time-outs for a test of what a time-out does: silence costs three
// attempts of one, so they stay short. "Long Response Timeout" is what a
// job's own exchanges (bulk reads, supervision, data sets) wait.
inline constexpr const char* kShortResponseTimeout = "60";
inline constexpr const char* kShortLongResponseTimeout = "300";

struct LibrarySetup {
  // Where an answer is expected it must come within these even when the
  // machine is busy; a test of what a time-out does sets a short one itself
  // (UseShortResponseTimeouts), so waiting for silence stays cheap.
  const char* maxResponseTimeout = "400";
  const char* longResponseTimeout = "600";
  const char* pollPeriod = nullptr;  // nullptr: the library's default
  bool tempInLogs = false;           // "Temp Directory" the log folder itself, not logs/temp
  bool terminateAtEnd = true;
};

class LibraryTest : public ::testing::Test {
 protected:
  explicit LibraryTest(LibrarySetup setup = {}) : setup_(setup) {}

  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Temp Directory",
                  setup_.tempInLogs ? logs.path().c_str() : logs.File("temp").c_str());
    QMX_SetIniVar("Max Response Timeout", setup_.maxResponseTimeout);
    QMX_SetIniVar("Long Response Timeout", setup_.longResponseTimeout);
    if (setup_.pollPeriod) QMX_SetIniVar("Poll Period", setup_.pollPeriod);
  }
  void TearDown() override {
    if (setup_.terminateAtEnd) QMX_Terminate();
  }

  // For a test of what silence does: three attempts of a short time-out.
  static void UseShortResponseTimeouts() {
    QMX_SetIniVar("Max Response Timeout", kShortResponseTimeout);
    QMX_SetIniVar("Long Response Timeout", kShortLongResponseTimeout);
  }

  // The scripted peer on COM<port>, made at the first call.
  ScriptedResponder& Peer(unsigned port = 1) {
    auto& slot = peers[port];
    if (!slot) slot = std::make_unique<ScriptedResponder>(dir.path(), port);
    return *slot;
  }

  ComDir dir;
  TempDir logs;
  std::unique_ptr<ScriptedResponder> peers[16];

 private:
  LibrarySetup setup_;
};

}  // namespace qmxtest
