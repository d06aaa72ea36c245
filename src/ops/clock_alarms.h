// The controller's clock, its reboot and its two alarm lists (pending and
// historical): one exchange each, except the list reads, which page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "link/transact.h"

namespace qmx {

// One record of an alarm page: 28 bytes, multi-byte fields low byte first.
struct AlarmEntry {
  std::uint16_t number = 0;
  std::uint8_t alarmClass = 0;  // 0 'I', 1 'W', 2 'A'
  std::uint8_t state = 0;       // 0 "Not Pending", 1 "Occurred", 2 "Ack'ed", 3 "Cleared"
  std::uint32_t time1 = 0;      // device clock values; 0 = not set
  std::uint32_t time2 = 0;
  std::uint32_t time3 = 0;
};

inline constexpr std::size_t kAlarmEntrySize = 28;
inline constexpr std::size_t kAlarmPageHeaderSize = 4;  // more, nextIndex (BE16), count
inline constexpr std::size_t kAlarmPageOffset = 4;      // page data follows the frame header
inline constexpr std::size_t kAlarmEntryTextMax = 81;   // without the terminator
inline constexpr std::size_t kAlarmEntryScratchSize = 200;
inline constexpr std::size_t kClockTextLength = 19;
inline constexpr std::size_t kLabelBufferSize = 80;
inline constexpr std::uint8_t kAlarmMorePages = 0xFF;
inline constexpr std::uint16_t kAlarmNoNextIndex = 0xFFFF;
inline constexpr std::uint16_t kAcknowledgeAllNumber = 0xFFFF;

// The page data of one answer to 0x6503/0x6504 (from byte 4 of the answer).
struct AlarmPage {
  std::uint8_t more = 0;
  std::uint16_t nextIndex = kAlarmNoNextIndex;
  std::uint8_t claimedCount = 0;  // what the page says
  std::uint8_t count = 0;         // entries the answer really holds, at most claimedCount
  AlarmEntry entries[8] = {};
};

// Decodes 28 entry bytes.
AlarmEntry DecodeAlarmEntry(const std::uint8_t* bytes);

// Reads the page of an answer frame (length includes the 2 checksum bytes).
// Entries are read only as far as the answer goes, whatever count claims; an
// answer too short for the page header is an empty last page.
AlarmPage ParseAlarmPage(const AnswerFrame& answer);

// Writes "%u;%s;%c%u;%s;%s;%s;%s" for the entry into text (at least 82 bytes):
// number, state text, class letter and 0, an empty field and the three time
// stamps as clock texts (empty when 0). Unknown classes and states print "?".
void FormatAlarmEntry(char* text, const AlarmEntry& entry);

// Whether a clock text may be sent: absent or empty (the current time), or
// a text that gives all six numbers of "%u-%2u-%2u %2u:%2u:%2u" within the
// clock's range (ParseClockText); otherwise the reason goes to the error text.
bool IsUsableDateText(const char* text, const char** why = nullptr);

// One page exchange: label (null after the first entry), request code, start
// index; fills answer and returns Transact's result.
using AlarmPageExchange = std::function<std::int32_t(const char* label, std::uint16_t code,
                                                     std::uint16_t index, AnswerFrame* answer)>;

// Pages through the pending (historical 0) or historical (1) list and joins
// the entry texts with "|" into text. Value 1 when the last exchange
// succeeded; after a failing page text keeps the entries read before.
Outcome ReadAlarmList(char* text, int historical);
std::int32_t ReadAlarmList(char* text, int historical, const AlarmPageExchange& exchange);

// The clock read into text ("YYYY-MM-DD hh:mm:ss", 20 bytes); the clock set
// from text (empty: now), a text that is not a whole date and time refused
// with status 0x80FB before anything is sent.
Outcome ReadClock(char* text);
Outcome WriteClock(const char* text);
Outcome RebootController();
// One pending alarm, or all of them for 0xFFFF (-1).
Outcome AcknowledgeAlarm(std::int32_t number);
Outcome DeleteAlarmHistory();

}  // namespace qmx
