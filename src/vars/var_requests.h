// The value side of the variable requests 0x4101, 0x4104 and 0x4201.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/transact.h"

namespace qmx {

// Writes the ValueRecord (length byte, value bytes) of text for a 0x4201
// request into out. Returns the bytes written, or -1 when it does not fit.
// A type outside 1..13 gives the empty record (one length byte 0).
int BuildWriteRecord(std::uint16_t type, const char* text, std::uint8_t* out, std::size_t capacity);

// Effects of a successful answer to 0x4101, 0x4104 or 0x4201, run while the
// exchange still holds the transaction lock. request and answer are whole
// frames, checksum included. For 0x4101, data is the caller's text buffer
// (or null); it receives the value's text (at most 511 characters).
// Every record is checked against the answer's length: a 0x4101 value that
// runs past the checksum is refused (empty text, nothing stored); the walk
// over a 0x4104 answer stops at the first record that runs past it.
// Returns the number of 0x4104 records the device marked unreadable.
std::uint32_t ApplyVariableAnswer(std::uint16_t code, std::uint16_t param, std::uint16_t count,
                                  void* data, std::span<const std::uint8_t> request,
                                  std::span<const std::uint8_t> answer);

// The three variable requests as one exchange each, their answers applied
// to the table before the next exchange can run.
// 0x4101: the value is stored under id and its text written into text (or
// not, when text is null).
TransactResult ReadVariable(const FrameContext& context, const char* logText, std::uint16_t id,
                            char* text);
// 0x4104 for the ids (high byte first, count bytes = 2 per id); unreadable,
// when given, receives the number of records the device marked unreadable.
TransactResult ReadVariableList(const FrameContext& context, const char* logText,
                                const std::uint8_t* ids, std::uint16_t count,
                                std::uint32_t* unreadable = nullptr);
// What this connection has shown of the controller's list reads: every
// ReadVariableList learns from its outcome (a valid answer: lists are read;
// exception 1, illegal function: they are not; anything else tells nothing).
// QMX_Open forgets it.
enum class ListReads { kUnknown, kAnswered, kRefused };
ListReads ListReadSupport();
void ForgetListReadSupport();

// 0x4201: the text encoded for type; the value enters the table once the
// device confirmed it. A text whose record would not fit is refused
// (kStatusRequestTooLong, nothing sent).
TransactResult WriteVariable(const FrameContext& context, const char* logText, std::uint16_t id,
                             std::uint16_t type, const char* text);

// Writes count raw values of typeCode, lying back to back from values, as
// texts separated by "|" and terminated. String and Binary values are taken
// one at a time: their length is the byte just before values. count 0 leaves
// text untouched; a type outside 1..13 gives the empty text. The caller
// guarantees that values holds the bytes the type reads.
void FormatRawValues(char* text, std::uint16_t typeCode, const std::uint8_t* values,
                     std::uint16_t count);

}  // namespace qmx
