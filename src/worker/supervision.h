// Supervision polling: a list of variable ids that the worker (job state 17)
// reads with requests 0x4104 about twice a second, so that the variable
// table and its dirty flag follow the controller. (The dirty flag and its
// exports belong to the variable table, QMX_GetCommStatus to the link.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "link/link.h"

namespace qmx {

inline constexpr std::uint32_t kSupervisionCapacity = 3000;
// An id list text is read from a copy of at most this many characters: as
// much as 3000 ids can need in any accepted form (3000 x "0xFFFF|").
inline constexpr std::size_t kIdListTextLimit = 21000;
// A batch's answer (4 bytes of id, type and length per entry, plus its
// value) stays below this many bytes.
inline constexpr std::uint32_t kBatchAnswerLimit = 248;
inline constexpr std::uint32_t kBatchEntryHeader = 4;
// With every entry of the narrowest types (1 byte): 49 × 5 = 245.
inline constexpr std::uint32_t kMaxBatchEntries = 49;
inline constexpr unsigned kSupervisionCycleMs = 500;

struct SupervisionEntry {
  std::uint16_t id = 0;  // 0 in a slot emptied by a delete
  std::uint16_t expectedLength = 0;
  bool operator==(const SupervisionEntry&) const = default;
};

// 1 when the controller answered the last 0x4104 probe (of the supervision
// list or of a data set): state 17 polls and the data set uses list mode.
std::atomic<std::uint16_t>& MultiReadSupported();

// The ids of an id list text: items separated by "|", each read with
// ParseUnsigned (low 16 bits), an empty item giving 0; the empty text and an
// empty last item give none. Reads at most kIdListTextLimit characters; an
// item cut there is not taken, and the ids not taken are logged (WRN).
std::vector<std::uint16_t> ParseIdList(const char* text);

// Value bytes an answer is expected to carry for a type: its width (Bool,
// Int8, UInt8 1; Int16, UInt16, Enum 2; Int32, UInt32, Float32 4; Float64 8),
// String 64, Binary 128, and the largest numeric width (8) for a code that is
// no value type, so that a batch's answer always fits the answer buffer.
std::uint16_t ExpectedLengthOfType(std::uint16_t type);
// The same for the type the variable table holds for id; for a Binary the
// length of the value stored (at most 128); 8 when the table has no entry.
std::uint16_t ExpectedLengthOf(std::uint16_t id);

// How many of candidates (the entries from the next one on) one batch takes:
// entries in order while the sum of (expectedLength + 4), the candidate
// included, stays below kBatchAnswerLimit. At least one when there is one.
std::uint32_t BatchLength(std::span<const SupervisionEntry> candidates);

// QMX_ReadSupervisionData: the list replaced by the ids of text (up to
// 3000), then one 0x4104 probe of the first; value 1 when the controller
// answered it (then polling reads lists).
Outcome ReadSupervisionData(const char* text);
// QMX_StartSupervisionCommunication: posts polling (1 also when it runs
// already); 0 while another job runs or after QMX_Terminate.
std::int32_t StartSupervision();
// QMX_SuspendSupervisionCommunication: polling stopped, the log back on.
void PausePolling();
// QMX_AddToSupervisionCommunication: the ids not yet listed appended; returns
// the list's previous count, 0 when polling does not run.
std::int32_t AddToSupervision(const char* text);
// QMX_DeleteFromSupervisionCommunication: the ids removed from index start on.
std::int32_t DeleteFromSupervision(const char* text, std::int32_t start);

// The list as the worker polls it (for the tests).
std::uint32_t SupervisionCount();
SupervisionEntry SupervisionEntryAt(std::uint32_t index);

}  // namespace qmx
