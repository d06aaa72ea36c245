// The serial port driver over pseudo-terminals: the port table, line
// settings, frame collection and the trace.
#include "link/serial_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/log.h"
#include "core/state.h"
#include "link_fixture.h"
#include "platform/platform.h"

namespace {

using linktest::DrainLog;
using linktest::HasLine;
using qmxtest::Bytes;
using qmxtest::Hex;

// The last two bytes are the checksum, written out here, while kAnswer has its own added by
// WithCrc: 9 bytes become 11. The answer opens with the first six bytes of the request.
const Bytes kRequest = Hex("F7 41 01 00 12 34 25 D8");
const Bytes kAnswer = qmxtest::WithCrc(Hex("F7 41 01 00 12 34 03 01 2A"));

// Exchange works on COM1 only, so a test has to call Peer(1) and open the port before using it.
class SerialDriver : public linktest::LinkTest {
 protected:
  // One exchange of kRequest on COM1; returns the answer.
  Bytes Exchange(std::uint16_t timeoutMs) {
    std::uint8_t answer[256];
    // Starts at a value that no answer in a 256-byte buffer can have, so the comparison with the
    // return value fails if the driver leaves the length unwritten.
    std::uint16_t length = 0xFFFF;
    std::uint16_t result =
        qmx::ExchangeFrame(1, kRequest.data(), 8, answer, &length, sizeof answer, timeoutMs);
    EXPECT_EQ(result, length);
    return Bytes(answer, answer + length);
  }
};

// Each pass has to close COM1 again, because opening a port that is still held is refused. The
// rate 12345 must reach the terminal unchanged rather than be rounded to a standard one.
TEST_F(SerialDriver, OpensAtTheRequestedRateWhateverTheFramingText) {
  const struct {
    const char* spec;
    std::uint32_t baud;
    const char* line;
  } cases[] = {
      {"COM1:9600", 9600, "INF: COM1 @ 9600 opened"},
      {"COM1:57600,N,8,2", 57600, "INF: COM1 @ 57600 opened"},
      {"COM1:12345,E,8,1@0xF7", 12345, "INF: COM1 @ 12345 opened"},  // not a standard rate
  };
  Peer(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    ASSERT_EQ(qmx::OpenPort(c.spec), 1);
    EXPECT_EQ(Peer(1).HostBaud(), c.baud);
    EXPECT_TRUE(HasLine(DrainLog(), c.line));
    EXPECT_EQ(qmx::ClosePort(1), 1);
    EXPECT_TRUE(HasLine(DrainLog(), "INF: COM1: closed"));
  }
}

TEST_F(SerialDriver, SpecificationsWithoutNumberAndRateAreRefusedQuietly) {
  // COM1 exists here, so "COM1" and "COM1:" can only be refused for their missing rate, not for a
  // missing device.
  Peer(1);
  for (const char* spec :
       {"COM1", "COM1:", "COM:9600", "1:9600", "", "COM0:9600", "COM70000:9600", "com1:9600"}) {
    // COM70000 does not fit 16 bits: cut down to them it would become port 4464 (70000 - 65536). A
    // specification that does not parse gives 0 without a log line, unlike a port the system
    // refuses to open.
    EXPECT_EQ(qmx::OpenPort(spec), 0) << spec;
  }
  EXPECT_EQ(qmx::OpenPort(nullptr), 0);
  EXPECT_TRUE(DrainLog().empty());
}

TEST_F(SerialDriver, RefusedPortLogsTheSystemError) {
  EXPECT_EQ(qmx::OpenPort("COM7:9600"), 0);  // no COM7 in the folder
  EXPECT_TRUE(HasLine(DrainLog(), "ERR: COM7: cannot open (" + std::to_string(ENOENT) + ")"));
}

TEST_F(SerialDriver, PortTableHoldsFourPortsEachOnce) {
  // All five devices exist, so the refusal of COM5 below comes from the full table and not from a
  // failed open.
  for (unsigned port = 1; port <= 5; ++port) Peer(port);
  for (unsigned port = 1; port <= 4; ++port) {
    ASSERT_EQ(qmx::OpenPort(("COM" + std::to_string(port) + ":9600").c_str()), port);
  }
  DrainLog();
  EXPECT_EQ(qmx::OpenPort("COM5:9600"), 0);  // fifth: no slot, nothing logged
  EXPECT_TRUE(DrainLog().empty());

  // Frees a slot before COM2 is tried again. With room in the table, the refusal can only mean
  // that COM2 is already held, and this one is logged, with EBUSY.
  ASSERT_EQ(qmx::ClosePort(4), 1);
  DrainLog();
  EXPECT_EQ(qmx::OpenPort("COM2:9600"), 0);  // held already
  EXPECT_TRUE(HasLine(DrainLog(), "ERR: COM2: cannot open (" + std::to_string(EBUSY) + ")"));
  // The result is the port number 5, not the position of the slot it took over from COM4.
  EXPECT_EQ(qmx::OpenPort("COM5:9600"), 5);  // the freed slot is reused

  EXPECT_EQ(qmx::ClosePort(5), 1);
  EXPECT_TRUE(HasLine(DrainLog(), "INF: COM5: closed"));
  EXPECT_EQ(qmx::ClosePort(5), 1);  // second close: nothing to do, nothing logged
  EXPECT_EQ(qmx::ClosePort(9), 1);
  EXPECT_TRUE(DrainLog().empty());
  // Unlike closing, purging tells the two states apart: 0 for a port that is not open, 1 for one
  // that is.
  EXPECT_EQ(qmx::PurgePort(5), 0);
  EXPECT_EQ(qmx::PurgePort(1), 1);
}

TEST_F(SerialDriver, HeldPortIsLockedAgainstOtherOpenersUntilClosed) {
  auto& peer = Peer(1);
  ASSERT_EQ(qmx::OpenPort("COM1:9600"), 1);
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
  // becoming the controlling one of the test process.
  int other = open(peer.endpoint().linkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other >= 0) {  // the superuser passes TIOCEXCL; the advisory lock still holds
    // flock belongs to the open file description, so this second open conflicts with the driver's
    // lock even inside one process. LOCK_NB makes the conflict an error instead of an endless
    // wait.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
  }
  qmx::ClosePort(1);
  other = open(peer.endpoint().linkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0) << "the exclusive flag must be dropped on close";
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
}

TEST_F(SerialDriver, AnswersAreCompleteWhenTheirChecksumIs) {
  struct AnswerCase {
    const char* name;
    qmxtest::Step step;
    Bytes expected;
  };
  // Two bytes and their checksum make 4, which the driver does not accept as an answer although
  // the checksum is right. The next constant, 3 + 2 = 5 bytes, is accepted.
  const Bytes four = qmxtest::WithCrc(Hex("F7 41"));
  const Bytes five = qmxtest::WithCrc(Hex("F7 41 00"));
  const Bytes eight = qmxtest::WithCrc(Hex("F7 41 02 05 06 07"));
  AnswerCase cases[] = {
      {"whole", qmxtest::Reply(kRequest, kAnswer), kAnswer},
      {"3 then 5 bytes",
       qmxtest::Pieces(
           kRequest,
           {Bytes(eight.begin(), eight.begin() + 3), Bytes(eight.begin() + 3, eight.end())}, 20),
       eight},
      {"byte by byte",
       qmxtest::Pieces(kRequest, {{five[0]}, {five[1]}, {five[2]}, {five[3]}, {five[4]}}, 5), five},
      {"4 bytes with a valid checksum", qmxtest::Reply(kRequest, four), {}},
      {"wrong checksum", qmxtest::Reply(kRequest, qmxtest::Corrupted(kAnswer)), {}},
      {"nothing", qmxtest::Silent(kRequest), {}},
  };
  auto& peer = Peer(1);
  ASSERT_EQ(qmx::OpenPort("COM1:115200"), 1);
  DrainLog();
  // All cases share one open port, so waiting for the peer to finish its step keeps one case from
  // running into the next. Too short, corrupted and missing answers look alike to the caller:
  // empty, "rx: timeout" and rxResult 2.
  for (AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Add(c.step);
    Bytes answer = Exchange(150);
    EXPECT_EQ(qmxtest::ToHex(answer), qmxtest::ToHex(c.expected));
    ASSERT_TRUE(peer.WaitDone());
    std::vector<std::string> log = DrainLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "tx: (008) F7 41 01 00 12 34 25 D8");
    // The count is padded to three digits: 5 bytes give "(005)" and the 11 bytes of kAnswer give
    // "(011)".
    EXPECT_EQ(log[1], c.expected.empty()
                          ? "rx: timeout"
                          : "rx: (" + std::string(c.expected.size() < 10 ? "00" : "0") +
                                std::to_string(c.expected.size()) + ") " +
                                qmxtest::ToHex(c.expected));
    EXPECT_EQ(qmx::Activity().rxResult.load(), c.expected.empty() ? 2u : 1u);
  }
  EXPECT_TRUE(peer.Met());
}

TEST_F(SerialDriver, ZeroTimeoutSendsAndReadsNothing) {
  auto& peer = Peer(1);
  peer.Add(qmxtest::Reply(kRequest, kAnswer));
  ASSERT_EQ(qmx::OpenPort("COM1:115200"), 1);
  DrainLog();
  // Both values are cleared first, so the 3 expected in each below must come from this exchange.
  qmx::Activity().tx = 0;
  qmx::Activity().rx = 0;
  EXPECT_TRUE(Exchange(0).empty());
  EXPECT_TRUE(peer.WaitDone());
  // The request did go out, and the peer had an answer scripted for it. A time-out of zero skips
  // the reading, not the sending.
  EXPECT_EQ(peer.Received().size(), 1u);
  std::vector<std::string> log = DrainLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "rx: timeout");
  EXPECT_EQ(qmx::Activity().tx.load(), 3u);
  EXPECT_EQ(qmx::Activity().rx.load(), 3u);
  EXPECT_EQ(qmx::Activity().rxResult.load(), 2u);
}

TEST_F(SerialDriver, ExchangeOnAPortNotOpenSendsNothing) {
  auto& peer = Peer(1);
  // The buffer and the length start with non-zero values, so that the zeros checked below must
  // have been written by the call.
  std::uint8_t answer[16] = {1, 2, 3};
  std::uint16_t length = 7;
  EXPECT_EQ(qmx::ExchangeFrame(1, kRequest.data(), 8, answer, &length, sizeof answer, 50), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(answer[0], 0);  // zero-filled even so
  EXPECT_TRUE(DrainLog().empty());
  EXPECT_FALSE(peer.WaitReceived(1, 100));
}

TEST_F(SerialDriver, LateAnswerToAnEarlierRequestIsDiscarded) {
  auto& peer = Peer(1);
  const Bytes second = Hex("F7 41 01 00 00 07 E4 9F");
  const Bytes secondAnswer = qmxtest::WithCrc(Hex("F7 41 01 00 00 07 03 01 05"));
  peer.Add(qmxtest::Reply(kRequest, kAnswer, 150));  // after the 50 ms time-out
  peer.Add(qmxtest::Reply(second, secondAnswer));
  ASSERT_EQ(qmx::OpenPort("COM1:115200"), 1);
  EXPECT_TRUE(Exchange(50).empty());
  // The peer's 150 ms delay counts from the request, so the pause starts only once the request has
  // arrived. 250 ms then leaves about 100 ms to spare.
  ASSERT_TRUE(peer.WaitReceived(1));
  usleep(250 * 1000);  // the late answer is now waiting at the host
  std::uint8_t answer[256];
  std::uint16_t length = 0;
  // The late answer has a valid checksum, and collection alone would accept it. The driver has to
  // drop what is waiting before it sends, or this call would return kAnswer.
  qmx::ExchangeFrame(1, second.data(), 8, answer, &length, sizeof answer, 200);
  EXPECT_EQ(qmxtest::ToHex(Bytes(answer, answer + length)), qmxtest::ToHex(secondAnswer));
  EXPECT_TRUE(peer.Met());
}

TEST_F(SerialDriver, LongestTraceIsWrittenWhole) {
  auto& peer = Peer(1);
  Bytes request(256, 0xAB);
  peer.SetFallback([](const Bytes&) { return Bytes{}; });
  ASSERT_EQ(qmx::OpenPort("COM1:115200"), 1);
  DrainLog();
  std::uint8_t answer[256];
  std::uint16_t length = 0;
  qmx::ExchangeFrame(1, request.data(), 256, answer, &length, sizeof answer, 0);
  // The log is closed before the file is read, so that the trace is looked for in a finished file.
  qmx::CloseLogFile();
  std::string file = qmxtest::ReadWholeFile(logs.File("qmx.log"));
  std::string trace = "tx: (256)";
  for (int i = 0; i < 256; ++i) trace += " AB";
  // "tx: (256)" has 9 characters and each byte adds 3, so 9 + 256 * 3 = 777, the same as 4 + 773.
  // The newline in the search below proves that the line ends there and was not cut or continued.
  EXPECT_EQ(trace.size(), 4 + 773u);
  EXPECT_NE(file.find(trace + "\n"), std::string::npos);
}

// ---- a line that dies under an open port ------------------------------------

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(SerialDriver, EveryLineCallReportsAHangUpWithTheSystemsReason) {
  Peer(1).SetFallback([](const Bytes&) { return Bytes{}; });
  // This test calls the platform layer directly, without the driver's port table, so it has to
  // close the handle itself at the end.
  const qmx::platform::SerialOpenResult opened = qmx::platform::SerialOpen(1, 115200);
  ASSERT_NE(opened.handle, qmx::platform::kInvalidPort);
  const qmx::platform::PortHandle line = opened.handle;
  std::uint8_t buffer[16];
  std::uint32_t error = 0;
  // A live line reports nothing.
  EXPECT_FALSE(qmx::platform::SerialLineDead(line, &error));
  // A plain time-out also returns 0 bytes. Only the error value, still 0 here, tells it from a
  // hang-up.
  EXPECT_EQ(qmx::platform::SerialRead(line, buffer, sizeof buffer, 20, &error), 0u);
  EXPECT_EQ(qmx::platform::SerialWrite(line, kRequest.data(), kRequest.size(), &error), 8);
  EXPECT_EQ(error, 0u);

  peers[1].reset();  // the other side of the terminal closes: a hang-up
  const struct {
    const char* name;
    std::function<void(std::uint32_t*)> call;
  } calls[] = {
      {"read",
       [&](std::uint32_t* e) {
         EXPECT_EQ(qmx::platform::SerialRead(line, buffer, sizeof buffer, 2000, e), 0u);
       }},
      {"read into a full buffer",
       [&](std::uint32_t* e) { qmx::platform::SerialRead(line, buffer, 0, 2000, e); }},
      {"write",
       [&](std::uint32_t* e) {
         EXPECT_EQ(qmx::platform::SerialWrite(line, kRequest.data(), kRequest.size(), e), -1);
       }},
      {"line check",
       [&](std::uint32_t* e) { EXPECT_TRUE(qmx::platform::SerialLineDead(line, e)); }},
  };
  for (const auto& c : calls) {
    // Cleared before each call, so every one of them must report EIO itself and cannot pass on the
    // value left by the call before.
    error = 0;
    const auto start = Clock::now();
    c.call(&error);
    EXPECT_EQ(error, static_cast<std::uint32_t>(EIO)) << c.name;
    EXPECT_LT(MsSince(start), 1000) << c.name << " must not wait for the 2000 ms";
  }
  // The system's words, starting in lower case to read well inside a sentence.
  std::string words = std::strerror(EIO);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  EXPECT_EQ(qmx::platform::SystemErrorText(EIO), words);
  qmx::platform::SerialClose(line);
}

TEST_F(SerialDriver, LineLostDuringAnExchangeEndsItAtOnceAndLaterOnesSendNothing) {
  auto& peer = Peer(1);
  // Three bytes of the answer, then the line goes away before the rest.
  peer.Add(qmxtest::Pieces(
      kRequest,
      {Bytes(kAnswer.begin(), kAnswer.begin() + 3), Bytes(kAnswer.begin() + 3, kAnswer.end())},
      5000));
  ASSERT_EQ(qmx::OpenPort("COM1:115200"), 1);
  // The link is set up by hand as if an earlier answer had raised it, so the zeros checked after
  // the loss show that the driver cleared both fields.
  qmx::Library().linkUp = 1;
  qmx::Library().linkHoldTicks = 35;
  DrainLog();
  std::thread pull([&] {
    // The pause lets the first three bytes reach the host, so the line dies while an answer is
    // half collected. The rest would come only after 5000 ms, beyond the time-out.
    if (peer.WaitReceived(1)) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peers[1].reset();
  });
  auto start = Clock::now();
  // The three bytes already received are not handed out: a lost line gives an empty answer.
  EXPECT_TRUE(Exchange(3000).empty());
  EXPECT_LT(MsSince(start), 2000) << "ended by the loss, not by the 3000 ms time-out";
  pull.join();
  EXPECT_TRUE(qmx::PortLineDead(1));
  EXPECT_EQ(qmx::Library().linkUp.load(), 0);
  EXPECT_EQ(qmx::Library().linkHoldTicks.load(), 0);
  // Draining empties the log, so the lines are kept for both checks. The exchange that meets the
  // loss still ends its trace with "rx: timeout".
  std::vector<std::string> lines = DrainLog();
  EXPECT_EQ(linktest::CountLines(lines, "WRN: COM1: line lost (input/output error)"), 1u);
  EXPECT_TRUE(HasLine(lines, "rx: timeout"));

  // Later exchanges end at once: nothing sent, nothing traced, nothing logged again.
  start = Clock::now();
  // Three exchanges that waited their time-out would take 9 seconds; all three together must stay
  // under one.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Exchange(3000).empty());
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_TRUE(DrainLog().empty());
  // Closing frees the slot whatever became of the handle.
  EXPECT_EQ(qmx::ClosePort(1), 1);
  // The dead state goes with the slot: once closed, the port no longer counts as lost.
  EXPECT_FALSE(qmx::PortLineDead(1));
  EXPECT_TRUE(HasLine(DrainLog(), "INF: COM1: closed"));
}

// A line whose reads and writes fail with EIO while poll() reports no
// hang-up (a driver that errs without hanging its terminal up) is lost all
// the same. /proc/self/mem stands in for it: polled it is always ready, and
// at offset 0 (never mapped) every read and write fails with EIO.
TEST_F(SerialDriver, ReadsAndWritesFailingWithEioWithoutAHangUpAreALineLoss) {
  ASSERT_EQ(::symlink("/proc/self/mem", (dir.path() + "/COM2").c_str()), 0);
  const qmx::platform::SerialOpenResult opened = qmx::platform::SerialOpen(2, 115200);
  ASSERT_NE(opened.handle, qmx::platform::kInvalidPort);
  std::uint32_t error = 0;
  EXPECT_FALSE(qmx::platform::SerialLineDead(opened.handle, &error)) << "poll shows no hang-up";
  std::uint8_t buffer[16];
  EXPECT_EQ(qmx::platform::SerialRead(opened.handle, buffer, sizeof buffer, 2000, &error), 0u);
  EXPECT_EQ(error, static_cast<std::uint32_t>(EIO)) << "read";
  error = 0;
  EXPECT_EQ(qmx::platform::SerialWrite(opened.handle, kRequest.data(), kRequest.size(), &error),
            -1);
  EXPECT_EQ(error, static_cast<std::uint32_t>(EIO)) << "write";
  // Closed before the driver opens the same device, so that the second half starts on a handle of
  // its own.
  qmx::platform::SerialClose(opened.handle);

  // The driver meets it at the first exchange: it ends at once, the link
  // shows down, one warning, and later exchanges send nothing.
  ASSERT_EQ(qmx::OpenPort("COM2:115200"), 2);
  qmx::Library().linkUp = 1;
  DrainLog();
  std::uint8_t answer[256];
  std::uint16_t length = 0xFFFF;
  const auto start = Clock::now();
  EXPECT_EQ(qmx::ExchangeFrame(2, kRequest.data(), 8, answer, &length, sizeof answer, 3000), 0);
  EXPECT_LT(MsSince(start), 2000) << "ended by the loss, not by the 3000 ms time-out";
  // The line check found no hang-up on this device, so the port is marked dead by the failed read
  // or write itself.
  EXPECT_TRUE(qmx::PortLineDead(2));
  EXPECT_EQ(qmx::Library().linkUp.load(), 0);
  EXPECT_EQ(linktest::CountLines(DrainLog(), "WRN: COM2: line lost (input/output error)"), 1u);
  EXPECT_EQ(qmx::ExchangeFrame(2, kRequest.data(), 8, answer, &length, sizeof answer, 3000), 0);
  // The port stays marked after the first loss, so the second exchange returns 0 without repeating
  // the warning.
  EXPECT_FALSE(HasLine(DrainLog(), "WRN: COM2: line lost (input/output error)"));
  EXPECT_EQ(qmx::ClosePort(2), 1);
}

}  // namespace
