// Shared set-up for the variable store tests: settings defaults applied, the
// log going to a scratch folder, and helpers to read log lines and build frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/settings.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "test_dirs.h"
#include "vars/var_table.h"

namespace varstest {

class VarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QMX_SetIniVar("Log Directory", logs_.path().c_str()), 1);  // applies the defaults
    DrainLog();
  }

  // Every log line written since the last call, tags and messages only.
  std::vector<std::string> DrainLog() { return qmxtest::DrainLog(); }

  static bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& line : lines)
      if (line == wanted) return true;
    return false;
  }

  qmxtest::TempDir logs_;
};

// A record from its length byte and value bytes.
inline std::vector<std::uint8_t> Record(std::initializer_list<std::uint8_t> bytes) {
  return std::vector<std::uint8_t>(bytes);
}

// Appends the CRC-16/MODBUS checksum, low byte first.
inline std::vector<std::uint8_t> WithChecksum(std::vector<std::uint8_t> frame) {
  std::uint16_t crc = qmx::Crc16Modbus(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

inline qmx::VariableEntry Entry(std::uint16_t id) {
  qmx::VariableEntry entry;
  EXPECT_TRUE(qmx::GetEntryById(id, &entry)) << id;
  return entry;
}

inline std::vector<std::uint8_t> EntryRecord(std::uint16_t id) {
  qmx::VariableEntry entry;
  if (!qmx::GetEntryById(id, &entry)) return {};
  return std::vector<std::uint8_t>(entry.record, entry.record + 1 + entry.record[0]);
}

}  // namespace varstest
