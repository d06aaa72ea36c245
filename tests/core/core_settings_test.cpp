/*
 * Checks how QMX_SetIniVar turns name and value texts into fields of one settings record shared by
 * the whole process. The first call applies the defaults, even if its name is unknown; later calls
 * either store a value and return 1, or return 0 and leave the old value in place. Since nothing
 * resets the record between tests, expectations that name a default hold only if no earlier test
 * in the process has changed that field. The last part covers directory texts read on another
 * thread and the rule that defaults are applied once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/settings.h"
#include "qmxlib.h"

namespace {

// Returns a reference to the live record, so each check sees what the latest set call left there.
qmx::SettingsRecord& S() {
  return qmx::Settings();
}

TEST(Settings, NothingBeforeTheFirstSetThenDefaults) {
  // Zero here means that no set call has run yet in this process.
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

TEST(Settings, NamesIgnoreCaseAndValuesAreWholeDecimalNumbersThatFit) {
  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets one table cover different 16-bit fields; Function Timeout is
    // checked separately below because it holds 32 bits.
    std::atomic<std::uint16_t> qmx::SettingsRecord::*field;
    int result;
    std::uint16_t expected;  // afterwards; a refused value keeps the old one
  };
  // The order of the rows matters, as values carry over: 70000 does not fit in 16 bits and is
  // refused, so the field still holds the 500 from the row before. Likewise 65537 must leave Boot
  // Delay at 5000 and not wrap to 1. "-0" is accepted because its value is in range.
  const Case cases[] = {
      {"max response timeout", "500", &qmx::SettingsRecord::maxResponseTimeout, 1, 500},
      {"Max Response Timeout", "70000", &qmx::SettingsRecord::maxResponseTimeout, 0, 500},
      {"Max Response Timeout", "65535", &qmx::SettingsRecord::maxResponseTimeout, 1, 65535},
      {"Device Addr", "  16 ", &qmx::SettingsRecord::deviceAddr, 1, 16},
      {"DEVICE ADDR", "0xF7", &qmx::SettingsRecord::deviceAddr, 0, 16},  // decimal only
      {"Device Addr", "+17", &qmx::SettingsRecord::deviceAddr, 1, 17},
      {"Poll Period", "abc", &qmx::SettingsRecord::pollPeriod, 0, 3000},
      {"Poll Period", "", &qmx::SettingsRecord::pollPeriod, 0, 3000},
      {"Poll Period", nullptr, &qmx::SettingsRecord::pollPeriod, 0, 3000},
      {"Poll Period", "12abc", &qmx::SettingsRecord::pollPeriod, 0, 3000},
      {"Poll Period", "0", &qmx::SettingsRecord::pollPeriod, 1, 0},
      {"Boot Delay", "65537", &qmx::SettingsRecord::bootDelay, 0, 5000},
      {"Boot Delay", "99999999999999999999999", &qmx::SettingsRecord::bootDelay, 0, 5000},
      {"Enable Log", "-1", &qmx::SettingsRecord::enableLog, 0, 1},
      {"Enable Log", "-0", &qmx::SettingsRecord::enableLog, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QMX_SetIniVar(c.name, c.value), c.result)
        << c.name << "=" << (c.value ? c.value : "null");
    EXPECT_EQ((S().*c.field).load(), c.expected) << c.name << "=" << (c.value ? c.value : "null");
  }
  EXPECT_EQ(QMX_SetIniVar("Function Timeout", "400000"), 1);
  EXPECT_EQ(S().functionTimeout.load(), 400000u);
  EXPECT_EQ(QMX_SetIniVar("Function Timeout", "4294967295"), 1);
  EXPECT_EQ(S().functionTimeout.load(), 4294967295u);
  // One more than the largest 32-bit value, so it is refused and not wrapped to 0.
  EXPECT_EQ(QMX_SetIniVar("Function Timeout", "4294967296"), 0);
  EXPECT_EQ(S().functionTimeout.load(), 4294967295u);
  char reason[120];
  // The error text describes the latest refusal, so it is read before another set call.
  EXPECT_GT(QMX_GetErrorText(reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "Function Timeout: \"4294967296\" is not a number from 0 to 4294967295");
}

TEST(Settings, ProtocolTypeSetsProtocolIdOnlyForKnownNames) {
  EXPECT_EQ(QMX_SetIniVar("Protocol ID", "3"), 1);
  EXPECT_EQ(S().protocolId.load(), 3);
  // An unknown protocol name is still stored and reported as success, but the id keeps the 3 set
  // above.
  EXPECT_EQ(QMX_SetIniVar("Protocol Type", "Unknown"), 1);
  EXPECT_EQ(S().protocolId.load(), 3);
  EXPECT_EQ(QMX_SetIniVar("protocol type", "tavor/q"), 1);
  EXPECT_EQ(S().protocolId.load(), 0);
  // The name is matched without regard to case, yet the text is kept as the caller wrote it.
  EXPECT_STREQ(S().protocolType, "tavor/q");
}

TEST(Settings, OverlongTextsAreCutToTheirFieldButDirectoriesAreRefused) {
  QMX_SetIniVar("Enable Log", "0");  // no log directory is to be made below
  std::string longText(500, 'a');
  EXPECT_EQ(QMX_SetIniVar("Language", longText.c_str()), 1);
  EXPECT_EQ(std::string(S().language), std::string(qmx::kLanguageCapacity - 1, 'a'));
  // A cut directory would name another directory.
  for (const char* name : {"Temp Directory", "Log Directory"}) {
    // The capacity counts the terminator: 119 characters still fit, and 120 are refused.
    const std::string fits(qmx::kDirectoryCapacity - 1, 'd');
    const std::string over(qmx::kDirectoryCapacity, 'e');
    EXPECT_EQ(QMX_SetIniVar(name, fits.c_str()), 1) << name;
    EXPECT_EQ(QMX_SetIniVar(name, over.c_str()), 0) << name;
    EXPECT_EQ(QMX_SetIniVar(name, longText.c_str()), 0) << name;
    char reason[120];
    QMX_GetErrorText(reason, sizeof reason);
    EXPECT_EQ(std::string(reason), std::string(name) + ": over 119 characters");
  }
  // Both refused values have left the earlier directory of d's untouched.
  EXPECT_EQ(qmx::TempDirectory(), std::string(qmx::kDirectoryCapacity - 1, 'd'));
  EXPECT_EQ(qmx::LogDirectory(), std::string(qmx::kDirectoryCapacity - 1, 'd'));
  EXPECT_EQ(QMX_SetIniVar("Serial Port", longText.c_str()), 1);
  EXPECT_EQ(std::string(S().serialPort).size(), qmx::kSerialPortCapacity - 1);
  EXPECT_EQ(S().deviceId.load(), 0);
}

// The host sets a directory while the worker reads it (the recording does):
// a reader gets one whole value or the other, never a mix of both.
TEST(Settings, DirectoryTextsAreSafeAgainstReadersOnOtherThreads) {
  // The two values differ in length (105 and 65 characters) and in their letters, so a mix of both
  // would equal neither. Both stay below the 119 character limit.
  const std::string a = "/tmp/" + std::string(100, 'a');
  const std::string b = "/var/" + std::string(60, 'b');
  // Must be set before the reader starts; otherwise it could see the default directory and count
  // it as mixed.
  ASSERT_EQ(QMX_SetIniVar("Temp Directory", a.c_str()), 1);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = qmx::TempDirectory();
      if (seen != a && seen != b) mixed.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(QMX_SetIniVar("Temp Directory", (i % 2 ? a : b).c_str()), 1);
  }
  // The reader loops until this flag is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(Settings, DefaultsAreAppliedOnlyOnce) {
  // This set applies the defaults before it stores its value, so the explicit call that follows
  // must find them already applied and keep "/somewhere".
  EXPECT_EQ(QMX_SetIniVar("Log Directory", "/somewhere"), 1);
  qmx::ApplyDefaults();
  EXPECT_STREQ(S().logDirectory, "/somewhere");
}

}  // namespace
