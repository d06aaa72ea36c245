// The items of the last bulk write that the controller did not take, with
// their statuses: a failed write stores nothing in the variable table, so the
// table's error list cannot name them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {

// A bulk-write list of 8191 characters holds at most 2048 items ("1;1;0|").
inline constexpr std::size_t kWriteErrorCapacity = 2048;

// A new bulk write starts: the previous one's failures are forgotten.
void ClearWriteErrors();
// Item id failed with status.
void RecordWriteError(std::uint16_t id, std::uint16_t status);
// The failures as "0xIIII;0xSSSS|...", cut at a whole item so that it fits
// capacity bytes with the NUL; returns how many items are listed.
std::int32_t FormatWriteErrors(char* text, std::size_t capacity);

}  // namespace qmx
