// QMX_GetErrorText speaks of the latest call on this thread: every kind of
// refusal and failure leaves its reason (and its status where it has one),
// QMX_GetLastError reads the status without touching the reason, and the
// next call that succeeds leaves the text empty.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/report.h"
#include "library_fixture.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "qmxlib.h"
#include "simulator.h"
#include "wait_for.h"

namespace {

constexpr std::uint16_t kNoStatus = 0xFFFF;  // the case's call sets none

std::string ErrorText() {
  char text[256] = "unchanged";
  const int length = QMX_GetErrorText(text, sizeof text);
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  return text;
}

class ErrorTextTest : public qmxtest::LibraryTest {
 protected:
  ErrorTextTest() : LibraryTest({.pollPeriod = "0"}) {}

  void OpenSimulator() {
    ASSERT_TRUE(sim.Start(dir.path(), 1)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  }

 public:
  qmxsim::Simulator sim;
};

// The line held by another thread for as long as the case runs.
class LineHolder {
 public:
  void Hold() {
    thread_ = std::thread([this] {
      held_ = qmx::AcquireTransactionLock();
      taken_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (held_) qmx::ReleaseTransactionLock();
    });
    EXPECT_TRUE(qmxtest::WaitFor([this] { return taken_.load(); }, 2000));
    EXPECT_TRUE(held_);
  }
  ~LineHolder() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> held_{false}, taken_{false}, release_{false};
};

struct FailureCase {
  const char* name;
  bool simulator;                               // the simulator on COM1, opened
  std::function<void(ErrorTextTest&)> arrange;  // what makes the call fail (may be empty)
  std::function<int()> call;                    // the failing call; returns its result
  int result;                                   // what it returns
  std::uint16_t status;                         // what QMX_GetLastError gives, or kNoStatus
  const char* reason;                           // a part of the reason
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

char g_buffer[512];
LineHolder* g_holder = nullptr;

const std::vector<FailureCase>& Cases() {
  static const std::vector<FailureCase> cases = {
      {"NullPointer", false, nullptr, [] { return QMX_ReadValue(0x1104, nullptr, nullptr); }, 0,
       kNoStatus, "QMX_ReadValue: null pointer"},
      {"BadSettingValue", false, nullptr,
       [] { return QMX_SetIniVar("Max Response Timeout", "70000"); }, 0, kNoStatus,
       "Max Response Timeout: \"70000\" is not a number from 0 to 65535"},
      {"BadDateText", true, nullptr, [] { return QMX_WriteDateTime("2021-13-01 08:00:00"); }, 0,
       QMX_STATUS_BAD_DATE, "Date/Time \"2021-13-01 08:00:00\""},
      {"OpenRefused", false, nullptr, [] { return QMX_Open("COM9:115200"); }, 0,
       QMX_STATUS_PORT_CLOSED, "COM9: "},
      {"PortClosed", false, nullptr, [] { return QMX_ReadDateTime(g_buffer); }, 0,
       QMX_STATUS_PORT_CLOSED, "port not open"},
      {"NoAnswer", true, [](ErrorTextTest& t) { t.sim.SetSilent(true); },
       [] { return QMX_ReadValue(0x1104, nullptr, g_buffer); }, 0, QMX_STATUS_NO_ANSWER,
       "no answer from address 247 after 3 attempts"},
      {"DeviceException", true, nullptr, [] { return QMX_ReadValue(0x0007, nullptr, g_buffer); }, 0,
       QMX_STATUS_EXCEPTION + 2, "exception 2, illegal data address"},
      {"ExceptionInAnAlarmPage", true,
       [](ErrorTextTest& t) {
         qmxsim::FaultRule refuse;
         refuse.action = qmxsim::FaultRule::Action::Exception;
         refuse.requestCode = 0x6503;
         refuse.exception = 4;
         t.sim.AddFault(refuse);
       },
       [] { return QMX_ReadPendingAlarmList(g_buffer); }, 0, QMX_STATUS_EXCEPTION + 4,
       "exception 4, server device failure"},
      {"LockTimeout", true,
       [](ErrorTextTest&) {
         qmx::SetTransactionLockWaitForTests(50);
         g_holder->Hold();
       },
       [] { return QMX_Reboot(); }, 0, QMX_STATUS_LOCK_TIMEOUT, "line busy"},
      {"LineLost", true,
       [](ErrorTextTest& t) {
         t.sim.SetLineUp(false);
         // The first exchange meets the dead line; the reason is the loss.
       },
       [] { return QMX_ReadValue(0x1104, nullptr, g_buffer); }, 0, QMX_STATUS_NO_ANSWER,
       "COM1: line lost (input/output error)"},
      {"UnknownSetting", false, nullptr, [] { return QMX_SetIniVar("Max Respons Timeout", "5"); },
       0, kNoStatus, "\"Max Respons Timeout\": no such setting"},
      {"DataSetListOf10kB", true, nullptr,
       [] {
         static const std::string list = [] {
           std::string text;
           while (text.size() < 10000) text += "4356|";
           return text;
         }();
         return QMX_ReadDataSet(list.c_str(), 0x1000);
       },
       0, kNoStatus, "(at most 51)"},
      {"DataSetOfNineChannels", true, nullptr,
       [] { return QMX_ReadDataSet("1|2|3|4|5|6|7|8|9", 0x1000); }, 0, kNoStatus,
       "Data set: 9 channels (at most 8)"},
      {"StringTooLongForAFrame", true, nullptr,
       [] { return QMX_WriteValue(0x1300, QMX_TYPE_STRING, std::string(250, 'x').c_str()); }, 0,
       QMX_STATUS_REQUEST_TOO_LONG, "request 0x4201 too long for a frame of 256 bytes"},
      {"AfterTerminate", false, [](ErrorTextTest&) { QMX_Terminate(); },
       [] { return QMX_Delay(100); }, 0, kNoStatus, "the library has been terminated"},
  };
  return cases;
}

class ErrorTextTable : public ErrorTextTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(ErrorTextTable, ReasonOfTheFailureThenEmptyAfterASuccess) {
  const FailureCase& c = GetParam();
  LineHolder holder;
  g_holder = &holder;
  if (c.simulator) OpenSimulator();
  if (c.arrange) c.arrange(*this);
  // A reason left by an earlier call must not survive into this one.
  ASSERT_EQ(QMX_SetIniVar("Device Id", "x"), 0);
  ASSERT_NE(ErrorText(), "");

  EXPECT_EQ(c.call(), c.result);
  std::uint16_t status = 0x1234;
  ASSERT_EQ(QMX_GetLastError(&status), 1);
  if (c.status != kNoStatus) {
    EXPECT_EQ(status, c.status) << std::hex << status;
  }
  // QMX_GetLastError only reads: the reason stays for QMX_GetErrorText.
  const std::string reason = ErrorText();
  EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: \"" << reason << "\"";
  EXPECT_EQ(ErrorText(), reason) << "reading it twice gives it twice";

  // Any call that succeeds afterwards leaves no reason.
  ASSERT_EQ(QMX_SetVarValue(0x4000, QMX_TYPE_UINT16, "1", 0), 1);
  char text[64] = "unchanged";
  EXPECT_EQ(QMX_GetErrorText(text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

INSTANTIATE_TEST_SUITE_P(Failures, ErrorTextTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

TEST_F(ErrorTextTest, AnExchangeThatSucceedsClearsTheReasonOfTheOneBefore) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadValue(0x0007, nullptr, g_buffer), 0);
  EXPECT_EQ(ErrorText(), "exception 2, illegal data address");
  ASSERT_EQ(QMX_ReadValue(0x1104, nullptr, g_buffer), 1);
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(ErrorTextTest, AFailedOpenGivesWayToTheReasonOfTheNextFailure) {
  ASSERT_EQ(QMX_Open("COM9:115200"), 0);
  EXPECT_NE(ErrorText().find("COM9: "), std::string::npos);
  OpenSimulator();
  EXPECT_EQ(ErrorText(), "");
  ASSERT_EQ(QMX_ReadValue(0x0007, nullptr, g_buffer), 0);
  EXPECT_EQ(ErrorText(), "exception 2, illegal data address");
}

TEST_F(ErrorTextTest, AnOnlineEvaluationTellsWhyItsLastReadFailed) {
  OpenSimulator();
  // The read counts as 0 and the result is 1, yet the read failed.
  EXPECT_EQ(QMX_EvalExprOnline("V7==0"), 1);
  EXPECT_EQ(ErrorText(), "exception 2, illegal data address");
  EXPECT_EQ(QMX_EvalExprOnline("V4356==300"), 1);
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(ErrorTextTest, EachThreadReadsTheReasonOfItsOwnLastCall) {
  ASSERT_EQ(QMX_SetIniVar("Nothing", "1"), 0);
  std::string other = "unset";
  std::thread([&] {
    other = ErrorText();
    QMX_ReadValue(0x1104, nullptr, nullptr);
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(ErrorText(), "\"Nothing\": no such setting");
}

}  // namespace
