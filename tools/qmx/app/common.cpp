/*
 * Turns raw library results and command-line words into checked values or exceptions, and routes
 * what a command prints. A failed exchange runs through FailWithStatus, which takes the pending
 * status, words it and throws it as a Failure, while bad arguments end in UsageError. One atomic
 * flag links the interrupt handler with the waits: the handler raises it, and Pause and
 * InterruptRequested look at it. Progress keeps its own state between draws, so repeated values
 * cost nothing and a finished one stays silent.
 */
#include "app/common.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "os/os.h"
#include "qmxlib.h"
#include "values/safe_json.h"
#include "values/value_check.h"
#include "wire/frame_decode.h"

namespace qmxcli {

namespace {

// Nothing resets this, so once it is raised each later Pause throws at once.
std::atomic<bool> g_interrupt{false};

// A whole unsigned number, decimal or 0x hexadecimal; false for anything else.
bool ParseWholeUnsigned(const std::string& text, unsigned long* value) {
  // *value may already be written when the result is false, so callers must test the result first.
  if (text.empty()) return false;
  int base = 10;
  std::string digits = text;
  // The length test leaves a bare "0x" decimal; stoul then stops after the 0, one of two
  // characters, and the text is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  }
  // std::stoul accepts a sign and wraps a negative number into a huge one. Testing after the
  // prefix is gone refuses "0x-5" as well as "-5".
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
  try {
    std::size_t used = 0;
    *value = std::stoul(digits, &used, base);
    // "12abc" converts to 12 with 2 of 5 characters used, so trailing text makes it fail.
    return used == digits.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The named statuses must come before the exception test. 0x80FF shares its high byte with 0x8002,
// so testing the high byte first would word "no answer" as an exception with code 255.
std::string StatusText(std::uint16_t status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", status);
  if (status == QMX_STATUS_OK) return std::string("no status (") + code + ")";
  switch (status) {
#define QMX_STATUS_TEXT_CASE(value, NAME, words) \
  case value:                                    \
    return std::string(words) + " (" + code + ")";
    QMX_STATUSES(QMX_STATUS_TEXT_CASE)
#undef QMX_STATUS_TEXT_CASE
    default:
      break;
  }
  if ((status & 0xFF00) == QMX_STATUS_EXCEPTION) return ExceptionText(status & 0xFF);
  return std::string("status (") + code + ")";
}

std::uint16_t TakeStatus() {
  std::uint16_t status = 0;
  QMX_GetLastError(&status);
  return status;
}

// Call it straight after the failed exchange. The status is read once, because reading clears it,
// and serves both the message and the exception's field.
void FailWithStatus(const std::string& what) {
  std::uint16_t status = TakeStatus();
  throw Failure(what + ": " + StatusText(status), status);
}

// The range is tested before narrowing: 65536 would otherwise turn into identifier 0.
std::uint16_t ParseId(const std::string& text) {
  unsigned long value = 0;
  if (!ParseWholeUnsigned(text, &value) || value > 0xFFFF) {
    throw UsageError("not an identifier (0..65535 or 0x0000..0xFFFF): " + text);
  }
  return static_cast<std::uint16_t>(value);
}

// Code 0 means that the text matched no type, so it never reaches a caller.
int ParseType(const std::string& text) {
  int code = ValueTypeCode(text);
  if (code == 0)
    throw UsageError("not a value type (" + ValueTypeNameList() + ", or 1..13): " + text);
  return code;
}

// Only the low 16 bits are shown: 0x12345 gives "0x2345".
std::string Hex4(unsigned id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", id & 0xFFFF);
  return text;
}

// Empty pieces are kept, so field positions hold: "a;;b" gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

// Seconds and milliseconds come from one clock reading, so they can't straddle a second.
std::string IsoNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  const std::tm local = os::LocalParts(seconds);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  std::string offset = zone;
  if (offset.size() == 5) offset.insert(3, ":");
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03ld%s", date, ms, offset.c_str());
  return text;
}

// Nine significant digits are enough to read the same 32-bit float back; 0.1f prints as
// 0.100000001.
std::string FullPrecision(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::atomic<void (*)()> g_interruptWaker{nullptr};

void InstallInterruptHandler() {
  os::WatchInterrupts([] {
    // The flag goes up before the wake, so a woken wait that checks it finds it set. The pointer
    // is loaded once, so the one tested is the one called.
    g_interrupt.store(true);
    if (void (*wake)() = g_interruptWaker.load()) wake();
  });
}

void SetInterruptWaker(void (*wake)()) {
  g_interruptWaker.store(wake);
}

bool InterruptRequested() {
  return g_interrupt.load();
}

// Sleeps in slices of at most 20 ms, which bounds how long an interrupt goes unnoticed. The flag
// is tested before the deadline, so even Pause(0) throws once it is raised.
void Pause(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (g_interrupt.load()) throw Interrupted();
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

void Output::Text(const std::string& line) const {
  if (json_) return;
  std::cout << line << '\n' << std::flush;
}

void Output::Event(const Json& event) const {
  if (!json_) return;
  std::cout << SafeDump(event) << '\n' << std::flush;
}

void Output::Note(const std::string& line) const {
  if (quiet_) return;
  std::cerr << line << '\n' << std::flush;
}

Progress::Progress(const Output& out, std::string label) : label_(std::move(label)) {
  quiet_ = out.json() || out.quiet();
  bar_ = !quiet_ && os::StderrIsTerminal();
}

Progress::~Progress() {
  // A bar abandoned by an exception leaves the cursor on its line; the newline keeps the next
  // message off it.
  if (!finished_ && bar_ && last_ >= 0) std::cerr << '\n' << std::flush;
}

// Restarts the clock too, so call it when the transfer begins or the rate comes out too low.
void Progress::ShowBytes(std::uint64_t totalBytes) {
  totalBytes_ = totalBytes;
  started_ = std::chrono::steady_clock::now();
}

std::string ByteText(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  }
  return text;
}

// "  12.5 KiB/64.0 KiB  5.1 KiB/s  0:10 left"
std::string Progress::Detail(int percent) const {
  if (totalBytes_ == 0) return "";
  // The byte count is derived from the whole percent. At 25% of 64 KiB after 4 s, 16 KiB are done,
  // the rate is 4.0 KiB/s and the 48 KiB left give "0:12 left".
  const double done = static_cast<double>(totalBytes_) * percent / 100.0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::string text = "  " + ByteText(done) + "/" + ByteText(static_cast<double>(totalBytes_));
  // Very early rates would jump about, and with nothing done the rate would be zero and the time
  // left a division by it.
  if (seconds > 0.2 && done > 0) {
    const double rate = done / seconds;
    text += "  " + ByteText(rate) + "/s";
    if (percent < 100) {
      const int left = static_cast<int>((static_cast<double>(totalBytes_) - done) / rate + 0.5);
      char remaining[32];
      std::snprintf(remaining, sizeof remaining, "  %d:%02d left", left / 60, left % 60);
      text += remaining;
    }
  }
  return text;
}

void Progress::Update(int percent) {
  if (quiet_ || finished_) return;
  percent = std::max(0, std::min(100, percent));
  if (percent == last_) return;
  if (bar_) {
    constexpr int kWidth = 30;
    // Integer division rounds down, so 99% fills 29 of 30 cells and only 100% fills the bar.
    int filled = percent * kWidth / 100;
    std::cerr << "\r\033[K" << label_ << " [" << std::string(filled, '#')
              << std::string(kWidth - filled, ' ') << "] " << percent << "%" << Detail(percent)
              << std::flush;
  } else if (last_ < 0 || percent / 25 != last_ / 25) {
    // The first value prints, then each one that enters another quarter: 24 to 26 prints, 26 to 49
    // does not.
    std::cerr << label_ << ": " << percent << "%" << Detail(percent) << "\n" << std::flush;
  }
  last_ = percent;
}

void Progress::Finish(const std::string& outcome) {
  if (quiet_ || finished_) return;
  // Silences later Update and Finish calls and keeps the destructor from adding a newline.
  finished_ = true;
  if (bar_) {
    std::cerr << "\r\033[K" << label_ << ": " << outcome << '\n' << std::flush;
  } else {
    std::cerr << label_ << ": " << outcome << '\n' << std::flush;
  }
}

}  // namespace qmxcli
