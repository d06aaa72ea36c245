// The gateway's registers in memory: the four tables as the map lays them
// out, filled from the values supervision keeps fresh and from the alarm
// list, so that a poll never waits for the serial line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gateway/map.h"
#include "live/watcher.h"

namespace qmxgateway {

// Who owns an address: an entry's index, the alarm block, or nobody.
inline constexpr std::int32_t kUnmapped = -1;
inline constexpr std::int32_t kAlarmOwner = -2;

class RegisterCache {
 public:
  explicit RegisterCache(const Map& map);

  const Map& map() const { return map_; }

  // From the watcher: the values that changed, the pending alarms.
  void Update(const std::vector<qmxcli::WatchedValue>& values);
  void SetAlarms(const std::vector<qmxcli::WatchedAlarm>& alarms, bool failed);

  // The owner of each address in [address, address + count): kUnmapped for a
  // hole. Any thread.
  std::int32_t Owner(Table table, std::uint32_t address) const;
  // Copies count words (bits as 0/1) from address; false when a value in the
  // range was never read.
  bool Read(Table table, std::uint16_t address, std::uint16_t count,
            std::vector<std::uint16_t>* words) const;
  // After a confirmed write: the written registers, before supervision
  // brings the value back.
  void Store(const Entry& entry, const std::vector<std::uint16_t>& words);

 private:
  struct TableImage {
    std::vector<std::int32_t> owner;
    std::vector<std::uint16_t> words;
    std::vector<std::uint8_t> known;  // 1 once the address holds a value
  };
  TableImage& Image(Table table) { return tables_[static_cast<int>(table)]; }
  const TableImage& Image(Table table) const { return tables_[static_cast<int>(table)]; }
  void StoreLocked(const Entry& entry, const std::vector<std::uint16_t>& words);

  Map map_;
  TableImage tables_[4];
  mutable std::mutex mutex_;
};

// "2021-06-01 08:15:00" as seconds since 1970 of the controller's calendar
// (no zone); 0 for "" or a text that is not a time.
std::uint32_t CalendarSeconds(const std::string& text);

}  // namespace qmxgateway
