// The words the api layer gives a failed exchange, by status and context.
#include <gtest/gtest.h>

#include <string>

#include "api/report.h"
#include "link/link.h"
#include "qmxlib.h"

namespace {

qmx::ExchangeOutcome Outcome(std::uint16_t status, std::uint8_t attempts = 3) {
  qmx::ExchangeOutcome outcome;
  outcome.status = status;
  outcome.code = 0x4101;
  outcome.port = 3;
  outcome.address = 247;
  outcome.attempts = attempts;
  return outcome;
}

TEST(DescribeExchange, EveryStatusInWords) {
  struct Case {
    qmx::ExchangeOutcome outcome;
    const char* words;
  };
  qmx::ExchangeOutcome lost = Outcome(QMX_STATUS_NO_ANSWER);
  lost.lineLost = true;
  const Case cases[] = {
      {Outcome(QMX_STATUS_OK), ""},
      {Outcome(QMX_STATUS_EXCEPTION + 1), "exception 1, illegal function"},
      {Outcome(QMX_STATUS_EXCEPTION + 2), "exception 2, illegal data address"},
      {Outcome(QMX_STATUS_EXCEPTION + 3), "exception 3, illegal data value"},
      {Outcome(QMX_STATUS_EXCEPTION + 4), "exception 4, server device failure"},
      {Outcome(QMX_STATUS_EXCEPTION + 6), "exception 6, server device busy"},
      {Outcome(QMX_STATUS_EXCEPTION + 0x0B),
       "exception 11, gateway target device failed to respond"},
      {Outcome(QMX_STATUS_EXCEPTION + 0x10), "exception 16"},
      {Outcome(QMX_STATUS_NO_ANSWER), "no answer from address 247 after 3 attempts"},
      {Outcome(QMX_STATUS_NO_ANSWER, 1), "no answer from address 247 after 1 attempt"},
      {lost, "COM3: line lost (the line is gone)"},
      {Outcome(QMX_STATUS_PORT_CLOSED), "port not open"},
      {Outcome(QMX_STATUS_REQUEST_TOO_LONG),
       "request 0x4101 too long for a frame of 256 bytes, nothing sent"},
      {Outcome(QMX_STATUS_BAD_DATE), "not a whole date and time, nothing sent"},
      {Outcome(0x1234), "status 0x1234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::DescribeExchange(c.outcome), c.words) << std::hex << c.outcome.status;
  }
}

TEST(DescribeExchange, ALockTimeOutNamesTheWait) {
  EXPECT_EQ(qmx::DescribeExchange(Outcome(QMX_STATUS_LOCK_TIMEOUT)),
            "line busy: another exchange held it for 10000 ms, nothing sent");
}

}  // namespace
