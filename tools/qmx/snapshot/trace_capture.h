// The frames the library's tap showed during a snapshot, sorted: values by
// id, ids the controller cannot read, lists it refused, identification
// answers and alarm pages.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "wire/frame_decode.h"

namespace qmxcli {

// Numbers in the captured frames: big-endian (the protocol) and
// little-endian (the controller's own records).
inline unsigned Be16(const Bytes& b, std::size_t at) {
  return static_cast<unsigned>(b[at]) << 8 | b[at + 1];
}

inline unsigned Le16(const Bytes& b, std::size_t at) {
  return b[at] | static_cast<unsigned>(b[at + 1]) << 8;
}

inline std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct RawValue {
  std::uint8_t type = 0;
  Bytes value;
};

struct RawAlarm {
  unsigned number = 0, alarmClass = 0, state = 0;
  std::uint32_t time[3] = {0, 0, 0};
};

// What the library's frame tap showed: values by id, ids the controller
// cannot read, lists it refused, identification answers and alarm pages.
class TraceCapture {
 public:
  void Drain();
  void Forget();
  // After a job: its last request has had all the lines it gets.
  void EndOfJob();
  bool Known(std::uint16_t id) const { return values.count(id) || unreadable.count(id); }

  std::map<std::uint16_t, RawValue> values;
  std::set<std::uint16_t> unreadable;
  std::vector<std::vector<std::uint16_t>> refusedLists;     // exception answers, lost answers
  std::vector<std::vector<std::uint16_t>> unansweredLists;  // time-outs
  std::vector<Bytes> identAnswers;
  std::vector<Bytes> alarmPages;
  std::map<std::uint16_t, int> refusedIds;  // single reads refused, by exception code

 private:
  // A list whose answer never came in (the tap lost it to a slow reader):
  // its ids are read again one by one.
  void CheckAnswered();

  static std::vector<std::uint16_t> ListIds(const Bytes& request);

  void Take(const FrameEvent& event);

  TapDecoder decoder_;
  Bytes request_;
  bool answered_ = true;
};

}  // namespace qmxcli
