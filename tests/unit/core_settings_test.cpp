/*
 * Checks how QMX_SetIniVar turns a name and a text into fields of the one settings record behind
 * qmx::Settings(). That record lives as long as the process, so values set by one test are still
 * there in the next. The first test needs a record nobody has set yet and must run before the
 * others.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "qmxlib.h"

namespace {

qmx::SettingsRecord& S() {
  return qmx::Settings();
}

TEST(Settings, NothingBeforeTheFirstSetThenDefaults) {
  // These zeros show that the defaults are not there from the start; the first QMX_SetIniVar call
  // brings them in, and enableLog then turns to 1.
  EXPECT_EQ(S().enableLog.load(), 0);
  EXPECT_EQ(S().deviceAddr.load(), 0);
  // An unknown name fails but still applies the defaults.
  EXPECT_EQ(QMX_SetIniVar("No Such Setting", "1"), 0);
  EXPECT_EQ(S().defaultsMarker.load(), qmx::kDefaultsApplied);
  EXPECT_EQ(S().enableLog.load(), 1);
  EXPECT_EQ(S().deviceAddr.load(), 247);
  EXPECT_EQ(S().maxResponseTimeout.load(), 200);
  EXPECT_EQ(S().longResponseTimeout.load(), 2000);
  EXPECT_EQ(S().pollPeriod.load(), 3000);
  EXPECT_EQ(S().functionTimeout.load(), 300000u);
  EXPECT_STREQ(S().serialPort, "COM1:115200,E,8,1@0xF7");
  EXPECT_STREQ(S().protocolType, "Tavor/Q");
  EXPECT_STREQ(S().language, "DE");
  EXPECT_STREQ(S().tempDirectory, "/tmp");
}

TEST(Settings, NamesIgnoreCaseAndValuesAreDecimalOnly) {
  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets one table check different fields; S().*c.field picks the field at
    // run time.
    std::atomic<std::uint16_t> qmx::SettingsRecord::*field;
    std::uint16_t expected;
  };
  // Values that are not clean decimals are still accepted with 1. "0xF7" stops at the x and stores
  // 0, "abc" stores 0, and "-1" keeps its low 16 bits, 0xFFFF.
  const Case cases[] = {
      {"max response timeout", "500", &qmx::SettingsRecord::maxResponseTimeout, 500},
      {"DEVICE ADDR", "0xF7", &qmx::SettingsRecord::deviceAddr, 0},
      {"Device Addr", "  16 ", &qmx::SettingsRecord::deviceAddr, 16},
      {"Poll Period", "abc", &qmx::SettingsRecord::pollPeriod, 0},
      {"Boot Delay", "65537", &qmx::SettingsRecord::bootDelay, 1},  // low 16 bits kept
      {"Enable Log", "-1", &qmx::SettingsRecord::enableLog, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QMX_SetIniVar(c.name, c.value), 1) << c.name;
    EXPECT_EQ((S().*c.field).load(), c.expected) << c.name << "=" << c.value;
  }
  // 400000 does not fit in 16 bits, so this wider field is checked outside the table.
  EXPECT_EQ(QMX_SetIniVar("Function Timeout", "400000"), 1);
  EXPECT_EQ(S().functionTimeout.load(), 400000u);
}

TEST(Settings, ProtocolTypeSetsProtocolIdOnlyForKnownNames) {
  // Starting from 3 makes a change visible: an unknown protocol name leaves the 3 alone, while the
  // known one sets 0. The text itself is stored as typed, lower case included.
  EXPECT_EQ(QMX_SetIniVar("Protocol ID", "3"), 1);
  EXPECT_EQ(S().protocolId.load(), 3);
  EXPECT_EQ(QMX_SetIniVar("Protocol Type", "Unknown"), 1);
  EXPECT_EQ(S().protocolId.load(), 3);
  EXPECT_EQ(QMX_SetIniVar("protocol type", "tavor/q"), 1);
  EXPECT_EQ(S().protocolId.load(), 0);
  EXPECT_STREQ(S().protocolType, "tavor/q");
}

TEST(Settings, OverlongTextsAreCutToTheirField) {
  std::string longText(500, 'a');
  EXPECT_EQ(QMX_SetIniVar("Language", longText.c_str()), 1);
  // Each capacity counts the terminator, so at most capacity - 1 characters are kept, and the call
  // still succeeds.
  EXPECT_EQ(std::string(S().language), std::string(qmx::kLanguageCapacity - 1, 'a'));
  EXPECT_EQ(QMX_SetIniVar("Temp Directory", longText.c_str()), 1);
  EXPECT_EQ(std::string(S().tempDirectory).size(), qmx::kDirectoryCapacity - 1);
  // The neighbouring field is untouched.
  EXPECT_EQ(S().logDirectory[0], '/');
  EXPECT_EQ(QMX_SetIniVar("Serial Port", longText.c_str()), 1);
  EXPECT_EQ(std::string(S().serialPort).size(), qmx::kSerialPortCapacity - 1);
  EXPECT_EQ(S().deviceId.load(), 0);
}

TEST(Settings, DefaultsAreAppliedOnlyOnce) {
  EXPECT_EQ(QMX_SetIniVar("Log Directory", "/somewhere"), 1);
  // Setting a value has already applied the defaults by now, so this further call must not
  // overwrite the directory just stored.
  qmx::ApplyDefaults();
  EXPECT_STREQ(S().logDirectory, "/somewhere");
}

}  // namespace
