// The published vocabulary (qmxlib.h, qmxlib_protocol.h) and the library's
// own constants are one: codes, names and the checksum agree.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/crc16.h"
#include "link/link.h"
#include "qmxlib.h"
#include "qmxlib_protocol.h"
#include "vars/value_types.h"
#include "vars/values.h"
#include "vars/var_table.h"
#include "worker/job.h"

namespace {

TEST(Vocabulary, ValueTypesAreTheLibrarysTypes) {
  int count = 0;
#define QMX_CHECK_TYPE(code, NAME, name)                              \
  EXPECT_STREQ(qmx::TypeName(code), name);                            \
  EXPECT_NE(qmx::TraitsOf(code).form, qmx::ValueForm::kNone) << name; \
  ++count;
  QMX_VALUE_TYPES(QMX_CHECK_TYPE)
#undef QMX_CHECK_TYPE
  EXPECT_EQ(count, qmx::kLastValueType);
  EXPECT_EQ(QMX_TYPE_BOOL, qmx::kTypeBool);
  EXPECT_EQ(QMX_TYPE_UINT32, qmx::kTypeUInt32);
  EXPECT_EQ(QMX_TYPE_FUNCTION, qmx::kTypeFunction);
}

TEST(Vocabulary, StatusesAreTheLibrarysStatuses) {
  EXPECT_EQ(QMX_STATUS_OK, qmx::kStatusOk);
  EXPECT_EQ(QMX_STATUS_EXCEPTION, qmx::kStatusException);
  EXPECT_EQ(QMX_STATUS_UNREADABLE, qmx::kStatusUnreadable);
  EXPECT_EQ(QMX_STATUS_TYPE_MISMATCH, qmx::kStatusTypeMismatch);
  EXPECT_EQ(QMX_STATUS_BAD_DATE, qmx::kStatusBadDate);
  EXPECT_EQ(QMX_STATUS_REQUEST_TOO_LONG, qmx::kStatusRequestTooLong);
  EXPECT_EQ(QMX_STATUS_LOCK_TIMEOUT, qmx::kStatusLockTimeout);
  EXPECT_EQ(QMX_STATUS_PORT_CLOSED, qmx::kStatusPortClosed);
  EXPECT_EQ(QMX_STATUS_NO_ANSWER, qmx::kStatusNoAnswer);
  int listed = 0;
#define QMX_CHECK_STATUS(code, NAME, words)          \
  EXPECT_EQ(code, QMX_STATUS_##NAME) << words;       \
  EXPECT_NE(code& QMX_STATUS_EXCEPTION, 0) << words; \
  ++listed;
  QMX_STATUSES(QMX_CHECK_STATUS)
#undef QMX_CHECK_STATUS
  EXPECT_EQ(listed, 7);
}

TEST(Vocabulary, JobStatesAndRequestCodesAreTheLibrarys) {
  const int states[] = {
#define QMX_STATE_CODE(code, NAME, name) code,
      QMX_JOB_STATES(QMX_STATE_CODE)
#undef QMX_STATE_CODE
  };
  const int library[] = {qmx::kJobIdle,          qmx::kJobComplete,       qmx::kJobError,
                         qmx::kJobAborted,       qmx::kJobTransferPosted, qmx::kJobTransferOpen,
                         qmx::kJobTransferBlock, qmx::kJobTransferClose,  qmx::kJobBulkRead,
                         qmx::kJobBulkWrite,     qmx::kJobBulkReadList,   qmx::kJobFunctionStart,
                         qmx::kJobFunctionPoll,  qmx::kJobDataSet,        qmx::kJobDelayStart,
                         qmx::kJobDelayWait,     qmx::kJobSupervision};
  ASSERT_EQ(std::size(states), std::size(library));
  for (std::size_t i = 0; i < std::size(states); ++i) EXPECT_EQ(states[i], library[i]) << i;

  EXPECT_EQ(QMX_REQUEST_READ_DEVICE_IDENTIFICATION, qmx::kReadDeviceIdentification);
  EXPECT_EQ(QMX_REQUEST_READ_VARIABLE, qmx::kReadVariable);
  EXPECT_EQ(QMX_REQUEST_READ_VARIABLE_LIST, qmx::kReadVariableList);
  EXPECT_EQ(QMX_REQUEST_WRITE_VARIABLE, qmx::kWriteVariable);
  EXPECT_EQ(QMX_REQUEST_EXECUTE_FUNCTION, qmx::kExecuteFunction);
  EXPECT_EQ(QMX_REQUEST_FILE_WRITE_BLOCK, qmx::kFileWriteBlock);
  EXPECT_EQ(QMX_REQUEST_FILE_CONTROL, qmx::kFileControl);
  EXPECT_EQ(QMX_REQUEST_REBOOT, qmx::kReboot);
  EXPECT_EQ(QMX_REQUEST_ACKNOWLEDGE_ALARM, qmx::kAcknowledgeAlarm);
  EXPECT_EQ(QMX_REQUEST_READ_PENDING_ALARMS, qmx::kReadPendingAlarms);
  EXPECT_EQ(QMX_REQUEST_READ_HISTORICAL_ALARMS, qmx::kReadHistoricalAlarms);
  const int tunnel[] = {
#define QMX_TUNNEL_CODE(code, NAME, name) code,
      QMX_TUNNEL_REQUEST_CODES(QMX_TUNNEL_CODE)
#undef QMX_TUNNEL_CODE
  };
  const int libraryTunnel[] = {qmx::kTunnelFileOpen, qmx::kTunnelFileBlock, qmx::kTunnelFileClose,
                               qmx::kTunnelWriteRegisters};
  for (std::size_t i = 0; i < std::size(tunnel); ++i) EXPECT_EQ(tunnel[i], libraryTunnel[i]);
  EXPECT_EQ(QMX_PROTOCOL_FRAME_CAPACITY, qmx::kFrameCapacity);
}

// The library's table-driven checksum and the header's bit-by-bit one agree
// on every length a frame can have.
TEST(Vocabulary, TheLibrarysChecksumIsThePublishedOne) {
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(qmx_crc16_modbus(digits, sizeof digits), 0x4B37);
  std::mt19937 random(28);
  std::vector<std::uint8_t> bytes(QMX_PROTOCOL_FRAME_CAPACITY);
  for (int round = 0; round < 20; ++round) {
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
      ASSERT_EQ(qmx::Crc16Modbus(bytes.data(), length), qmx_crc16_modbus(bytes.data(), length))
          << length;
    }
  }
  std::vector<std::uint8_t> frame = {0xF7, 0x41, 0x01, 0x00, 0x12, 0x34};
  const std::uint16_t crc = qmx::Crc16Modbus(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  EXPECT_EQ(qmx_frame_crc_ok(frame.data(), frame.size()), 1);
  frame.back() ^= 1;
  EXPECT_EQ(qmx_frame_crc_ok(frame.data(), frame.size()), 0);
}

}  // namespace
