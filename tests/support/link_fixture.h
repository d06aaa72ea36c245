// Shared set-up of the link's device tests: a COM folder, a log folder,
// the shared time-outs, and the library's log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_fixture.h"
#include "log_lines.h"
#include "qmxlib.h"

namespace linktest {

using qmxtest::CountLines;
using qmxtest::DrainLog;

inline bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return CountLines(lines, text) > 0;
}

// No QMX_Terminate at the end: several cases end the library themselves.
class LinkTest : public qmxtest::LibraryTest {
 protected:
  LinkTest() : LibraryTest({.terminateAtEnd = false}) {}
};

}  // namespace linktest
