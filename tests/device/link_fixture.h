// Shared set-up of the link's device tests: a COM folder, a log folder,
// short time-outs, and the library's log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log_lines.h"
#include "qmxlib.h"
#include "scripted_responder.h"
#include "test_dirs.h"

namespace linktest {

using qmxtest::CountLines;
using qmxtest::DrainLog;

inline bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return CountLines(lines, text) > 0;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Temp Directory", logs.File("temp").c_str());
    QMX_SetIniVar("Max Response Timeout", "60");
    QMX_SetIniVar("Long Response Timeout", "300");
  }

  qmxtest::ScriptedResponder& Peer(unsigned port = 1) {
    auto& slot = peers[port];
    if (!slot) slot = std::make_unique<qmxtest::ScriptedResponder>(dir.path(), port);
    return *slot;
  }

  qmxtest::ComDir dir;
  qmxtest::TempDir logs;
  std::unique_ptr<qmxtest::ScriptedResponder> peers[16];
};

}  // namespace linktest
