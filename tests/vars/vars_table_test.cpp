// The variable table: StoreValue's checks, slots and pool, clear and size line,
// the dirty flag, and the exports that reach the table directly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "qmxlib.h"
#include "vars/values.h"
#include "vars/var_table.h"
#include "vars_fixture.h"

using namespace qmx;
using varstest::Entry;
using varstest::EntryRecord;
using varstest::Record;

namespace {

// These tests write through StoreValue and the QMX_SetVarValue export, then check the outcome
// through entry lookups, pool usage, the dirty flag and the log. A record is a length byte
// followed by its value bytes, and an entry's slot is sized when the entry is first stored, so
// later stores must fit that slot. The dirty flag stays raised until it is reset, so many tests
// call ResetDirtyFlag after their set-up stores to see only the effect of the store under test.
// DrainLog is used the same way, to drop earlier lines before an exact comparison.
class VarsTable : public varstest::VarsTest {};

// Builds a two-byte record, low byte first: 300 is 0x012C and becomes {2, 0x2C, 0x01}.
std::vector<std::uint8_t> U16(std::uint16_t value) {
  return {2, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// The vector is filled whole and its first byte then overwritten with the length, so
// BinaryOf(0x77, 3) gives {3, 0x77, 0x77, 0x77}. The length must not exceed 255, or the length
// byte would no longer match the bytes that follow.
std::vector<std::uint8_t> BinaryOf(std::uint8_t fill, std::size_t length) {
  std::vector<std::uint8_t> record(length + 1, fill);
  record[0] = static_cast<std::uint8_t>(length);
  return record;
}

TEST_F(VarsTable, FirstStoreCreatesAnEntryAndOnlyChangesRaiseTheDirtyFlag) {
  EXPECT_EQ(GetDirtyFlag(), 0);
  EXPECT_EQ(StoreValue(0x1234, kTypeUInt16, U16(300).data(), 0), 1);
  EXPECT_EQ(VariableCount(), 1u);
  EXPECT_EQ(FindEntry(0x1234), 0);
  // Two value bytes plus the length byte.
  EXPECT_EQ(GetPoolUsage().used, 3);
  EXPECT_EQ(GetPoolUsage().allocated, kInitialPoolSize);
  EXPECT_EQ(GetDirtyFlag(), 1);

  // With the flag lowered, storing the same bytes again must still return 1 but leave the flag at
  // 0; a different value then raises it.
  ResetDirtyFlag();
  EXPECT_EQ(StoreValue(0x1234, kTypeUInt16, U16(300).data(), 0), 1);
  EXPECT_EQ(GetDirtyFlag(), 0);
  EXPECT_EQ(StoreValue(0x1234, kTypeUInt16, U16(301).data(), 0), 1);
  EXPECT_EQ(GetDirtyFlag(), 1);
  EXPECT_EQ(EntryRecord(0x1234), U16(301));
  EXPECT_EQ(VariableCount(), 1u);

  // The exports other subsystems wrap.
  SetDirtyFlag();
  EXPECT_EQ(GetDirtyFlag(), 1);
  ResetDirtyFlag();
  EXPECT_EQ(GetDirtyFlag(), 0);
}

TEST_F(VarsTable, StoringDisabledStoresNothing) {
  ASSERT_EQ(QMX_SetIniVar("Save Read Vars", "0"), 1);
  EXPECT_EQ(StoreValue(0x10, kTypeUInt16, U16(1).data(), 0), 0);
  // A status is refused just like a value, although it carries no record.
  EXPECT_EQ(StoreValue(0x10, 0x8010, nullptr, 0), 0);
  EXPECT_EQ(QMX_SetVarValue(0x10, kTypeInt16, "5", 0), 0);
  EXPECT_EQ(VariableCount(), 0u);
  // A refused store must not even set up the pool.
  EXPECT_EQ(GetPoolUsage().allocated, 0);
  EXPECT_EQ(GetDirtyFlag(), 0);
  // The table commands still work.
  EXPECT_EQ(QMX_SetVarValue(1, 0, "", 0), 1);
  EXPECT_TRUE(Contains(DrainLog(), "DBG: 0 variables, 0 bytes total"));
}

// Uses plain TEST because the fixture's SetUp calls an export, which would apply the defaults
// before the first StoreValue here.
TEST(VarsTableBeforeDefaults, NothingIsStoredBeforeTheSettingsExistAndTheFirstExportMakesThem) {
  // No export called yet: "Save Read Vars" still reads 0.
  EXPECT_EQ(StoreValue(0x11, kTypeUInt16, U16(1).data(), 0), 0);
  EXPECT_EQ(VariableCount(), 0u);
  // The first call of any export applies the defaults ("Save Read Vars" 1).
  EXPECT_EQ(QMX_SetVarValue(0x10, kTypeInt16, "5", 0), 1);
  EXPECT_EQ(VariableCount(), 1u);
  // The expression names the variable by its decimal id: 0x10 is 16.
  EXPECT_EQ(QMX_EvalExpr("V16==5"), 1);
}

TEST_F(VarsTable, FunctionValuesAndTypeZeroAreNeverStored) {
  EXPECT_EQ(StoreValue(0x20, kTypeFunction, Record({1, 5}).data(), 0), 0);
  EXPECT_EQ(StoreValue(0x21, 0, Record({0}).data(), 0), 0);
  EXPECT_EQ(QMX_SetVarValue(0x20, kTypeFunction, "5", 0), 0);
  EXPECT_EQ(VariableCount(), 0u);
}

TEST_F(VarsTable, TypeMismatchEmptiesTheValueUntilItsOwnTypeReturns) {
  ASSERT_EQ(QMX_SetVarValue(0x30, kTypeInt16, "-5", 0), 1);
  ResetDirtyFlag();
  // The refused store still has an effect: the entry keeps its Int16 type but loses its value and
  // gets the mismatch status. The dirty flag stays down even so.
  EXPECT_EQ(StoreValue(0x30, kTypeUInt16, U16(7).data(), 0), 0);
  VariableEntry entry = Entry(0x30);
  EXPECT_EQ(entry.type, kTypeInt16);
  EXPECT_EQ(entry.status, kStatusTypeMismatch);
  EXPECT_EQ(entry.record[0], 0);
  EXPECT_EQ(GetDirtyFlag(), 0);

  // Preset to values the call would not produce, so the checks below prove that a failed read
  // overwrites both outputs.
  std::uint16_t type = 99;
  char text[32] = "junk";
  EXPECT_EQ(QMX_GetVarValue(0x30, &type, text), 0);
  EXPECT_EQ(type, 0);
  EXPECT_STREQ(text, "0");

  // The text is the one stored at the start, yet this counts as a change because the mismatch
  // emptied the slot.
  EXPECT_EQ(QMX_SetVarValue(0x30, kTypeInt16, "-5", 0), 1);
  EXPECT_EQ(Entry(0x30).status, kStatusValid);
  EXPECT_EQ(GetDirtyFlag(), 1);
  EXPECT_EQ(QMX_GetVarValue(0x30, &type, text), 1);
  EXPECT_EQ(type, kTypeInt16);
  EXPECT_STREQ(text, "-5");
}

TEST_F(VarsTable, StatusCreatesATypelessEntryThatRefusesValues) {
  EXPECT_EQ(StoreValue(0x40, kStatusUnreadable, nullptr, 0), 1);
  VariableEntry entry = Entry(0x40);
  EXPECT_EQ(entry.type, 0);
  EXPECT_EQ(entry.status, kStatusUnreadable);
  EXPECT_EQ(GetDirtyFlag(), 1);
  EXPECT_EQ(GetPoolUsage().used, 1);  // a length byte only
  // The entry's own type is 0, which no value type matches, so the store is refused and the
  // unreadable status gives way to the mismatch status.
  EXPECT_EQ(StoreValue(0x40, kTypeUInt8, Record({1, 9}).data(), 0), 0);
  EXPECT_EQ(Entry(0x40).status, kStatusTypeMismatch);
}

TEST_F(VarsTable, StatusOnAKnownEntryKeepsItsType) {
  ASSERT_EQ(QMX_SetVarValue(0x50, kTypeFloat32, "1.5", 0), 1);
  ResetDirtyFlag();
  // A type argument such as 0x8002 is taken as a status: the text is not used, the value is
  // emptied and the type survives, so a later Float32 store is accepted again.
  EXPECT_EQ(QMX_SetVarValue(0x50, 0x8002, "ignored", 0), 1);
  VariableEntry entry = Entry(0x50);
  EXPECT_EQ(entry.type, kTypeFloat32);
  EXPECT_EQ(entry.status, 0x8002);
  EXPECT_EQ(entry.record[0], 0);
  EXPECT_EQ(GetDirtyFlag(), 1);
  EXPECT_EQ(QMX_SetVarValue(0x50, kTypeFloat32, "1.5", 0), 1);
  EXPECT_EQ(Entry(0x50).status, kStatusValid);
}

TEST_F(VarsTable, AnEmptyValueAfterAStatusLeavesTheStatus) {
  ASSERT_EQ(QMX_SetVarValue(0x58, kTypeString, "abc", 0), 1);
  ASSERT_EQ(StoreValue(0x58, kStatusUnreadable, nullptr, 0), 1);
  ResetDirtyFlag();
  // Change is judged by the record bytes. The status left a length byte of 0 and an empty String
  // has the same, so the call succeeds without touching status or flag.
  EXPECT_EQ(QMX_SetVarValue(0x58, kTypeString, "", 0), 1);  // same bytes as the emptied slot
  EXPECT_EQ(Entry(0x58).status, kStatusUnreadable);
  EXPECT_EQ(GetDirtyFlag(), 0);
}

TEST_F(VarsTable, TheTableHoldsThreeThousandEntries) {
  // Ids run from 0 in step with the table index, which is what lets the lookup of index 1234 below
  // expect id 1234.
  for (unsigned id = 0; id < kMaxVariables; ++id) {
    ASSERT_EQ(StoreValue(static_cast<std::uint16_t>(id), kTypeUInt8, Record({1, 1}).data(), 0), 1)
        << id;
  }
  EXPECT_EQ(VariableCount(), kMaxVariables);
  EXPECT_EQ(StoreValue(0xF000, kTypeUInt8, Record({1, 1}).data(), 0), 0);
  EXPECT_EQ(StoreValue(0xF000, kStatusUnreadable, nullptr, 0), 0);
  EXPECT_EQ(FindEntry(0xF000), -1);
  EXPECT_EQ(VariableCount(), kMaxVariables);
  // An id already in the table needs no new entry, so it can still be updated when the table is
  // full.
  EXPECT_EQ(StoreValue(2999, kTypeUInt8, Record({1, 42}).data(), 0), 1);
  EXPECT_EQ(EntryRecord(2999), Record({1, 42}));
  EXPECT_TRUE(DrainLog().empty());  // a full table logs nothing

  // Entries stay in the order of first store.
  VariableEntry entry;
  ASSERT_TRUE(GetEntry(1234, &entry));
  EXPECT_EQ(entry.id, 1234);
  EXPECT_FALSE(GetEntry(kMaxVariables, &entry));
}

TEST_F(VarsTable, SlotCapacities) {
  struct Case {
    std::uint16_t type;
    std::int32_t sizeHint;
    std::uint16_t capacity;
  };
  // The size hint matters for String alone: 5 gives 6, 6 stays 6, zero or negative hints give 64,
  // and large ones stop at 256. Enum and Binary keep their fixed capacity whatever the hint.
  const Case cases[] = {
      {kTypeBool, 0, 1},
      {kTypeUInt8, 0, 1},
      {kTypeInt16, 0, 2},
      {kTypeEnum, 99, 2},
      {kTypeInt32, 0, 4},
      {kTypeFloat32, 0, 4},
      {kTypeFloat64, 0, 8},
      {kTypeString, 5, 6},
      {kTypeString, 6, 6},
      {kTypeString, 0, 64},
      {kTypeString, -1, 64},
      {kTypeString, -7, 64},
      {kTypeString, 255, 256},
      {kTypeString, 100000, 256},
      {kTypeBinary, 5, 128},
      {kTypeBinary, 0, 128},
      {14, 0, 0},
      {0, 0, 0},
  };
  std::uint16_t id = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(SlotCapacity(c.type, c.sizeHint), c.capacity) << c.type << "/" << c.sizeHint;
    // StoreValue refuses type 0, so only the capacity calculation can be checked for it.
    if (c.type == 0) continue;
    std::uint16_t before = GetPoolUsage().used;
    // All zeros means an empty value, so the growth in pool use measured below comes from the
    // slot's capacity and not from the value's length.
    std::uint8_t record[kValueRecordCapacity] = {};
    ASSERT_EQ(StoreValue(id, c.type, record, c.sizeHint), 1) << c.type;
    EXPECT_EQ(GetPoolUsage().used - before, c.capacity + 1) << c.type << "/" << c.sizeHint;
    EXPECT_EQ(Entry(id).capacity, c.capacity);
    // Each case needs a fresh id, because a slot gets its capacity when its entry is created.
    ++id;
  }
}

TEST_F(VarsTable, ValuesLongerThanTheirSlotAreCut) {
  ASSERT_EQ(QMX_SetVarValue(0x60, kTypeString, "ab", 5), 1);  // capacity 6
  ResetDirtyFlag();
  // The hint of 0 does not resize the existing slot; its capacity stays 6 and the ten characters
  // are cut to "abcdef".
  EXPECT_EQ(QMX_SetVarValue(0x60, kTypeString, "abcdefghij", 0), 1);
  EXPECT_EQ(EntryRecord(0x60), Record({6, 'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(GetDirtyFlag(), 1);
  ResetDirtyFlag();
  // The comparison happens after the cut: "abcdefXYZ" becomes "abcdef", which is already stored,
  // so the flag stays down.
  EXPECT_EQ(QMX_SetVarValue(0x60, kTypeString, "abcdefXYZ", 0), 1);  // same after the cut
  EXPECT_EQ(GetDirtyFlag(), 0);

  // A String of more than 64 bytes through an entry created without a hint.
  std::string longText(200, 'z');
  ASSERT_EQ(QMX_SetVarValue(0x61, kTypeString, longText.c_str(), 0), 1);
  EXPECT_EQ(EntryRecord(0x61)[0], 64);

  ASSERT_EQ(StoreValue(0x62, kTypeBinary, BinaryOf(0x77, 200).data(), 0), 1);
  // The stored length byte is lowered to 128 along with the data.
  EXPECT_EQ(EntryRecord(0x62), BinaryOf(0x77, 128));

  // A number whose length byte does not match its type.
  ASSERT_EQ(StoreValue(0x63, kTypeUInt16, Record({5, 1, 2, 3, 4, 5}).data(), 0), 1);
  EXPECT_EQ(EntryRecord(0x63), Record({2, 1, 2}));
  // A record shorter than its type is accepted, and reading it back takes the missing high bytes
  // as zero.
  ASSERT_EQ(StoreValue(0x64, kTypeInt32, Record({1, 7}).data(), 0), 1);
  std::uint16_t type = 0;
  char text[32];
  EXPECT_EQ(QMX_GetVarValue(0x64, &type, text), 1);
  EXPECT_STREQ(text, "7");

  // The neighbours of the cut slots are untouched.
  EXPECT_EQ(EntryRecord(0x60), Record({6, 'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(EntryRecord(0x61)[1], 'z');
}

TEST_F(VarsTable, PoolGrowsWithTheSixtyFourthBinaryEntryAndKeepsTheValues) {
  // 63 slots of 128 + 1 bytes take 8127 of the 8192 bytes. The next one would need 8256, so the
  // pool grows by 4096 to 12288.
  for (unsigned i = 0; i < 63; ++i) {
    ASSERT_EQ(StoreValue(static_cast<std::uint16_t>(0x100 + i), kTypeBinary,
                         BinaryOf(static_cast<std::uint8_t>(i), 128).data(), 0),
              1);
  }
  EXPECT_EQ(GetPoolUsage().allocated, 8192);
  EXPECT_EQ(GetPoolUsage().used, 63 * 129);
  ASSERT_EQ(StoreValue(0x100 + 63, kTypeBinary, BinaryOf(63, 128).data(), 0), 1);
  EXPECT_EQ(GetPoolUsage().allocated, 12288);
  // Every entry is read again, since growing the pool must carry over the values stored before it.
  for (unsigned i = 0; i < 64; ++i) {
    EXPECT_EQ(EntryRecord(static_cast<std::uint16_t>(0x100 + i)),
              BinaryOf(static_cast<std::uint8_t>(i), 128))
        << i;
  }
}

TEST_F(VarsTable, PoolStopsBelowSixtyFourKilobytes) {
  // 476 Binary slots of 129 bytes fill 61404 of the last possible 61440 bytes.
  unsigned stored = 0;
  for (unsigned i = 0; i < 476; ++i) {
    stored += StoreValue(static_cast<std::uint16_t>(0x1000 + i), kTypeBinary,
                         BinaryOf(static_cast<std::uint8_t>(i), 128).data(), 0);
  }
  ASSERT_EQ(stored, 476u);
  EXPECT_EQ(GetPoolUsage().allocated, 61440);
  DrainLog();
  // The value is one byte long, but a Binary slot always takes 129 and only 36 bytes are left. The
  // failed allocation must leave no entry behind.
  EXPECT_EQ(StoreValue(0x2000, kTypeBinary, BinaryOf(1, 1).data(), 0), 0);
  EXPECT_EQ(FindEntry(0x2000), -1);
  EXPECT_EQ(GetPoolUsage().allocated, 61440);
  EXPECT_TRUE(Contains(DrainLog(), "ERR: Error allocating data for var 0x2000 size=128"));
  // Smaller slots still fit, existing entries still update, earlier values stand.
  EXPECT_EQ(StoreValue(0x2001, kTypeUInt8, Record({1, 5}).data(), 0), 1);
  EXPECT_EQ(StoreValue(0x1000, kTypeBinary, BinaryOf(0xEE, 128).data(), 0), 1);
  EXPECT_EQ(EntryRecord(0x1000), BinaryOf(0xEE, 128));
  // The fill byte was cut to 8 bits when stored, so entry 475 holds 219.
  EXPECT_EQ(EntryRecord(0x1000 + 475), BinaryOf(475 & 0xFF, 128));
  EXPECT_EQ(VariableCount(), 477u);
}

TEST_F(VarsTable, TableCommandsLogClearAndLeaveTheDirtyFlag) {
  ASSERT_EQ(QMX_SetVarValue(0x70, kTypeUInt16, "1", 0), 1);
  ASSERT_EQ(QMX_SetVarValue(0x71, kTypeInt32, "2", 0), 1);
  ASSERT_EQ(QMX_SetVarValue(0x72, kTypeBool, "t", 0), 1);
  DrainLog();
  // Type 0 turns the call into a table command chosen by the id: 0 clears, 1 logs the size, and
  // others do nothing but still return 1.
  EXPECT_EQ(QMX_SetVarValue(7, 0, "", 0), 1);  // no such command
  EXPECT_EQ(VariableCount(), 3u);
  EXPECT_EQ(QMX_SetVarValue(1, 0, "", 0), 1);
  // The byte figure is the pool's allocated size; the three slots use only 3 + 5 + 2 = 10 bytes.
  EXPECT_EQ(DrainLog(), std::vector<std::string>{"DBG: 3 variables, 8192 bytes total"});

  ASSERT_EQ(GetDirtyFlag(), 1);
  EXPECT_EQ(QMX_SetVarValue(0, 0, nullptr, 0), 1);
  EXPECT_EQ(DrainLog(), std::vector<std::string>{"DBG: variable table cleared"});
  EXPECT_EQ(VariableCount(), 0u);
  EXPECT_EQ(FindEntry(0x70), -1);
  // Clearing does not lower a flag that was already raised.
  EXPECT_EQ(GetDirtyFlag(), 1);
  EXPECT_EQ(QMX_SetVarValue(0x10001, 0, "", 0), 1);  // only the low 16 bits count: 1
  EXPECT_EQ(DrainLog(), std::vector<std::string>{"DBG: 0 variables, 0 bytes total"});

  // Stored afresh from index 0 with a new pool of the initial size.
  ASSERT_EQ(QMX_SetVarValue(0x72, kTypeUInt8, "9", 0), 1);
  EXPECT_EQ(FindEntry(0x72), 0);
  EXPECT_EQ(GetPoolUsage().allocated, kInitialPoolSize);
}

TEST_F(VarsTable, SetVarValueRefusesUnknownTypes) {
  // The last value keeps only its low 16 bits, which makes it 14 again.
  for (std::int32_t type : {14, 0x7FFF, 0x10000 + 14}) {
    EXPECT_EQ(QMX_SetVarValue(0x80, type, "1", 0), 0) << type;
  }
  EXPECT_EQ(VariableCount(), 0u);
  EXPECT_EQ(GetDirtyFlag(), 0);
  // The high 16 bits of type and id are ignored.
  EXPECT_EQ(QMX_SetVarValue(0x10080, 0x10000 + kTypeUInt8, "3", 0), 1);
  EXPECT_EQ(EntryRecord(0x80), Record({1, 3}));
}

TEST_F(VarsTable, GetVarValueOfTheExportsRoundTrip) {
  struct Case {
    std::int32_t type;
    const char* in;
    const char* out;
  };
  // Several texts come back changed: 300 wraps to 44 in Int8 (300 - 256), "1,5" stops at the
  // comma, a String ends at its first control character, and Binary drops an odd last digit and
  // prints upper case.
  const Case cases[] = {
      {kTypeBool, "TRUE", "true"},
      {kTypeInt8, "300", "44"},
      {kTypeUInt16, "0x1234", "4660"},
      {kTypeInt16, "-2", "-2"},
      {kTypeUInt32, "4294967295", "4294967295"},  // what the library reads, it writes back
      {kTypeFloat32, "1,5", "1"},
      {kTypeFloat64, "-0.000001", "-0"},
      {kTypeEnum, "3", "3"},
      {kTypeString, "AB\rC", "AB"},
      {kTypeBinary, "00ff1", "00FF"},
  };
  std::uint16_t id = 0x300;
  for (const auto& c : cases) {
    ASSERT_EQ(QMX_SetVarValue(id, c.type, c.in, 0), 1) << c.in;
    std::uint16_t type = 0;
    char text[64];
    EXPECT_EQ(QMX_GetVarValue(id, &type, text), 1);
    EXPECT_EQ(type, c.type);
    EXPECT_STREQ(text, c.out) << c.in;
    ++id;
  }
  std::uint16_t type = 5;
  char text[8];
  EXPECT_EQ(QMX_GetVarValue(0x9999, &type, text), 0);
  EXPECT_EQ(type, 0);
  EXPECT_STREQ(text, "0");
}

TEST_F(VarsTable, InternalReadersSeeTextsAndNumbers) {
  ASSERT_EQ(QMX_SetVarValue(0x90, kTypeInt16, "-12", 0), 1);
  ASSERT_EQ(QMX_SetVarValue(0x91, kTypeBinary, "0102030405060708", 0), 1);
  double value = 0;
  std::uint16_t type = 0;
  EXPECT_TRUE(VariableAsDouble(0x90, &value, &type));
  EXPECT_EQ(value, -12.0);
  EXPECT_EQ(type, kTypeInt16);
  char small[8];
  // The value has 16 hex digits, but the area holds seven characters and the terminator.
  EXPECT_EQ(VariableText(0x91, small, sizeof small, &type), 1);
  EXPECT_STREQ(small, "0102030");  // cut to the caller's area
  // The failed lookup also resets both outputs, which still held results from the calls above.
  EXPECT_FALSE(VariableAsDouble(0x92, &value, &type));
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(type, 0);
}

TEST_F(VarsTable, ConcurrentStoresLookupsAndClearsStayConsistent) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (unsigned i = 0; i < 20000; ++i) {
        // 700 is a multiple of 7, so one thread writes ids 0, 7, 14... and the other 1, 8, 15...,
        // 100 each. They never share an id but compete for the same table and pool, and stay well
        // below the limits of both.
        auto id = static_cast<std::uint16_t>((i * 7 + t) % 700);
        std::uint8_t record[kValueRecordCapacity] = {128};
        std::memset(record + 1, static_cast<int>(i & 0xFF), 128);
        // The type depends on the id alone, so repeated stores never cause a mismatch. UInt16
        // slots receive the same 128-byte record and must cut it to 2.
        StoreValue(id, (id % 3) ? kTypeBinary : kTypeUInt16, record, 0);
      }
    });
  }
  threads.emplace_back([&stop] {
    while (!stop) {
      std::uint32_t count = VariableCount();
      for (std::uint32_t i = 0; i < count; ++i) {
        VariableEntry entry;
        // A clear may run after the count was taken, so a missing entry is normal here and not a
        // failure.
        if (GetEntry(i, &entry)) {
          // A length above the capacity would mean the entry was read halfway through an update.
          EXPECT_LE(entry.record[0], entry.capacity);
        }
      }
    }
  });
  threads.emplace_back([&stop] {
    for (int i = 0; i < 50 && !stop; ++i) {
      ClearVariableTable();
      std::this_thread::yield();
    }
  });
  // The writers end by themselves and are joined first. The reader loops until stop is set, so
  // joining it before that would hang.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  // Read after all threads have ended, so the two figures belong to one settled state.
  PoolUsage usage = GetPoolUsage();
  EXPECT_LE(usage.used, usage.allocated);
}

}  // namespace
