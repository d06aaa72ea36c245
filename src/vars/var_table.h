// The variable table: the library's memory of device variables, filled by
// StoreValue and read by identifier or by index.
//
// Entries are appended in the order in which their identifiers are first
// stored (index 0, 1, ...) and are removed only all together by
// ClearVariableTable, so an index stays valid until the next clear. Values
// live in one pool (8192 bytes, growing by 4096, never past 65535); each
// entry's slot is reserved when the entry is created and never resized.
//
// Locking: one lock of the table's own guards every access below, so any
// thread may call any of these functions at any time. Lock order is
// TransactionLock -> table lock -> log lock: callers may hold
// TransactionLock while calling in; the table never waits for
// TransactionLock itself. Readers get copies (VariableEntry), never
// pointers into the pool, because a clear or a pool growth moves the values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace qmx {

inline constexpr std::uint32_t kMaxVariables = 3000;
inline constexpr std::uint16_t kInitialPoolSize = 8192;
inline constexpr std::uint16_t kPoolGrowthStep = 4096;

// A ValueRecord: one length byte n and n value bytes (numbers low byte first).
inline constexpr std::size_t kValueRecordCapacity = 256;

// Status codes kept in an entry. Any code with bit 15 (kStatusException,
// link/link.h) set is a status, not a type.
inline constexpr std::uint16_t kStatusValid = 0;
inline constexpr std::uint16_t kStatusTypeMismatch = 0x8099;
inline constexpr std::uint16_t kStatusUnreadable = 0x8010;

// A copy of one entry, taken under the table's lock.
struct VariableEntry {
  std::uint16_t id = 0;
  std::uint16_t type = 0;      // ValueType the entry was created with; 0 when created by a status
  std::uint16_t status = 0;    // 0 = the record holds a valid value
  std::uint16_t capacity = 0;  // value bytes the slot can hold
  // record[0] is the length byte; bytes past the stored value are zero, so a
  // fixed-width type may always be read at its full width.
  std::uint8_t record[kValueRecordCapacity] = {};
};

// Stores a value or a status for id.
//   type 1..0x7FFF: a value of that ValueType, record = length byte + bytes;
//                   a null record counts as the empty value.
//   type with bit 15 set: records that status; record is not read.
//   sizeHint: expected length of a String value, used only when a String
//             entry is created (0 or less: 64 bytes; above 255: 255).
// Returns 1 when the value or status is in the table (also when unchanged),
// 0 when nothing was stored: storing disabled ("Save Read Vars" 0), type 0 or
// 13 (Function), the table full, the pool unable to grow, or a value of
// another type than the entry's (the entry's value is then emptied and its
// status set to kStatusTypeMismatch). A value longer than the slot is cut to
// the slot's capacity. Sets the dirty flag whenever a value or status changes.
int StoreValue(std::uint16_t id, std::uint16_t type, const std::uint8_t* record,
               std::int32_t sizeHint);

// Index of the entry for id, or -1.
std::int32_t FindEntry(std::uint16_t id);

// Number of entries in use (indexes 0 .. count-1).
std::uint32_t VariableCount();

// Copies the entry at index into out; false when index >= count.
bool GetEntry(std::uint32_t index, VariableEntry* out);

// Copies the entry for id into out (lookup and copy in one lock hold);
// false when there is none.
bool GetEntryById(std::uint16_t id, VariableEntry* out);

// Empties the table and frees the pool; the dirty flag keeps its value.
// Logs "variable table cleared". Takes only the table's lock: the host's
// table command (RunTableCommand, values.h) holds TransactionLock around it.
void ClearVariableTable();

// Logs "%u variables, %u bytes total" (count, pool size as allocated).
void LogTableSize();

// Value capacity of a slot created for entryType with sizeHint.
std::uint16_t SlotCapacity(std::uint16_t entryType, std::int32_t sizeHint);

struct PoolUsage {
  std::uint16_t used = 0;
  std::uint16_t allocated = 0;  // 0 while there is no pool
};
PoolUsage GetPoolUsage();

// The change flag read and cleared by QMX_GetDirtyFlag / QMX_ResetDirtyFlag.
std::int32_t GetDirtyFlag();
void SetDirtyFlag();
void ResetDirtyFlag();

}  // namespace qmx
