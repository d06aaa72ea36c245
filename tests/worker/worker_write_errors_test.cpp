// The failed items of a bulk write, as the export lists them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qmxlib.h"
#include "worker/write_errors.h"

namespace {

TEST(WriteErrors, ListedInOrderAndCutAtAWholeItem) {
  qmx::ClearWriteErrors();
  char text[64];
  EXPECT_EQ(QMX_GetWriteErrorList(text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  qmx::RecordWriteError(0x1200, 0x8002);
  qmx::RecordWriteError(0x1104, 0x8003);
  EXPECT_EQ(QMX_GetWriteErrorList(text, sizeof text), 2);
  EXPECT_STREQ(text, "0x1200;0x8002|0x1104;0x8003");
  // 13 characters and the NUL hold the first item only; 13 hold none.
  EXPECT_EQ(QMX_GetWriteErrorList(text, 14), 1);
  EXPECT_STREQ(text, "0x1200;0x8002");
  EXPECT_EQ(QMX_GetWriteErrorList(text, 13), 0);
  EXPECT_STREQ(text, "");
  // A null buffer or no room is refused with a reason.
  EXPECT_EQ(QMX_GetWriteErrorList(nullptr, 64), 0);
  EXPECT_EQ(QMX_GetWriteErrorList(text, 0), 0);
  char reason[256];
  EXPECT_GT(QMX_GetErrorText(reason, sizeof reason), 0);
  // A new bulk write starts afresh.
  qmx::ClearWriteErrors();
  EXPECT_EQ(QMX_GetWriteErrorList(text, sizeof text), 0);
}

TEST(WriteErrors, KeepsAtMostItsCapacity) {
  qmx::ClearWriteErrors();
  for (std::size_t i = 0; i < qmx::kWriteErrorCapacity + 10; ++i)
    qmx::RecordWriteError(static_cast<std::uint16_t>(i), 0x8004);
  std::string text(qmx::kWriteErrorCapacity * 16, '\0');
  EXPECT_EQ(QMX_GetWriteErrorList(text.data(), static_cast<int32_t>(text.size())),
            static_cast<int32_t>(qmx::kWriteErrorCapacity));
}

}  // namespace
