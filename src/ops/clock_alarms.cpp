#include "ops/clock_alarms.h"

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "link/frames.h"
#include "platform/platform.h"

namespace qmx {

namespace {

constexpr char kClassLetters[] = "IWA";
constexpr const char* kStateTexts[] = {"Not Pending", "Occurred", "Ack'ed", "Cleared"};

std::uint16_t ReadLe16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(LoadLittleEndian(bytes, 2));
}

std::uint32_t ReadLe32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(LoadLittleEndian(bytes, 4));
}

// The clock text of a device clock value, or the empty text for 0 (not set).
// Values are unsigned: stamps of 2^31 and more are years up to 2106.
void FormatTimeStamp(char (&out)[kClockTextLength + 1], std::uint32_t value) {
  out[0] = '\0';
  if (value == 0) return;
  platform::CalendarTime time = platform::BreakDownUtc(static_cast<std::int64_t>(value));
  std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
}

// One exchange of an operation, from the host's thread.
TransactResult Exchange(const char* label, std::uint16_t code, std::uint16_t param = 0,
                        const void* data = nullptr) {
  return Transact(DeviceFrameContext(HostResponseTimeout()), label, code, param, 0, data);
}

// An operation of a single exchange: 1 when it succeeded.
Outcome SingleExchange(const char* label, std::uint16_t code, std::uint16_t param = 0,
                       const void* data = nullptr) {
  const TransactResult result = Exchange(label, code, param, data);
  return Outcome::Of(result.ok() ? 1 : 0, result);
}

}  // namespace

AlarmEntry DecodeAlarmEntry(const std::uint8_t* bytes) {
  AlarmEntry entry;
  entry.number = ReadLe16(bytes);
  entry.alarmClass = bytes[2];
  entry.state = bytes[3];
  entry.time1 = ReadLe32(bytes + 16);
  entry.time2 = ReadLe32(bytes + 20);
  entry.time3 = ReadLe32(bytes + 24);
  return entry;
}

AlarmPage ParseAlarmPage(const AnswerFrame& answer) {
  AlarmPage page;
  std::size_t length = answer.length < answer.bytes.size() ? answer.length : answer.bytes.size();
  // The page lies between the four frame header bytes and the two checksum bytes.
  if (length < kAlarmPageOffset + kAlarmPageHeaderSize + 2) return page;
  const std::uint8_t* data = answer.bytes.data() + kAlarmPageOffset;
  std::size_t dataLength = length - kAlarmPageOffset - 2;
  page.more = data[0];
  page.nextIndex = LoadBigEndian16(data + 1);
  page.claimedCount = data[3];
  std::size_t present = (dataLength - kAlarmPageHeaderSize) / kAlarmEntrySize;
  std::size_t count = page.claimedCount;
  if (count > present) count = present;
  if (count > std::size(page.entries)) count = std::size(page.entries);
  page.count = static_cast<std::uint8_t>(count);
  for (std::size_t index = 0; index < count; ++index) {
    page.entries[index] = DecodeAlarmEntry(data + kAlarmPageHeaderSize + index * kAlarmEntrySize);
  }
  return page;
}

void FormatAlarmEntry(char* text, const AlarmEntry& entry) {
  const char* stateText = entry.state < std::size(kStateTexts) ? kStateTexts[entry.state] : "?";
  char classLetter = entry.alarmClass < 3 ? kClassLetters[entry.alarmClass] : '?';
  char time1[kClockTextLength + 1], time2[kClockTextLength + 1], time3[kClockTextLength + 1];
  FormatTimeStamp(time1, entry.time1);
  FormatTimeStamp(time2, entry.time2);
  FormatTimeStamp(time3, entry.time3);
  // The longest text is 81 characters: "65535;Not Pending;I0;;" and three stamps.
  std::snprintf(text, kAlarmEntryTextMax + 1, "%u;%s;%c%u;%s;%s;%s;%s",
                static_cast<unsigned>(entry.number), stateText, classLetter, 0u, "", time1, time2,
                time3);
}

bool IsUsableDateText(const char* text, const char** why) {
  if (!text || text[0] == '\0') return true;
  const char* reason = "";
  if (ParseClockText(text, nullptr, &reason) == ClockTextCheck::kOk) return true;
  SetErrorText("Date/Time \"%.40s\": %s", text, reason);
  if (why) *why = reason;
  return false;
}

std::int32_t ReadAlarmList(char* text, int historical, const AlarmPageExchange& exchange) {
  const char* label = historical ? "Read Historical Alarms List" : "Read Pending Alarms List";
  std::uint16_t code = historical ? kReadHistoricalAlarms : kReadPendingAlarms;
  if (text) text[0] = '\0';
  std::size_t textLength = 0;
  std::size_t collected = 0;
  std::uint16_t startIndex = 0;
  for (;;) {
    AnswerFrame answer;
    if (!exchange(collected == 0 ? label : nullptr, code, startIndex, &answer)) return 0;
    AlarmPage page = ParseAlarmPage(answer);
    for (std::size_t index = 0; index < page.count; ++index) {
      char scratch[kAlarmEntryScratchSize];
      FormatAlarmEntry(scratch, page.entries[index]);
      if (text) {
        if (collected > 0) text[textLength++] = '|';
        std::size_t entryLength = std::strlen(scratch);
        std::memcpy(text + textLength, scratch, entryLength + 1);
        textLength += entryLength;
      }
      ++collected;
    }
    if (page.more != kAlarmMorePages) return 1;
    if (page.nextIndex == kAlarmNoNextIndex) return 1;
    // A controller whose next page does not lie further on would be asked
    // for the same pages forever, writing past any buffer the host has.
    if (page.nextIndex <= startIndex) {
      LogLine(kLogWarning, "Alarm list: next index %u does not follow %u, list ended",
              static_cast<unsigned>(page.nextIndex), static_cast<unsigned>(startIndex));
      return 1;
    }
    startIndex = page.nextIndex;
  }
}

Outcome ReadAlarmList(char* text, int historical) {
  ExchangeOutcome last;
  const std::int32_t value = ReadAlarmList(
      text, historical,
      [&last](const char* label, std::uint16_t code, std::uint16_t index, AnswerFrame* answer) {
        TransactResult result = Exchange(label, code, index);
        last = result;
        if (answer) *answer = result.answer;
        return result.ok() ? 1 : 0;
      });
  return Outcome::Of(value, last);
}

Outcome ReadClock(char* text) {
  const TransactResult result = Exchange("Read Date/Time", kReadClock);
  if (!result.ok()) return Outcome::Of(0, result);
  // Read from the zero-filled 256-byte answer, so a short answer reads zeros.
  FormatClockText(ClockValueOfAnswer(result.answer.bytes), text);
  return Outcome::Of(1, result);
}

Outcome WriteClock(const char* text) {
  char label[kLabelBufferSize];
  std::snprintf(label, sizeof label, "Write Date/Time %s", text ? text : "");
  // A text without all six numbers would send an undefined value: refuse it.
  const char* why = "";
  if (!IsUsableDateText(text, &why)) {
    LogLine(kLogError, "%s: %s, nothing sent", label, why);
    ExchangeOutcome refused;
    refused.status = kStatusBadDate;
    refused.code = kWriteClock;
    return Outcome::Of(0, refused);
  }
  // Transact reads the text (it never writes through data for this code).
  return SingleExchange(label, kWriteClock, 0, text);
}

Outcome RebootController() {
  return SingleExchange("Reboot", kReboot);
}

Outcome AcknowledgeAlarm(std::int32_t number) {
  std::uint16_t alarm = static_cast<std::uint16_t>(number & 0xFFFF);
  char label[kLabelBufferSize];
  // "Acknowlege" is spelt so on purpose: users' tools parse the log for this
  // line as it has always been written.
  std::snprintf(label, sizeof label, "Acknowlege Alarm %u", static_cast<unsigned>(alarm));
  if (alarm == kAcknowledgeAllNumber) return SingleExchange(label, kAcknowledgeAllAlarms);
  return SingleExchange(label, kAcknowledgeAlarm, alarm);
}

Outcome DeleteAlarmHistory() {
  return SingleExchange("Delete All Alarms", kDeleteAllAlarms);
}

}  // namespace qmx
