/*
 * Keeps an image of 65536 registers for each Modbus table and answers reads from it. The
 * constructor marks from the map who owns each address; ownership does not change after that, so
 * Owner takes no lock. Update, Store and SetAlarms write registers under one mutex that Read takes
 * too, so a value spanning several registers is not seen half written. A mark per address tells
 * stored values from the zeros the image starts with.
 */
#include "gateway/cache.h"

#include <algorithm>
#include <cstdio>

namespace qmxgateway {

namespace {

constexpr std::uint32_t kAddressSpace = 65536;

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
long long DaysFromCivil(long long year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the end of a year. 2021-06-01 gives
  // era 5, yearOfEra 21, dayOfYear 92 and dayOfEra 7762, hence 730485 + 7762 - 719468 = 18779
  // days.
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

}  // namespace

std::uint32_t CalendarSeconds(const std::string& text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u", &year, &month, &day, &hour, &minute,
                  &second) != 6 ||
      year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) {
    return 0;
  }
  long long seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The result must fit 32 bits, so a time after early 2106 becomes 0. "2021-06-01 08:15:00" is
  // 18779 * 86400 + 29700 = 1622535300.
  return seconds < 0 || seconds > 0xFFFFFFFFll ? 0 : static_cast<std::uint32_t>(seconds);
}

RegisterCache::RegisterCache(const Map& map) : map_(map) {
  for (TableImage& image : tables_) {
    image.owner.assign(kAddressSpace, kUnmapped);
    image.words.assign(kAddressSpace, 0);
    image.known.assign(kAddressSpace, 0);
  }
  for (const Entry& entry : map_.entries) {
    TableImage& image = Image(entry.table);
    for (std::uint32_t a = entry.address; a < entry.address + entry.width; ++a) {
      // ParseMap throws if it had to drop an entry, so index is also the position in map_.entries.
      image.owner[a] = static_cast<std::int32_t>(entry.index);
    }
  }
  if (map_.alarms.enabled) {
    TableImage& image = Image(Table::Input);
    for (std::uint32_t a = map_.alarms.address; a < map_.alarms.address + map_.alarms.width();
         ++a) {
      image.owner[a] = kAlarmOwner;
    }
  }
}

// The caller holds mutex_; locking again here would deadlock. The copy ends at the shorter of
// width and words, so surplus words do not spill into the next entry.
void RegisterCache::StoreLocked(const Entry& entry, const std::vector<std::uint16_t>& words) {
  TableImage& image = Image(entry.table);
  for (std::size_t i = 0; i < entry.width && i < words.size(); ++i) {
    image.words[entry.address + i] = words[i];
    image.known[entry.address + i] = 1;
  }
}

void RegisterCache::Update(const std::vector<qmxcli::WatchedValue>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const qmxcli::WatchedValue& value : values) {
    // A failed read leaves the last good registers in place.
    if (!value.error.empty()) continue;
    // No break after a match: one variable may stand at several addresses, each with its own
    // orders.
    for (const Entry& entry : map_.entries) {
      if (entry.id != value.id || entry.type != value.type) continue;
      auto words = Encode(entry, value.text);
      if (words) StoreLocked(entry, *words);
    }
  }
}

void RegisterCache::Store(const Entry& entry, const std::vector<std::uint16_t>& words) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreLocked(entry, words);
}

void RegisterCache::SetAlarms(const std::vector<qmxcli::WatchedAlarm>& alarms, bool failed) {
  if (!map_.alarms.enabled) return;
  // The newest first: by the time it occurred, then by number.
  std::vector<qmxcli::WatchedAlarm> sorted = alarms;
  // An alarm whose time does not parse counts as 0 and sorts behind the dated ones.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    std::uint32_t ta = CalendarSeconds(a.occurred), tb = CalendarSeconds(b.occurred);
    return ta != tb ? ta > tb : a.number > b.number;
  });
  const AlarmBlock& block = map_.alarms;
  std::vector<std::uint16_t> words(block.width(), 0);
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    std::uint16_t high = static_cast<std::uint16_t>(value >> 16);
    std::uint16_t low = static_cast<std::uint16_t>(value & 0xFFFF);
    words[at] = block.wordOrder == Order::Big ? high : low;
    words[at + 1] = block.wordOrder == Order::Big ? low : high;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  TableImage& image = Image(Table::Input);
  // If no list was stored before, the copy is all zeros, and clients see a count of 0 with the
  // flag at 1.
  if (failed) {
    // The list last read stays; the flag says it may be old.
    std::copy_n(image.words.begin() + block.address, words.size(), words.begin());
    words[1] = 1;
  } else {
    // Counts the whole list, not the slots: six alarms in four slots give 6 here and the four
    // newest below. Slots left over stay 0, which wipes alarms that are gone.
    words[0] = static_cast<std::uint16_t>(std::min<std::size_t>(sorted.size(), 0xFFFF));
    words[1] = 0;
    for (std::size_t slot = 0; slot < block.slots && slot < sorted.size(); ++slot) {
      const qmxcli::WatchedAlarm& alarm = sorted[slot];
      std::size_t at = kAlarmHeaderWidth + slot * kAlarmSlotWidth;
      words[at] = static_cast<std::uint16_t>(alarm.number);
      words[at + 1] = static_cast<std::uint16_t>(alarm.alarmClass);
      words[at + 2] = static_cast<std::uint16_t>(alarm.state);
      words[at + 3] = 0;
      put32(at + 4, CalendarSeconds(alarm.occurred));
      put32(at + 6, CalendarSeconds(alarm.acknowledged));
      put32(at + 8, CalendarSeconds(alarm.cleared));
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    image.words[block.address + i] = words[i];
    image.known[block.address + i] = 1;
  }
}

std::int32_t RegisterCache::Owner(Table table, std::uint32_t address) const {
  if (address >= kAddressSpace) return kUnmapped;
  return Image(table).owner[address];
}

// Fills words even when it returns false; addresses without a value give 0. The caller keeps
// address + count within 65536.
bool RegisterCache::Read(Table table, std::uint16_t address, std::uint16_t count,
                         std::vector<std::uint16_t>* words) const {
  const TableImage& image = Image(table);
  std::lock_guard<std::mutex> lock(mutex_);
  words->assign(image.words.begin() + address, image.words.begin() + address + count);
  return std::all_of(image.known.begin() + address, image.known.begin() + address + count,
                     [](std::uint8_t known) { return known != 0; });
}

}  // namespace qmxgateway
