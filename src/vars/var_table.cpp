/*
 * Keeps the device variables in a fixed array of entries whose values lie in one growing byte
 * pool, addressed by 16-bit offsets. StoreValue alone adds entries: under the table's mutex it
 * finds or appends the entry, reserves its slot and writes the value or status. Readers take the
 * same mutex and get copies made by CopyOut. The dirty flag is an atomic beside the table, so it
 * needs no lock and survives a clear.
 */
#include "vars/var_table.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/changes.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"
#include "vars/value_types.h"

namespace qmx {
namespace {

// When this wait runs out, the functions below return their "nothing there" result (0, -1, false
// or an empty struct), so such a result can also mean that the lock was busy.
constexpr unsigned kLockWaitMs = 10000;

struct TableEntry {
  std::uint16_t id;
  std::uint16_t type;
  std::uint16_t status;
  std::uint16_t capacity;  // value bytes; the slot is capacity + 1 bytes
  std::uint16_t slot;      // offset of the slot in the pool (offsets survive a move)
};

// Entries 0 to count - 1 are in use. Slots are handed out back to back, so used is both the number
// of bytes taken and the offset of the next slot, and it never exceeds allocated.
struct Table {
  TableEntry entries[kMaxVariables];
  std::uint32_t count;
  std::uint8_t* pool;
  std::uint16_t used;
  std::uint16_t allocated;
};

Table g_table{};
std::atomic<std::int32_t> g_dirty{0};

platform::Mutex* TableMutex() {
  // A function-local static is initialised once, at first use, even when several threads arrive
  // together.
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}

// Linear search over at most 3000 entries. The caller must hold the table's mutex, and the index
// is good only until the table is cleared.
std::int32_t FindLocked(std::uint16_t id) {
  for (std::uint32_t i = 0; i < g_table.count; ++i) {
    if (g_table.entries[i].id == id) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// One growth step per store; a step of 4096 always fits the largest slot.
bool GrowPoolLocked() {
  // allocated == 0 means there is no pool yet: the first call gives 8192 bytes, the next one
  // 12288.
  if (g_table.allocated == 0) {
    auto* pool = static_cast<std::uint8_t*>(std::calloc(kInitialPoolSize, 1));
    if (!pool) return false;
    g_table.pool = pool;
    g_table.used = 0;
    g_table.allocated = kInitialPoolSize;
    return true;
  }
  std::uint32_t newSize = std::uint32_t{g_table.allocated} + kPoolGrowthStep;
  if (newSize > 0xFFFF) return false;  // sizes are 16-bit: 61440 is the last step
  // The result goes into a separate pointer because a failed realloc leaves the old block alive;
  // the table then keeps its pool and all its values.
  auto* pool = static_cast<std::uint8_t*>(std::realloc(g_table.pool, newSize));
  if (!pool) return false;
  // Unlike calloc, realloc leaves the added bytes unset.
  std::memset(pool + g_table.allocated, 0, kPoolGrowthStep);
  g_table.pool = pool;
  g_table.allocated = static_cast<std::uint16_t>(newSize);
  return true;
}

void CopyOut(const TableEntry& entry, VariableEntry* out) {
  out->id = entry.id;
  out->type = entry.type;
  out->status = entry.status;
  out->capacity = entry.capacity;
  std::memset(out->record, 0, sizeof out->record);
  const std::uint8_t* slot = g_table.pool + entry.slot;
  // The length comes from one byte, so it is at most 255 even in a slot of 256, and the length + 1
  // bytes copied next fit the 256-byte record.
  std::size_t length = slot[0] <= entry.capacity ? slot[0] : entry.capacity;
  std::memcpy(out->record, slot, length + 1);
  out->record[0] = static_cast<std::uint8_t>(length);
}

}  // namespace

std::uint16_t SlotCapacity(std::uint16_t entryType, std::int32_t sizeHint) {
  const ValueTypeTraits& traits = TraitsOf(entryType);
  if (traits.form != ValueForm::kText) return traits.slotCapacity;
  if (sizeHint <= 0) return 64;
  if (sizeHint > 255) sizeHint = 255;  // no String value is longer
  // Rounds up to an even size: 5 becomes 6, 6 stays 6, and 255 becomes 256.
  return static_cast<std::uint16_t>((sizeHint + 1) & ~1);
}

int StoreValue(std::uint16_t id, std::uint16_t type, const std::uint8_t* record,
               std::int32_t sizeHint) {
  if (Settings().saveReadVars.load() == 0) return 0;
  if (type == kTypeFunction) return 0;
  const bool isStatus = (type & kStatusException) != 0;
  if (!isStatus && type == 0) return 0;  // neither a value type nor a status
  const std::uint16_t entryType = isStatus ? 0 : type;
  static const std::uint8_t kEmpty[1] = {0};
  if (!isStatus && !record) record = kEmpty;

  // A failed allocation is only noted under the lock and logged after the block has released it.
  // All other paths return inside the block, so the error line at the end belongs to this case
  // alone.
  std::uint16_t failedCapacity = 0;
  bool allocationFailed = false;
  {
    platform::TimedLock guard(TableMutex(), kLockWaitMs);
    if (!guard.held()) return 0;
    std::int32_t index = FindLocked(id);
    bool created = false;
    // A status carries no type and therefore skips this test. The entry keeps its first type, so
    // values of another type go on being refused, while a later non-empty value of the right type
    // makes it valid again.
    if (index >= 0 && !isStatus && g_table.entries[index].type != entryType) {
      TableEntry& entry = g_table.entries[index];
      g_table.pool[entry.slot] = 0;
      entry.status = kStatusTypeMismatch;
      return 0;
    }
    if (index < 0) {
      if (g_table.count >= kMaxVariables) return 0;
      std::uint16_t capacity = SlotCapacity(entryType, sizeHint);
      // The extra byte is the slot's length byte. With 8100 bytes used, a capacity of 100 needs
      // 8201, more than 8192, so the pool grows first. In an empty table allocated is 0, so the
      // first slot creates the pool. The sum is 32-bit and cannot wrap.
      if (std::uint32_t{g_table.used} + capacity + 1 > g_table.allocated && !GrowPoolLocked()) {
        allocationFailed = true;
        failedCapacity = capacity;
      } else {
        TableEntry& entry = g_table.entries[g_table.count];
        entry.id = id;
        entry.type = entryType;
        entry.status = kStatusValid;
        entry.capacity = capacity;
        entry.slot = g_table.used;
        g_table.pool[entry.slot] = 0;
        g_table.used = static_cast<std::uint16_t>(g_table.used + capacity + 1);
        index = static_cast<std::int32_t>(g_table.count);
        ++g_table.count;
        created = true;
      }
    }
    if (!allocationFailed) {
      TableEntry& entry = g_table.entries[index];
      // Formed only after a possible growth, since realloc may have moved the pool.
      std::uint8_t* slot = g_table.pool + entry.slot;
      if (isStatus) {
        // Must be worked out before slot and status are overwritten; the same status stored again
        // on an empty slot sends no signal.
        const bool changed = slot[0] != 0 || entry.status != type;
        slot[0] = 0;
        g_dirty.store(1);
        entry.status = type;
        if (changed || created) SignalChange(kChangeValue);
        return 1;
      }
      // A value longer than the slot keeps what fits; the length byte says how much.
      std::uint8_t length =
          record[0] <= entry.capacity ? record[0] : static_cast<std::uint8_t>(entry.capacity);
      // An unchanged value neither signals nor sets the dirty flag. A new entry is excluded
      // because its slot starts with length 0: an empty first value would look unchanged and go
      // unannounced.
      if (!created && slot[0] == length && std::memcmp(slot + 1, record + 1, length) == 0) {
        return 1;
      }
      slot[0] = length;
      std::memcpy(slot + 1, record + 1, length);
      g_dirty.store(1);
      // Storing a status empties the slot, so the next non-empty value differs from it and gets
      // here, which clears that status.
      entry.status = kStatusValid;
      SignalChange(kChangeValue);
      return 1;
    }
  }
  LogLine(kLogError, "Error allocating data for var 0x%04X size=%u", id, failedCapacity);
  return 0;
}

std::int32_t FindEntry(std::uint16_t id) {
  platform::TimedLock guard(TableMutex(), kLockWaitMs);
  if (!guard.held()) return -1;
  return FindLocked(id);
}

std::uint32_t VariableCount() {
  platform::TimedLock guard(TableMutex(), kLockWaitMs);
  if (!guard.held()) return 0;
  return g_table.count;
}

bool GetEntry(std::uint32_t index, VariableEntry* out) {
  if (!out) return false;
  platform::TimedLock guard(TableMutex(), kLockWaitMs);
  // held() is tested first because count may be read only under the lock.
  if (!guard.held() || index >= g_table.count) return false;
  CopyOut(g_table.entries[index], out);
  return true;
}

bool GetEntryById(std::uint16_t id, VariableEntry* out) {
  if (!out) return false;
  platform::TimedLock guard(TableMutex(), kLockWaitMs);
  if (!guard.held()) return false;
  std::int32_t index = FindLocked(id);
  if (index < 0) return false;
  CopyOut(g_table.entries[index], out);
  return true;
}

void ClearVariableTable() {
  LogLine(kLogDebug, "variable table cleared");
  platform::TimedLock guard(TableMutex(), kLockWaitMs);
  if (!guard.held()) return;
  // Pool pointer, used and allocated must be reset together: GrowPoolLocked goes by allocated == 0
  // to start a fresh pool at the next store.
  std::free(g_table.pool);
  g_table.pool = nullptr;
  g_table.used = 0;
  g_table.allocated = 0;
  std::memset(g_table.entries, 0, sizeof g_table.entries);
  g_table.count = 0;
}

void LogTableSize() {
  // The figures are copied under the lock and logged after its release, so writing the log does
  // not hold up other users of the table.
  std::uint32_t count = 0;
  unsigned allocated = 0;
  {
    platform::TimedLock guard(TableMutex(), kLockWaitMs);
    if (!guard.held()) return;
    count = g_table.count;
    allocated = g_table.allocated;
  }
  LogLine(kLogDebug, "%u variables, %u bytes total", static_cast<unsigned>(count), allocated);
}

PoolUsage GetPoolUsage() {
  platform::TimedLock guard(TableMutex(), kLockWaitMs);
  if (!guard.held()) return {};
  return {g_table.used, g_table.allocated};
}

std::int32_t GetDirtyFlag() {
  // Being atomic, the flag can be polled without waiting up to 10 seconds for the table's lock.
  return g_dirty.load();
}
void SetDirtyFlag() {
  g_dirty.store(1);
}
void ResetDirtyFlag() {
  g_dirty.store(0);
}

}  // namespace qmx
