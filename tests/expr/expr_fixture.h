// Set-up for the expression tests: settings defaults applied (so values are
// stored), the log in a scratch folder, and a few variables of every type.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qmxlib.h"
#include "test_dirs.h"
#include "vars/values.h"

namespace exprtest {

class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QMX_SetIniVar("Log Directory", logs_.path().c_str()), 1);  // applies the defaults
  }

  static void Set(int id, int type, const std::string& text, int sizeHint = 0) {
    ASSERT_EQ(QMX_SetVarValue(id, type, text.c_str(), sizeHint), 1) << id << " " << text;
  }

  // The variables the tables refer to.
  static void StoreSampleVariables() {
    Set(10, qmx::kTypeInt16, "7");
    Set(12, qmx::kTypeBool, "true");
    Set(13, qmx::kTypeFloat64, "0.1234567");
    Set(14, qmx::kTypeString, "42abc");
    Set(15, qmx::kTypeBinary, "1234");
    Set(16, qmx::kTypeBinary, "AB12");
    Set(17, qmx::kTypeEnum, "3");
    Set(18, qmx::kTypeInt32, "-5");
    ASSERT_EQ(QMX_SetVarValue(19, 0x8010, nullptr, 0), 1);  // an entry holding a status
    Set(20, qmx::kTypeUInt32, "0xFFFFFFFF");
    Set(21, qmx::kTypeFloat32, "2.5");
    Set(22, qmx::kTypeFloat64, "-2.75");
    Set(23, qmx::kTypeBool, "false");
    Set(24, qmx::kTypeString, "  -8.5e1 m");
  }

  qmxtest::TempDir logs_;
};

}  // namespace exprtest
