// The value side of the variable requests 0x4101, 0x4104 and 0x4201.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmx {

// Writes the ValueRecord (length byte, value bytes) of text for a 0x4201
// request into out. Returns the bytes written, or -1 when it does not fit.
int BuildWriteRecord(std::uint16_t type, const char* text, std::uint8_t* out, std::size_t capacity);

// Effects of a successful answer to 0x4101, 0x4104 or 0x4201, run by
// Transact while it holds the transaction lock.
void ApplyVariableAnswer(std::uint16_t code, std::uint16_t param, std::uint16_t count, void* data,
                         std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> answer);

}  // namespace qmx
