// "Something changed" for hosts that sleep until there is news: every place
// that changes what a host shows (a table value, the link, a job, the frame
// tap, the log, a data-set record) signals its kind, and a waiting host
// thread wakes. Lives in core so that every layer can signal. Signalling
// costs one atomic increment per kind while nobody waits.
#pragma once

#include <cstdint>

namespace qmx {

// The kinds, as bits (the same values as the published QMX_CHANGE_*).
inline constexpr std::uint32_t kChangeValue = 0x01;
inline constexpr std::uint32_t kChangeLink = 0x02;
inline constexpr std::uint32_t kChangeJob = 0x04;
inline constexpr std::uint32_t kChangeFrame = 0x08;
inline constexpr std::uint32_t kChangeLog = 0x10;
inline constexpr std::uint32_t kChangeDataSet = 0x20;
inline constexpr std::uint32_t kChangeAll = 0x3F;

// Counts one event of each kind in kinds and wakes the threads waiting for any of them.
void SignalChange(std::uint32_t kinds);

// The kinds of mask that were signalled since this thread's previous call
// (the first call counts from start-up), waiting at most timeoutMs for one
// when none was; 0 after the time-out.
std::uint32_t WaitForChanges(std::uint32_t mask, unsigned timeoutMs);

}  // namespace qmx
