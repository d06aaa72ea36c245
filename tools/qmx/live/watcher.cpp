/*
 * Keeps a copy of controller values in memory and reports differences by callback. ReadAll fills
 * the copy, Start hands the supervision list to the library and starts the thread, and the thread
 * then compares the copy with the library's table, follows the link and reads alarms. ReadAll must
 * come before Start, which polls just the ids that were read without error. Write may come from
 * other threads; it shares a mutex with the alarm read and leaves the written ids for the next
 * value check.
 */
#include "live/watcher.h"

#include <algorithm>
#include <cstdio>

#include "app/common.h"
#include "app/device_reads.h"
#include "qmxlib.h"
#include "values/value_check.h"
#include "wire/port_setup.h"

namespace qmxcli {

namespace {

constexpr std::size_t kAlarmCapacity = 82 * 1024;
constexpr auto kLoopEvery = std::chrono::milliseconds(10);

// The position in the table is the code, as in WatchedAlarm::state; an unknown word gives 0, the
// same as "Not Pending".
unsigned StateCode(const std::string& text) {
  static const char* const kStates[] = {"Not Pending", "Occurred", "Ack'ed", "Cleared"};
  for (unsigned i = 0; i < 4; ++i) {
    if (text == kStates[i]) return i;
  }
  return 0;
}

unsigned ClassCode(const std::string& text) {
  if (text.empty()) return 0;
  switch (text[0]) {
    case 'W':
      return 1;
    case 'A':
      return 2;
    default:
      return 0;
  }
}

}  // namespace

// The one place the watcher's writes are checked: the tool's strict check
// today, the library's QMX_CheckValue once it exports one.
CheckedValue StrictValue(int type, const std::string& text) {
  return CheckValue(type, text);
}

std::string IdListText(const std::vector<std::uint16_t>& ids) {
  std::string list;
  for (std::uint16_t id : ids) list += (list.empty() ? "" : "|") + std::to_string(id);
  return list;
}

bool SetSupervisionList(const std::vector<std::uint16_t>& ids) {
  return QMX_ReadSupervisionData(IdListText(ids).c_str()) == 1;
}

bool StartSupervision() {
  return QMX_StartSupervisionCommunication() == 1;
}

void StopSupervision() {
  QMX_SuspendSupervisionCommunication();
}

bool TakeChanges() {
  if (QMX_GetDirtyFlag() == 0) return false;
  QMX_ResetDirtyFlag();
  return true;
}

bool StartDataSet(const std::vector<std::uint16_t>& channels, std::uint16_t counter) {
  return QMX_ReadDataSet(IdListText(channels).c_str(), counter) == 1;
}

// The callback gets a pointer to one buffer that the next record overwrites, so it must copy what
// it wants to keep.
int DrainDataSets(const std::function<void(const float* values)>& onRecord) {
  int records = 0;
  float values[kDataSetChannels] = {};
  while (QMX_GetDataSet(values) == 1) {
    onRecord(values);
    ++records;
  }
  return records;
}

LinkState ReadLinkState() {
  LinkState state;
  QMX_GetCommStatus(&state.link, &state.tx, &state.rx);
  return state;
}

std::vector<WatchedAlarm> ParseAlarms(const std::string& text) {
  std::vector<WatchedAlarm> alarms;
  if (text.empty()) return alarms;
  for (const std::string& entry : Split(text, '|')) {
    // number;state;class;;occurred;acknowledged;cleared
    auto fields = Split(entry, ';');
    // Pads a short entry with empty strings so that the fixed indexes below exist: "17;Ack'ed;W"
    // gives number 17, state 2, class 1 and three empty times.
    fields.resize(7);
    WatchedAlarm alarm;
    long long number = 0;
    if (ParseWholeInteger(fields[0], &number) && number >= 0 && number <= 0xFFFF) {
      alarm.number = static_cast<unsigned>(number);
    }
    alarm.state = StateCode(fields[1]);
    alarm.alarmClass = ClassCode(fields[2]);
    alarm.occurred = fields[4];
    alarm.acknowledged = fields[5];
    alarm.cleared = fields[6];
    alarms.push_back(alarm);
  }
  return alarms;
}

Watcher::Watcher(WatcherOptions options) : options_(std::move(options)) {}

Watcher::~Watcher() {
  Stop();
}

std::vector<WatchedValue> Watcher::ReadAll() {
  values_.clear();
  for (std::uint16_t id : options_.ids) {
    WatchedValue value;
    value.id = id;
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    if (QMX_ReadValue(id, &type, text) == 1) {
      value.type = type;
      value.text = text;
    } else {
      // A failed id stays in the list with its error, which later keeps it out of the supervision
      // list and the value checks.
      value.error = StatusText(TakeStatus());
    }
    values_.push_back(value);
  }
  ReadIdentification();
  return values_;
}

void Watcher::ReadIdentification() {
  std::vector<IdentificationObject> objects;
  std::vector<std::uint8_t> bytes(kIdentCapacity);
  std::int32_t count = 0;
  std::int32_t length =
      QMX_ReadDeviceObjects(bytes.data(), static_cast<std::int32_t>(bytes.size()), &count);
  if (length > 0) {
    // Records of id, length and value bytes: the values exactly.
    for (std::size_t at = 0; at + 2 <= static_cast<std::size_t>(length);) {
      std::size_t size = bytes[at + 1];
      // A record that runs past the end stops the walk and keeps those before it. With length 7
      // and a first value of 3 bytes, the second record starts at 5; if it claims 1 byte, it would
      // need 8.
      if (at + 2 + size > static_cast<std::size_t>(length)) break;
      objects.push_back({bytes[at], std::string(bytes.begin() + static_cast<long>(at) + 2,
                                                bytes.begin() + static_cast<long>(at + 2 + size))});
      at += 2 + size;
    }
  } else {
    TakeStatus();
    std::vector<char> text(kIdentCapacity, '\0');
    if (QMX_ReadDeviceId(text.data()) == 1) {
      for (const IdentObject& object : ParseIdentification(text.data())) {
        objects.push_back({static_cast<std::uint8_t>(object.id), object.value});
      }
    } else {
      TakeStatus();
    }
  }
  if (objects.empty()) return;  // a failed read keeps what was read before
  // Taken just for the replacement, so a caller of Identification does not wait for the device
  // read.
  std::lock_guard<std::mutex> lock(identMutex_);
  identification_ = std::move(objects);
}

std::vector<IdentificationObject> Watcher::Identification() const {
  std::lock_guard<std::mutex> lock(identMutex_);
  return identification_;
}

void Watcher::Start(std::function<void(const std::vector<WatchedValue>&)> onChange,
                    std::function<void(const std::vector<WatchedAlarm>&, bool)> onAlarms) {
  onChange_ = std::move(onChange);
  onAlarms_ = std::move(onAlarms);
  std::vector<std::uint16_t> readable;
  for (const WatchedValue& value : values_) {
    if (value.error.empty()) readable.push_back(value.id);
  }
  if (!readable.empty()) {
    if (!SetSupervisionList(readable)) TakeStatus();
    supervising_ = StartSupervision();
  }
  TakeChanges();
  answeredAt_ = std::chrono::steady_clock::now();
  answersLast_ = static_cast<unsigned long long>(ReadLinkStatistics().Get("answers"));
  CheckLink();
  // This first call runs on the caller's thread and carries the whole list, failed ids included;
  // once the thread starts, values_ belongs to it.
  if (onChange_) onChange_(values_);
  if (options_.alarms) CheckAlarms();
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

// Joins before ending the supervision, so no pass of the loop runs after it. A second call does
// nothing more, as both steps test whether there is something to end. Not to be called from a
// callback on the watcher's thread, which cannot join itself.
void Watcher::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (supervising_) {
    StopSupervision();
    supervising_ = false;
  }
}

void Watcher::CheckLink() {
  const std::uint16_t link = ReadLinkState().link;
  auto now = std::chrono::steady_clock::now();
  auto answers = static_cast<unsigned long long>(ReadLinkStatistics().Get("answers"));
  if (answers != answersLast_) {
    answersLast_ = answers;
    answeredAt_ = now;
  }
  // 2: the library does not supervise the link ("Poll Period" 0); the
  // answers alone tell then.
  bool up = link != 0;
  linkUp_ = up;
  // With staleAfter at 1500 ms and the last new answer seen at 10.0 s, values are fresh up to 11.5
  // s, and not at all while the link is down.
  fresh_ = up && now - answeredAt_ <= options_.staleAfter;
  if (up && !wasUp_) {
    // Back after a loss: the controller may have been replaced.
    ReadIdentification();
  }
  wasUp_ = up;
}

void Watcher::CheckValues(bool force) {
  const bool dirty = TakeChanges();
  std::vector<std::uint16_t> written;
  {
    std::lock_guard<std::mutex> lock(writtenMutex_);
    // Swapped out under a short lock: an id written during this pass goes into the emptied list
    // and is looked at in the next.
    written.swap(written_);
  }
  if (!dirty && !force && written.empty()) return;
  std::vector<WatchedValue> changed;
  for (WatchedValue& value : values_) {
    if (!value.error.empty()) continue;
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    if (QMX_GetVarValue(value.id, &type, text) != 1) continue;
    bool wasWritten = std::find(written.begin(), written.end(), value.id) != written.end();
    if (value.text == text && value.type == type && !wasWritten) continue;
    value.text = text;
    value.type = type;
    changed.push_back(value);
  }
  if (!changed.empty() && onChange_) onChange_(changed);
}

void Watcher::CheckAlarms() {
  std::vector<char> pending(kAlarmCapacity, '\0');
  std::unique_lock<std::mutex> lock(exchangeMutex_);
  if (QMX_ReadPendingAlarmList(pending.data()) != 1) {
    TakeStatus();
    lock.unlock();
    if (onAlarms_) onAlarms_({}, true);
    alarmsLast_.clear();
    return;
  }
  // Released before the callback, so that onAlarms may itself call Write, which takes this mutex.
  lock.unlock();
  if (alarmsLast_ == pending.data()) return;
  alarmsLast_ = pending.data();
  if (onAlarms_) onAlarms_(ParseAlarms(alarmsLast_), false);
}

void Watcher::Loop() {
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    // Comes first so that the alarm test below sees this pass's linkUp_.
    CheckLink();
    if (now - valuesAt_ >= options_.valuesEvery) {
      valuesAt_ = now;
      CheckValues(false);
    }
    // A lost link would make each list read wait for its time-outs.
    if (options_.alarms && now - alarmsAt_ >= options_.alarmsEvery && linkUp_) {
      alarmsAt_ = now;
      CheckAlarms();
    }
    std::this_thread::sleep_for(kLoopEvery);
  }
}

WriteOutcome Watcher::Write(std::uint16_t id, int type, const std::string& text,
                            std::uint16_t* status, std::string* reason) {
  *status = 0;
  CheckedValue checked = StrictValue(type, text);
  if (!checked.ok) {
    *reason = checked.error;
    return WriteOutcome::BadValue;
  }
  // Held through the retries and until the status is taken, so that an alarm read cannot replace
  // it. The pauses add up to at most 50 times 2 ms, 100 ms, besides the calls themselves.
  std::lock_guard<std::mutex> lock(exchangeMutex_);
  int result = 0;
  // 2: the worker is inside a poll cycle and found no gap; the next try
  // meets the pause between cycles.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Sends the text the check returned, not the caller's.
    result = QMX_WriteValue(id, type, checked.text.c_str());
    if (result != 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (result == 2) {
    *reason = "the worker kept the line busy";
    return WriteOutcome::Busy;
  }
  if (result == 1) {
    // Taken inside exchangeMutex_; CheckValues takes it alone and frees it before its callback, so
    // the two locks cannot wait on each other.
    std::lock_guard<std::mutex> written(writtenMutex_);
    written_.push_back(id);
    return WriteOutcome::Done;
  }
  *status = TakeStatus();
  *reason = StatusText(*status);
  // The controller's own exceptions are 0x8001..0x80FA; the library's
  // statuses above them mean no answer came (or the port is closed).
  if (*status > QMX_STATUS_EXCEPTION && *status < QMX_STATUS_BAD_DATE) {
    return WriteOutcome::Refused;
  }
  if (*status == QMX_STATUS_LOCK_TIMEOUT) return WriteOutcome::Busy;
  return WriteOutcome::NoAnswer;
}

}  // namespace qmxcli
