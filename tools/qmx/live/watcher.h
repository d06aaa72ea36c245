// The supervision of a list of variables, kept running for a front end that
// serves values from memory: one read of each id first (its type, whether the
// controller has it), then the supervision list and polling; a thread of its
// own takes the changed values from the library's table, follows the link and
// reads the pending alarms on a period. Writes go through Write(), which
// checks the value strictly and waits for the controller's confirmation.
//
// Its steps (the id list, the supervision start, the change flag, the data
// set drain, the link state) are here as functions too: watch, record,
// serve and the bridge run them on loops of their own, so the sequence is
// written once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "values/value_check.h"

namespace qmxcli {

struct WatchedValue {
  std::uint16_t id = 0;
  int type = 0;       // 0 until the controller named it
  std::string text;   // the library's value text
  std::string error;  // why it cannot be read ("" when it can)
};

struct WatchedAlarm {
  unsigned number = 0;
  unsigned alarmClass = 0;  // 0 I, 1 W, 2 A
  unsigned state = 0;       // 0 not pending, 1 occurred, 2 acknowledged, 3 cleared
  std::string occurred, acknowledged, cleared;  // "YYYY-MM-DD hh:mm:ss" or ""
};

struct IdentificationObject {
  std::uint8_t id = 0;
  std::string value;
};

// The outcome of a write.
enum class WriteOutcome {
  Done,
  BadValue,  // the strict check refused the text (nothing sent)
  Refused,   // the controller answered with an exception
  NoAnswer,  // the controller did not answer (or the line is down)
  Busy,      // the worker never let the write through
};

struct WatcherOptions {
  std::vector<std::uint16_t> ids;
  bool alarms = false;
  std::chrono::milliseconds alarmsEvery{2000};
  std::chrono::milliseconds valuesEvery{20};
  // Values count as stale when no answer came from the controller for this
  // long: three supervision cycles of 500 ms.
  std::chrono::milliseconds staleAfter{1500};
};

class Watcher {
 public:
  explicit Watcher(WatcherOptions options);
  ~Watcher();  // stops the thread and the polling
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // On the calling thread: reads every id once (the supervision list sizes
  // its requests from the types the table holds) and the identification.
  // Returns the values as read, with an error for each id that failed.
  std::vector<WatchedValue> ReadAll();
  // Starts polling and the watcher's thread; onChange gets the values that
  // changed (on the watcher's thread), onAlarms each new pending list.
  void Start(std::function<void(const std::vector<WatchedValue>&)> onChange,
             std::function<void(const std::vector<WatchedAlarm>&, bool failed)> onAlarms = {});
  void Stop();

  // Any thread. Up: the link is up and the controller answered lately.
  bool Fresh() const { return fresh_.load(); }
  bool LinkUp() const { return linkUp_.load(); }
  std::vector<IdentificationObject> Identification() const;

  // Any thread: checks the text strictly for the type and writes it; returns
  // when the controller confirmed or refused. status receives the library's
  // status of a failed write, reason the words.
  WriteOutcome Write(std::uint16_t id, int type, const std::string& text, std::uint16_t* status,
                     std::string* reason);

 private:
  void Loop();
  void CheckLink();
  void CheckValues(bool force);
  void CheckAlarms();
  void ReadIdentification();

  WatcherOptions options_;
  std::vector<WatchedValue> values_;  // the watcher's thread only, after Start
  std::function<void(const std::vector<WatchedValue>&)> onChange_;
  std::function<void(const std::vector<WatchedAlarm>&, bool)> onAlarms_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fresh_{false};
  std::atomic<bool> linkUp_{false};
  bool supervising_ = false;
  bool wasUp_ = false;
  unsigned long long answersLast_ = 0;
  std::chrono::steady_clock::time_point answeredAt_{}, alarmsAt_{}, valuesAt_{};
  std::string alarmsLast_;
  // Ids written since the last look: their table value is handed on even
  // when it equals the watcher's copy, so that a value the controller did
  // not take as written comes back to the front end.
  std::mutex writtenMutex_;
  std::vector<std::uint16_t> written_;
  // Writes and the alarm reads take the library's status of the last
  // failed exchange: one at a time, so that each gets its own.
  std::mutex exchangeMutex_;
  mutable std::mutex identMutex_;
  std::vector<IdentificationObject> identification_;
};

// The strict check a write passes before anything is sent.
CheckedValue StrictValue(int type, const std::string& text);

// "4356|4359": the id list the library's list functions take.
std::string IdListText(const std::vector<std::uint16_t>& ids);

// Hands ids to the library as the supervision list, which reads each of them
// once; false when that read failed (TakeStatus() says why). Read each id
// on its own first: the list sizes its requests from the types the table
// holds.
bool SetSupervisionList(const std::vector<std::uint16_t>& ids);
// Starts the supervision polling of the list; false when another job holds
// the worker. The change flag stays as the list's read left it: a front end
// that shows the values it read itself clears it with TakeChanges().
bool StartSupervision();
void StopSupervision();
// Whether the library's table changed since the last call. The flag is
// cleared before the values are read, so a change landing meanwhile is
// reported by the next call.
bool TakeChanges();

// The most channels a data set carries.
inline constexpr std::size_t kDataSetChannels = 8;
// Starts acquiring a record of channels whenever counter moves to a new even
// value; false when the library refused.
bool StartDataSet(const std::vector<std::uint16_t>& channels, std::uint16_t counter);
// Hands each waiting record (kDataSetChannels values, the channels' first) to
// onRecord, oldest first; the number handed.
int DrainDataSets(const std::function<void(const float* values)>& onRecord);

// The library's view of the line: link 1 up, 0 down, 2 not supervised; tx
// and rx the activity indicators.
struct LinkState {
  std::uint16_t link = 0, tx = 0, rx = 0;
  bool operator==(const LinkState&) const = default;
};
LinkState ReadLinkState();

// The alarm lists' text ("17;Ack'ed;W;;2021-06-01 08:15:00;...|...") as records.
std::vector<WatchedAlarm> ParseAlarms(const std::string& text);

}  // namespace qmxcli
