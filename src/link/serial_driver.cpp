#include "link/serial_driver.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/changes.h"
#include "core/crc16.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/frame_tap.h"
#include "link/link_statistics.h"
#include "platform/platform.h"
#include "qmxlib_protocol.h"

namespace qmx {
namespace {

// The port table. Fields are atomics: PurgePort may run on another thread
// while an exchange uses the slot.
struct PortSlot {
  std::atomic<std::uint16_t> port{0};  // 0 = free
  std::atomic<platform::PortHandle> handle{platform::kInvalidPort};
  std::atomic<std::uint32_t> baud{0};       // as opened, for a reopen
  std::atomic<bool> dead{false};            // the line died under the handle
  std::atomic<std::uint32_t> deadError{0};  // the system's reason it died
  // The line was seen handing a request back (kept over a reopen: the same
  // adapter), and whether that or its absence has been logged.
  std::atomic<bool> echoSeen{false};
  std::atomic<bool> echoMissingLogged{false};
  // The request written last (only the exchanging thread, which holds the
  // transaction lock, reads and writes it): its echo may still be pending.
  std::array<std::uint8_t, kFrameCapacity> lastRequest{};
  std::uint16_t lastRequestLength = 0;
  // The line's timing, used by the exchange that holds the transaction lock:
  // when the last byte sent or received was on the line, and after an
  // exchange that ended without its answer, when it ended, its time-out and
  // its request.
  std::atomic<std::uint64_t> lineBusyUntilUs{0};
  std::uint64_t unansweredEndUs = 0;
  std::uint64_t unansweredTimeoutUs = 0;  // 0: the last exchange was answered
  std::uint8_t unansweredRequest[kFrameCapacity] = {};
  std::uint16_t unansweredLength = 0;
};

PortSlot g_ports[kPortSlots];
ActivityIndicators g_activity;

constexpr std::uint16_t kMinimumAnswer = 5;

PortSlot* FindSlot(std::uint16_t port) {
  if (port == 0) return nullptr;
  for (PortSlot& slot : g_ports) {
    if (slot.port.load() == port) return &slot;
  }
  return nullptr;
}

void ClearSlot(PortSlot& slot) {
  slot.handle = platform::kInvalidPort;
  slot.baud = 0;
  slot.dead = false;
  slot.deadError = 0;
  slot.echoSeen = false;
  slot.echoMissingLogged = false;
  slot.lastRequestLength = 0;
  slot.lineBusyUntilUs = 0;
  slot.unansweredTimeoutUs = 0;
  slot.unansweredLength = 0;
  slot.port = 0;
}

// The first report of a dead line logs it and takes the link down at once,
// rather than after the hold time of the last answer.
void MarkLineDead(PortSlot& slot, std::uint16_t port, std::uint32_t error) {
  if (slot.dead.exchange(true)) return;
  slot.deadError = error;
  LibraryState& library = Library();
  library.linkHoldTicks = 0;
  if (library.linkUp.exchange(0) != 0) SignalChange(kChangeLink);
  LogLineEvenWhenOff(kLogWarning, "COM%u: line lost (%s)", static_cast<unsigned>(port),
                     platform::SystemErrorText(error).c_str());
}

// What the head of the collected bytes says about the request's echo.
enum class EchoCheck { kNone, kPending, kEcho };

// kEcho when the bytes begin with the request's exact copy and that copy is
// the line's echo rather than the answer; kPending while they are a shorter
// part of it. The first echo seen without "Local Echo" is logged.
EchoCheck CheckEcho(PortSlot& slot, std::uint16_t port, const AnswerJudge& judge,
                    const std::uint8_t* request, std::uint16_t requestLength,
                    const std::uint8_t* bytes, std::uint16_t got) {
  const std::uint16_t compared = std::min(got, requestLength);
  if (requestLength == 0 || std::memcmp(bytes, request, compared) != 0) return EchoCheck::kNone;
  if (got < requestLength) return EchoCheck::kPending;
  // A copy the answer may be stays the answer until the line is known to echo.
  if (judge.answerMayRepeatRequest && !judge.localEcho && !slot.echoSeen.load()) {
    return EchoCheck::kNone;
  }
  if (!slot.echoSeen.exchange(true) && !judge.localEcho) {
    LogLine(kLogWarning,
            "COM%u: the request came back before its answer (a line that echoes): "
            "set \"Local Echo\" to 1",
            static_cast<unsigned>(port));
  }
  return EchoCheck::kEcho;
}

// The request written before this exchange's: its echo may still come.
struct EarlierRequest {
  std::array<std::uint8_t, kFrameCapacity> bytes{};
  std::uint16_t length = 0;
  bool Is(const std::uint8_t* frame, std::uint16_t frameLength) const {
    return length != 0 && frameLength == length && std::memcmp(frame, bytes.data(), length) == 0;
  }
};

// Reads what waits in the input queue (without waiting) and counts the
// exact copies of the earlier request among it.
std::uint16_t CountLateEchoes(const EarlierRequest& earlier, platform::PortHandle handle) {
  if (earlier.length == 0) return 0;
  std::array<std::uint8_t, 2 * kFrameCapacity> pending{};
  std::size_t got = 0;
  std::uint32_t lineError = 0;
  while (got < pending.size()) {
    const std::size_t came =
        platform::SerialRead(handle, pending.data() + got, pending.size() - got, 0, &lineError);
    if (came == 0 || lineError != 0) break;
    got += came;
  }
  std::uint16_t copies = 0;
  for (std::size_t at = 0; at + earlier.length <= got;) {
    if (earlier.Is(pending.data() + at, earlier.length)) {
      ++copies;
      at += earlier.length;
    } else {
      ++at;
    }
  }
  return copies;
}

bool Complete(const std::uint8_t* bytes, std::uint16_t count) {
  return count >= kMinimumAnswer && Crc16Modbus(bytes, count) == 0;
}

std::atomic<std::int64_t> g_gapForTests{-1};

// Before a request: waits until the line has been quiet for the inter-frame
// gap, and after an unanswered exchange (unless this is another attempt of
// its request) for that exchange's time-out since it ended. Bytes that come
// meanwhile are late: they are read and dropped, and the quiet starts again.
// Returns how many exact copies of the earlier request were among them (its
// late echoes on a line that echoes), which are not late answers.
std::uint16_t KeepLineQuiet(PortSlot& slot, std::uint16_t port, platform::PortHandle handle,
                            const LineTiming& timing, const std::uint8_t* request,
                            std::uint16_t requestLength, bool repeatsLastRequest,
                            const EarlierRequest& earlier, std::uint32_t* lineError) {
  const std::uint64_t gapUs = InterFrameGapUs(timing);
  std::uint64_t settleUs = 0;
  if (slot.unansweredTimeoutUs > 0 && !repeatsLastRequest &&
      !(requestLength == slot.unansweredLength &&
        std::memcmp(request, slot.unansweredRequest, requestLength) == 0)) {
    // Late answers to the attempts of one request come one time-out, plus
    // the request's wire time and the gap, apart: a silence of the time-out
    // alone would end between two of them. Half a time-out more covers that.
    const std::uint64_t capUs = 2000ull * Settings().maxResponseTimeout.load();
    settleUs = std::min(slot.unansweredTimeoutUs + slot.unansweredTimeoutUs / 2, capUs);
  }
  slot.unansweredTimeoutUs = 0;  // settled once; a repeat of the request keeps going
  std::uint64_t quietFromUs = slot.lineBusyUntilUs.load();
  std::uint64_t quietUntilUs = quietFromUs + gapUs;
  if (settleUs > 0) quietUntilUs = std::max(quietUntilUs, slot.unansweredEndUs + settleUs);
  std::size_t lateBytes = 0;
  // What came, kept as far as it fits, to tell late echoes from late answers.
  std::array<std::uint8_t, 2 * kFrameCapacity> late{};
  std::size_t kept = 0;
  std::uint8_t scratch[kFrameCapacity];
  for (;;) {
    const std::uint64_t now = platform::MonotonicMicroseconds();
    if (now >= quietUntilUs) break;
    const std::size_t came = platform::SerialReadMicroseconds(handle, scratch, sizeof scratch,
                                                              quietUntilUs - now, lineError);
    if (*lineError != 0) return 0;
    if (came == 0) continue;
    const std::size_t room = std::min(came, late.size() - kept);
    std::memcpy(late.data() + kept, scratch, room);
    kept += room;
    lateBytes += came;
    quietFromUs = platform::MonotonicMicroseconds();
    quietUntilUs = quietFromUs + std::max(gapUs, settleUs);
  }
  std::uint16_t echoes = 0;
  std::size_t echoBytes = 0;
  for (std::size_t at = 0; earlier.length != 0 && at + earlier.length <= kept;) {
    if (earlier.Is(late.data() + at, earlier.length)) {
      ++echoes;
      echoBytes += earlier.length;
      at += earlier.length;
    } else {
      ++at;
    }
  }
  if (lateBytes > echoBytes) {
    CountLateAnswer();
    LogLine(kLogWarning, "COM%u: %u bytes came late, discarded before the next request",
            static_cast<unsigned>(port), static_cast<unsigned>(lateBytes - echoBytes));
  }
  return echoes;
}

// One unsigned decimal number as the port text gives it (blanks and a "+"
// before it allowed), saturating instead of overflowing: a huge number is
// then refused by its range check rather than wrapped into a valid one.
bool ReadSaturated(const char*& text, std::uint64_t* value) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  std::uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number > 0xFFFFFFFFull ? number : number * 10 + static_cast<unsigned>(*text - '0');
  }
  *value = number;
  return true;
}

}  // namespace

std::uint64_t LineTiming::WireUs(std::size_t count) const {
  return qmx_wire_time_us(baud, kBitsPerCharacter, count);
}

LineTiming LineTimingFor(std::uint32_t baud) {
  LineTiming timing;
  timing.baud = baud;
  timing.t15Us = qmx_t15_us(baud, kBitsPerCharacter);
  timing.t35Us = qmx_t35_us(baud, kBitsPerCharacter);
  return timing;
}

std::uint64_t InterFrameGapUs(const LineTiming& timing) {
  const std::int64_t forced = g_gapForTests.load();
  if (forced >= 0) return static_cast<std::uint64_t>(forced);
  return std::max<std::uint64_t>(timing.t35Us, Settings().interFrameGap.load());
}

void SetInterFrameGapForTests(std::int64_t us) {
  g_gapForTests.store(us < 0 ? -1 : us);
}

ActivityIndicators& Activity() {
  return g_activity;
}

std::uint16_t OpenPort(const char* spec) {
  std::uint64_t parsedNumber = 0;
  std::uint64_t parsedBaud = 0;
  const char* at = spec ? spec + 3 : nullptr;
  if (!spec || std::strncmp(spec, "COM", 3) != 0 || !ReadSaturated(at, &parsedNumber) ||
      *at++ != ':' || !ReadSaturated(at, &parsedBaud)) {
    SetErrorText("%s: not a port text like \"COM1:115200\"", spec ? spec : "(null)");
    return 0;
  }
  // Port 0 would read as "no port"; numbers beyond 16 bits and rates beyond
  // 32 bits cannot be named.
  if (parsedNumber == 0 || parsedNumber > 0xFFFF || parsedBaud > 0xFFFFFFFFull) {
    SetErrorText("%s: no such port number or baud rate", spec);
    return 0;
  }
  const unsigned number = static_cast<unsigned>(parsedNumber);
  const unsigned long baud = static_cast<unsigned long>(parsedBaud);
  std::uint16_t port = static_cast<std::uint16_t>(number);

  PortSlot* free = nullptr;
  for (PortSlot& slot : g_ports) {
    if (slot.port.load() == 0) {
      free = &slot;
      break;
    }
  }
  if (!free) {
    SetErrorText("COM%u: too many ports open", number);
    return 0;
  }
  if (FindSlot(port)) {  // held by this process already
    LogLine(kLogError, "COM%u: cannot open (%u)", number,
            static_cast<unsigned>(platform::SerialBusyError()));
    SetErrorText("COM%u: already open", number);
    return 0;
  }

  platform::SerialOpenResult opened =
      platform::SerialOpen(number, static_cast<std::uint32_t>(baud));
  if (opened.handle == platform::kInvalidPort) {
    LogLine(kLogError, "COM%u: cannot open (%u)", number,
            static_cast<unsigned>(opened.systemError));
    SetErrorText("COM%u: %s", number, platform::SystemErrorText(opened.systemError).c_str());
    return 0;
  }
  free->handle = opened.handle;
  free->baud = static_cast<std::uint32_t>(baud);
  free->dead = false;
  free->echoSeen = false;
  free->echoMissingLogged = false;
  // Whatever the line carried before the open is unknown: the first request
  // keeps the gap from now.
  free->lineBusyUntilUs = platform::MonotonicMicroseconds();
  free->unansweredTimeoutUs = 0;
  free->unansweredLength = 0;
  free->port = port;
  LogLine(kLogInfo, "COM%u @ %lu opened", number, baud);
  return port;
}

int ClosePort(std::uint16_t port) {
  PortSlot* slot = FindSlot(port);
  if (!slot) return 1;
  platform::PortHandle handle = slot->handle.load();
  if (handle == platform::kInvalidPort) {
    // A dead line whose handle a reopen has released still holds its slot.
    if (slot->dead.load()) {
      ClearSlot(*slot);
      LogLine(kLogInfo, "COM%u: closed", static_cast<unsigned>(port));
    }
    return 1;
  }
  // No pause: the caller holds the transaction lock, so nothing is under
  // way on the line, and the purge has dropped whatever was queued.
  platform::SerialPurge(handle);
  ClearSlot(*slot);
  platform::SerialClose(handle);
  LogLine(kLogInfo, "COM%u: closed", static_cast<unsigned>(port));
  return 1;
}

int PurgePort(std::uint16_t port) {
  PortSlot* slot = FindSlot(port);
  if (!slot) return 0;
  platform::PortHandle handle = slot->handle.load();
  if (handle != platform::kInvalidPort) {
    platform::SerialPurge(handle);
    platform::SerialClearErrors(handle);
  }
  return 1;
}

void TraceFrame(int direction, const std::uint8_t* bytes, std::uint16_t count) {
  if (direction == 1) {
    g_activity.tx = 3;
  } else {
    g_activity.rx = 3;
    g_activity.rxResult = count != 0 ? 1 : 2;
  }
  if (count == 0) {
    if (direction != 1) LogLine(kLogRx, "timeout");
    return;
  }
  if (Settings().enableLog.load() == 0) return;  // nothing would be written
  char text[kTraceTextCapacity];
  std::size_t used = static_cast<std::size_t>(std::snprintf(text, sizeof text, "(%03u)", count));
  for (std::uint16_t index = 0; index < count && used + 4 <= sizeof text; ++index) {
    used += static_cast<std::size_t>(
        std::snprintf(text + used, sizeof text - used, " %02X", bytes[index]));
  }
  LogLine(direction == 1 ? kLogTx : kLogRx, "%s", text);
}

namespace {

// One attempt's answer as it comes in, and what the judge has made of it.
struct Reception {
  PortSlot& slot;
  std::uint16_t port;
  platform::PortHandle handle;
  const std::uint8_t* request;
  std::uint16_t requestLength;
  std::uint8_t* answer;
  std::uint16_t capacity;
  AnswerJudge* judge;
  LineTiming timing;
  std::uint16_t attempt;
  // On a line that echoes, the copies of the last request that come late
  // are its echoes: dropped like any echo, and counted as echoes.
  EarlierRequest earlier{};
  bool lineEchoes = false;
  std::uint32_t lineError = 0;   // set when the line has died
  std::uint16_t got = 0;         // bytes in answer
  std::uint16_t length = 0;      // the answer taken, 0 while none is
  std::uint64_t lastByteUs = 0;  // when the last bytes came
  bool awaitingSilence = false;  // the judge waits to see whether the line stays quiet
  bool echoAwaited = true;       // the head of the bytes may still be the request's echo
  std::uint16_t due = 0;         // bytes the layout says are still to come

  // Drops the first count bytes: the rest moves to the front.
  void DropHead(std::uint16_t count) {
    got = static_cast<std::uint16_t>(got - count);
    std::memmove(answer, answer + count, got);
    std::memset(answer + got, 0, capacity - got);
  }
};

// Lets the judge look at the bytes in hand, dropping echoes and answers to
// other requests from their head; true once an answer is taken.
bool JudgeBytes(Reception& in, bool silent) {
  AnswerJudge& judge = *in.judge;
  while (in.got > 0) {
    // The earlier request's echo, come after its exchange had ended,
    // may still precede this request's own echo and answer.
    if (in.lineEchoes && in.got >= in.earlier.length &&
        in.earlier.Is(in.answer, in.earlier.length) &&
        !in.earlier.Is(in.request, in.requestLength)) {
      ++judge.lateEchoes;
      in.DropHead(in.earlier.length);
      continue;
    }
    // Each attempt writes the request once, but an earlier attempt's
    // echo may come late, just before this one's: another exact copy is
    // an echo too, unless the answer itself may look like the request.
    if (in.echoAwaited) {
      const EchoCheck echo =
          CheckEcho(in.slot, in.port, judge, in.request, in.requestLength, in.answer, in.got);
      if (echo != EchoCheck::kPending) in.echoAwaited = false;
      if (echo == EchoCheck::kEcho) {
        in.echoAwaited = !judge.answerMayRepeatRequest;
        ++judge.echoes;
        TapFrame(kTapEcho, in.port, in.attempt, 0, in.answer, in.requestLength, in.lastByteUs);
        in.DropHead(in.requestLength);
        continue;
      }
    }
    AnswerScanResult result = judge.scan(judge.context, {in.answer, in.got}, silent);
    if (result.scan == AnswerScan::kTake) {
      in.length = result.length;
      return true;
    }
    if (result.scan == AnswerScan::kDiscard) {
      // The earlier request's echo, come after its time-out, is an echo
      // too, not an answer to another request.
      if (in.earlier.Is(in.answer, result.length)) {
        ++judge.lateEchoes;
        TapFrame(kTapEcho, in.port, in.attempt, 0, in.answer, result.length, in.lastByteUs);
      } else {
        ++judge.discarded;
        TapFrame(kTapDropped, in.port, in.attempt, kDroppedOtherRequest, in.answer, result.length,
                 in.lastByteUs);
      }
      in.echoAwaited = judge.echoes == 0;  // the echo may follow a late answer
      in.DropHead(result.length);
      continue;  // the rest may hold the awaited answer already
    }
    if (result.scan == AnswerScan::kWaitSilence) {
      in.awaitingSilence = true;
    } else {
      in.due = in.echoAwaited ? 0 : result.due;
    }
    return false;
  }
  return false;
}

// Reads until an answer is taken, the time-out has passed or the line dies.
// start is when the request was written; lineBusyUntilUs moves on with
// every byte that comes.
void ReceiveAnswer(Reception& in, std::uint16_t timeoutMs, std::uint64_t start,
                   std::uint64_t& lineBusyUntilUs) {
  const std::uint64_t timeoutUs = static_cast<std::uint64_t>(timeoutMs) * 1000u;
  for (;;) {
    std::uint64_t elapsed = platform::MonotonicMicroseconds() - start;
    const bool late = elapsed >= timeoutUs;
    if (late && !in.awaitingSilence) break;
    if (!in.awaitingSilence && in.due > 0) {
      // The rest collects in the system's buffer meanwhile: one wake-up for
      // it instead of one per chunk. The read below takes what came.
      platform::SleepMicroseconds(std::min(in.timing.WireUs(in.due), timeoutUs - elapsed));
      elapsed = platform::MonotonicMicroseconds() - start;
    }
    in.due = 0;
    // The read wakes when bytes arrive: it waits the whole rest of the
    // time-out rather than looking again every few milliseconds.
    const std::uint64_t wait =
        in.awaitingSilence ? in.timing.t35Us : (elapsed >= timeoutUs ? 0 : timeoutUs - elapsed);
    std::size_t came = platform::SerialReadMicroseconds(in.handle, in.answer + in.got,
                                                        in.capacity - in.got, wait, &in.lineError);
    if (in.lineError != 0) break;
    if (came > 0) {
      in.lastByteUs = platform::MonotonicMicroseconds();
      lineBusyUntilUs = std::max(lineBusyUntilUs, in.lastByteUs);
    }
    if (came == 0 && !in.awaitingSilence) continue;
    in.got = static_cast<std::uint16_t>(in.got + came);
    if (!in.judge) {
      if (Complete(in.answer, in.got)) {
        in.length = in.got;
        break;
      }
      continue;
    }
    // Silent when nothing came while waiting for it; at the time-out the
    // valid frame in hand is taken rather than lost.
    const bool silent = in.awaitingSilence && (came == 0 || late);
    in.awaitingSilence = false;
    if (JudgeBytes(in, silent) || late) break;
  }
}

// After the reception: what the judge learns about the line from it.
void SettleJudge(Reception& in) {
  AnswerJudge& judge = *in.judge;
  // The head of an echo cut off by the time-out (its rest comes in a
  // later piece, after the exchange) was dropped all the same: on a line
  // that echoes the first bytes back are the request's.
  if (in.length == 0 && in.echoAwaited && judge.echoes == 0 && in.got > 0 &&
      in.got < in.requestLength && (judge.localEcho || in.slot.echoSeen.load()) &&
      std::memcmp(in.answer, in.request, in.got) == 0) {
    ++judge.echoes;
    in.got = 0;
  }
  judge.bytesCame = in.length == 0 && in.got > 0;
  // An answer without the echo before it: the setting is wrong for this line.
  if (judge.localEcho && in.length > 0 && judge.echoes == 0 && in.answer[0] == in.request[0] &&
      !in.slot.echoMissingLogged.exchange(true)) {
    LogLine(kLogWarning,
            "COM%u: an answer came without the echo of its request: set \"Local Echo\" to 0 "
            "unless the line echoes",
            static_cast<unsigned>(in.port));
  }
}

}  // namespace

std::uint16_t ExchangeFrame(std::uint16_t port, const std::uint8_t* request,
                            std::uint16_t requestLength, std::uint8_t* answer,
                            std::uint16_t* answerLength, std::uint16_t capacity,
                            std::uint16_t timeoutMs, AnswerJudge* judge) {
  if (answerLength) *answerLength = 0;
  if (answer && capacity) std::memset(answer, 0, capacity);
  if (!answer) capacity = 0;
  PortSlot* slot = FindSlot(port);
  if (!slot || slot->dead.load()) return 0;
  platform::PortHandle handle = slot->handle.load();
  if (handle == platform::kInvalidPort) return 0;

  Reception in{.slot = *slot,
               .port = port,
               .handle = handle,
               .request = request,
               .requestLength = requestLength,
               .answer = answer,
               .capacity = capacity,
               .judge = judge,
               .timing = LineTimingFor(slot->baud.load()),
               .attempt = judge ? judge->attempt : std::uint16_t{1}};
  in.lineEchoes = judge && (judge->localEcho || slot->echoSeen.load());
  if (in.lineEchoes) {
    in.earlier.length = slot->lastRequestLength;
    std::memcpy(in.earlier.bytes.data(), slot->lastRequest.data(), in.earlier.length);
  }
  const std::uint16_t echoesWhileQuiet =
      KeepLineQuiet(*slot, port, handle, in.timing, request, requestLength,
                    judge && judge->repeatsLastRequest, in.earlier, &in.lineError);
  TraceFrame(1, request, requestLength);
  // Whatever is waiting now is a late answer to an earlier request; taken as
  // the start of this answer it would pass for it (same address, valid CRC).
  if (in.lineEchoes) judge->lateEchoes = echoesWhileQuiet + CountLateEchoes(in.earlier, handle);
  platform::SerialDiscardInput(handle);
  const bool written = in.lineError == 0;
  if (written) platform::SerialWrite(handle, request, requestLength, &in.lineError);
  if (written) TapFrame(kTapRequest, port, in.attempt, 0, request, requestLength);
  if (requestLength <= slot->lastRequest.size()) {
    std::memcpy(slot->lastRequest.data(), request, requestLength);
    slot->lastRequestLength = requestLength;
  }
  const std::uint64_t start = platform::MonotonicMicroseconds();
  // The request's last byte leaves the line's driver after its wire time.
  std::uint64_t lineBusyUntilUs = start + in.timing.WireUs(requestLength);

  if (timeoutMs > 0 && in.lineError == 0) {
    ReceiveAnswer(in, timeoutMs, start, lineBusyUntilUs);
    if (judge) SettleJudge(in);
    // Bytes beyond the answer's own length are not part of it.
    if (in.length > 0 && in.length < capacity) {
      std::memset(answer + in.length, 0, capacity - in.length);
    }
    TapAttemptEnd(port, in.attempt, request, requestLength, answer, in.length, in.got,
                  in.lastByteUs);
  } else if (timeoutMs > 0 && written) {
    TapAttemptEnd(port, in.attempt, request, requestLength, answer, 0, 0, 0);  // the line died
  }
  const std::uint16_t length = in.length;
  slot->lineBusyUntilUs = lineBusyUntilUs;
  if (length == 0 && timeoutMs > 0) {
    slot->unansweredEndUs = platform::MonotonicMicroseconds();
    slot->unansweredTimeoutUs = static_cast<std::uint64_t>(timeoutMs) * 1000u;
    slot->unansweredLength = std::min<std::uint16_t>(requestLength, kFrameCapacity);
    std::memcpy(slot->unansweredRequest, request, slot->unansweredLength);
  }
  if (in.lineError != 0) MarkLineDead(*slot, port, in.lineError);
  if (answerLength) *answerLength = length;
  TraceFrame(0, answer, length);
  return length;
}

bool PortLineDead(std::uint16_t port) {
  PortSlot* slot = FindSlot(port);
  return slot && slot->dead.load();
}

std::uint32_t PortLineDeadError(std::uint16_t port) {
  PortSlot* slot = FindSlot(port);
  return slot && slot->dead.load() ? slot->deadError.load() : 0;
}

bool CheckPortLine(std::uint16_t port) {
  PortSlot* slot = FindSlot(port);
  if (!slot) return false;
  if (slot->dead.load()) return true;
  std::uint32_t error = 0;
  if (!platform::SerialLineDead(slot->handle.load(), &error)) return false;
  MarkLineDead(*slot, port, error);
  return true;
}

bool ReopenDeadPort(std::uint16_t port) {
  PortSlot* slot = FindSlot(port);
  if (!slot || !slot->dead.load()) return false;
  // The dead descriptor goes at the first try: none is held while the
  // device is away, however long that is.
  platform::PortHandle old = slot->handle.exchange(platform::kInvalidPort);
  if (old != platform::kInvalidPort) platform::SerialClose(old);
  const std::uint32_t baud = slot->baud.load();
  platform::SerialOpenResult opened = platform::SerialOpen(port, baud);
  if (opened.handle == platform::kInvalidPort) return false;
  // A device that is going away can still be opened for a moment.
  if (platform::SerialLineDead(opened.handle)) {
    platform::SerialClose(opened.handle);
    return false;
  }
  slot->handle = opened.handle;
  slot->dead = false;
  LogLineEvenWhenOff(kLogInfo, "COM%u @ %lu reopened", static_cast<unsigned>(port),
                     static_cast<unsigned long>(baud));
  return true;
}

// The link statistics count reopens; this is where they learn of them.

}  // namespace qmx
