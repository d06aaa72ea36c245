// snapshot: a scenario for the simulator made from a live controller, so
// that qmx-sim (or qmx --scenario) can stand in for it.
//
// The values are read with the library's bulk read (the variable table
// filled with the ids, one job of list requests per table load); their exact
// bytes come from the library's frame trace, which the tool drains while the
// job runs (through the tool's one reader of the log ring). Lists the
// controller refuses are read again one id at a time.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "app/commands.h"
#include "live/frame_feed.h"
#include "os/os.h"
#include "qmxlib.h"
#include "sim_values.h"
#include "values/value_check.h"
#include "wire/frame_decode.h"
#include "wire/port_setup.h"

namespace qmxcli {

namespace {

// The status the tool marks an id with before the bulk read: an entry of no
// type, which the list requests then ask for.
constexpr std::uint16_t kNotReadYet = 0x80FD;
// Ids per table load: the table holds 3000 entries; 96 list requests of 31.
constexpr std::size_t kIdsPerLoad = 2976;

constexpr std::uint16_t kJobComplete = 1;
constexpr std::uint16_t kJobError = 2;
constexpr std::uint16_t kJobAborted = 3;

struct SnapshotOptions {
  std::string output;
  std::vector<std::string> ids;
  std::string idsFile;
  bool probeWrites = false;
};

unsigned Be16(const Bytes& b, std::size_t at) {
  return static_cast<unsigned>(b[at]) << 8 | b[at + 1];
}

unsigned Le16(const Bytes& b, std::size_t at) {
  return b[at] | static_cast<unsigned>(b[at + 1]) << 8;
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// "0x1000-0x1FFF,4096 0x2000" into ids: ranges and single ids, separated
// by commas or blanks; throws UsageError.
void AddIdRanges(std::string text, std::set<std::uint16_t>* ids) {
  for (char& c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = ',';
  }
  for (const std::string& item : Split(text, ',')) {
    if (item.empty()) continue;
    std::size_t dash = item.find('-', 1);
    try {
      unsigned first = ParseId(item.substr(0, dash));
      unsigned last = dash == std::string::npos ? first : ParseId(item.substr(dash + 1));
      if (last < first) throw UsageError("");
      for (unsigned id = first; id <= last; ++id) ids->insert(static_cast<std::uint16_t>(id));
    } catch (const UsageError&) {
      throw UsageError("snapshot: \"" + item +
                       "\" is no id range (ids are 0..0xFFFF, e.g. 0x1000-0x1FFF)");
    }
  }
}

std::string RangesText(const std::vector<std::uint16_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += Hex4(ids[i]);
    if (j > i) text += "-" + Hex4(ids[j]);
    i = j + 1;
  }
  return text;
}

// A device clock value as the calendar text the scenario reads (no zone).
std::string DeviceTimeText(std::uint32_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm parts = os::UtcParts(t);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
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
  void Drain() {
    for (const QMX_FRAME& entry : TakeNewFrames()) {
      if (std::optional<FrameEvent> event = decoder_.Feed(entry)) Take(*event);
    }
  }
  void Forget() {
    Drain();
    identAnswers.clear();
    alarmPages.clear();
    refusedLists.clear();
    unansweredLists.clear();
  }
  // After a job: its last request has had all the lines it gets.
  void EndOfJob() {
    Drain();
    CheckAnswered();
  }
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
  void CheckAnswered() {
    if (!answered_ && request_.size() >= 6 && request_[1] == 0x41 && request_[2] == 0x04) {
      refusedLists.push_back(ListIds(request_));
    }
    answered_ = true;
  }

  static std::vector<std::uint16_t> ListIds(const Bytes& request) {
    std::vector<std::uint16_t> ids;
    for (std::size_t at = 4; at + 4 <= request.size(); at += 2) {
      ids.push_back(static_cast<std::uint16_t>(Be16(request, at)));
    }
    return ids;
  }

  void Take(const FrameEvent& event) {
    if (event.tx()) {
      CheckAnswered();
      request_ = event.bytes;
      answered_ = false;
      return;
    }
    // Echoes and dropped frames are not the request's answer; its answer or
    // time-out follows.
    if (event.kind == FrameEvent::Kind::Invalid) return;
    answered_ = true;
    if (request_.size() < 6) return;
    const std::uint16_t code = static_cast<std::uint16_t>(request_[1] << 8 | request_[2]);
    const Bytes& a = event.bytes;
    if (event.kind == FrameEvent::Kind::Exception) {
      if (code == 0x4104) refusedLists.push_back(ListIds(request_));
      if (code == 0x4101) {
        const auto id = static_cast<std::uint16_t>(Be16(request_, 4));
        refusedIds[id] = event.exception;
        // Unknown or unreadable: the controller keeps no value to play back.
        if (event.exception == 2) unreadable.insert(id);
      }
      return;
    }
    if (event.kind == FrameEvent::Kind::Timeout) {
      if (code == 0x4104) unansweredLists.push_back(ListIds(request_));
      return;
    }
    if (event.kind != FrameEvent::Kind::Answer) return;
    const std::size_t end = a.size() - 2;
    switch (code) {
      case 0x4101:
        if (a.size() >= 10 && 8u + a[7] <= end) {
          const auto id = static_cast<std::uint16_t>(Be16(request_, 4));
          if (a[6] == 0) {
            unreadable.insert(id);
          } else {
            values[id] = {a[6], Bytes(a.begin() + 8, a.begin() + 8 + a[7])};
          }
        }
        break;
      case 0x4104:
        for (std::size_t at = 4; at + 4 <= end && at + 4 + a[at + 3] <= end; at += 4 + a[at + 3]) {
          const auto id = static_cast<std::uint16_t>(Be16(a, at));
          if (a[at + 2] == 0) {
            unreadable.insert(id);
          } else {
            values[id] = {a[at + 2], Bytes(a.begin() + static_cast<long>(at) + 4,
                                           a.begin() + static_cast<long>(at) + 4 + a[at + 3])};
          }
        }
        break;
      case 0x2B0E:
        identAnswers.push_back(a);
        break;
      case 0x6503:
      case 0x6504:
        alarmPages.push_back(a);
        break;
      default:
        break;
    }
  }

  TapDecoder decoder_;
  Bytes request_;
  bool answered_ = true;
};

// A bar with the share done and the time left, on stderr when it is a
// terminal; otherwise a line at every tenth.
class EtaProgress {
 public:
  EtaProgress(const Output& out, std::size_t total)
      : total_(total),
        bar_(os::StderrIsTerminal() && !out.json()),
        quiet_(out.quiet()),
        start_(Clock::now()) {}

  void Update(std::size_t done) {
    if (total_ == 0 || quiet_) return;
    const int percent = static_cast<int>(done * 100 / total_);
    const auto now = Clock::now();
    if (bar_) {
      if (now - lastDraw_ < std::chrono::milliseconds(100) && percent == lastPercent_) return;
      lastDraw_ = now;
    } else if (percent / 10 == lastPercent_ / 10) {
      return;
    }
    lastPercent_ = percent;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::string left = "estimating";
    if (done > 0 && done < total_) {
      const double remaining =
          seconds / static_cast<double>(done) * static_cast<double>(total_ - done);
      char text[48];
      std::snprintf(text, sizeof text, "%d:%02d left", static_cast<int>(remaining) / 60,
                    static_cast<int>(remaining) % 60);
      left = text;
    } else if (done >= total_) {
      left = "done";
    }
    char line[160];
    if (bar_) {
      const int filled = percent * 30 / 100;
      // \033[K clears what a longer earlier line left ("estimating").
      std::snprintf(line, sizeof line, "\r\033[Ksnapshot [%-30s] %3d%%  %zu/%zu ids  %s",
                    std::string(static_cast<std::size_t>(filled), '#').c_str(), percent, done,
                    total_, left.c_str());
      std::cerr << line << std::flush;
    } else {
      std::snprintf(line, sizeof line, "snapshot: %d%% (%zu/%zu ids), %s", percent, done, total_,
                    left.c_str());
      std::cerr << line << '\n';
    }
  }

  void Finish() {
    Update(total_);
    if (bar_ && !quiet_) std::cerr << '\n';
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t total_;
  bool bar_;
  bool quiet_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  int lastPercent_ = -100;
};

class Snapshotter {
 public:
  Snapshotter(Session& session, const Output& out, std::vector<std::uint16_t> ids)
      : session_(session), out_(out), ids_(std::move(ids)) {}

  void ReadIdentification(Json* scenario);
  void ReadClock(Json* scenario);
  Json AlarmList(bool historical, std::size_t* pageSize);
  void ReadAlarms(Json* scenario);

  // Every id, through bulk reads of table loads of kIdsPerLoad ids.
  void ReadVariables();
  void ProbeWrites();
  Json Variables(Json* functions) const;

  std::size_t variables() const { return capture_.values.size() - functions(); }
  std::size_t functions() const;
  std::size_t unreadable() const;
  std::size_t identObjects() const { return identObjects_; }
  std::size_t alarms() const { return alarms_; }
  const std::string& clock() const { return clock_; }
  std::size_t singleReads() const { return singleReads_; }

 private:
  // The value in the scenario's form: numbers as JSON numbers, Bool as
  // true/false, String as its text, Binary as hex digits.
  static Json ScenarioValue(const RawValue& raw);

  // The text the library turns back into exactly these bytes.
  static bool WriteText(const RawValue& raw, std::string* text);

  std::size_t KnownCount() const { return capture_.values.size() + capture_.unreadable.size(); }

  // One id with request 0x4101.
  void ReadSingle(std::uint16_t id);

  void ReadLoad(std::vector<std::uint16_t> remaining, std::size_t before, EtaProgress& progress);

  Session& session_;
  const Output& out_;
  std::vector<std::uint16_t> ids_;
  TraceCapture capture_;
  std::set<std::uint16_t> readOnly_;
  std::size_t identObjects_ = 0;
  std::size_t alarms_ = 0;
  std::size_t singleReads_ = 0;
  std::string clock_;
};

void Snapshotter::ReadIdentification(Json* scenario) {
  capture_.Forget();
  std::vector<char> text(16384);
  if (QMX_ReadDeviceId(text.data()) != 1) FailWithStatus("snapshot: identification");
  capture_.Drain();
  Json objects = Json::array();
  std::size_t mostPerAnswer = 0;
  for (const Bytes& a : capture_.identAnswers) {
    const std::size_t end = a.size() - 2;
    if (end < 8) continue;
    std::size_t at = 8;
    std::size_t count = 0;
    for (unsigned i = 0; i < a[7] && at + 2 + a[at + 1] <= end; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "0x%02X", a[at]);
      objects.push_back(
          {{"id", id},
           {"value", std::string(a.begin() + static_cast<long>(at) + 2,
                                 a.begin() + static_cast<long>(at) + 2 + a[at + 1])}});
      at += 2 + a[at + 1];
      ++count;
    }
    mostPerAnswer = std::max(mostPerAnswer, count);
  }
  if (objects.empty()) {
    // The trace was lost: the library's text holds the same objects.
    for (const IdentObject& object : ParseIdentification(text.data())) {
      char id[8];
      std::snprintf(id, sizeof id, "0x%02X", object.id);
      objects.push_back({{"id", id}, {"value", object.value}});
    }
  }
  const std::size_t answers = capture_.identAnswers.size();
  (*scenario)["identification"] = {{"perAnswer", answers > 1 ? mostPerAnswer : 0},
                                   {"objects", objects}};
  identObjects_ = objects.size();
}

void Snapshotter::ReadClock(Json* scenario) {
  char text[64] = {};
  if (QMX_ReadDateTime(text) != 1) FailWithStatus("snapshot: clock");
  (*scenario)["clock"] = text;
  clock_ = text;
}

Json Snapshotter::AlarmList(bool historical, std::size_t* pageSize) {
  capture_.Forget();
  std::vector<char> text(1 << 20);
  int ok =
      historical ? QMX_ReadHistoricalAlarmList(text.data()) : QMX_ReadPendingAlarmList(text.data());
  if (ok != 1) FailWithStatus(historical ? "snapshot: alarm history" : "snapshot: alarms");
  capture_.Drain();
  Json list = Json::array();
  std::size_t fromTrace = 0;
  for (const Bytes& page : capture_.alarmPages) {
    if (page.size() < 10) continue;
    const std::size_t count = page[7];
    if (capture_.alarmPages.size() > 1) *pageSize = std::max(*pageSize, count);
    for (std::size_t i = 0; i < count && 8 + 28 * (i + 1) <= page.size() - 2; ++i) {
      const std::size_t at = 8 + 28 * i;
      Json alarm = {{"number", Le16(page, at)}, {"class", page[at + 2]}, {"state", page[at + 3]}};
      const char* const times[] = {"occurred", "acknowledged", "cleared"};
      for (int t = 0; t < 3; ++t) {
        std::uint32_t seconds = Le32(page, at + 16 + 4 * t);
        if (seconds) alarm[times[t]] = DeviceTimeText(seconds);
      }
      list.push_back(alarm);
      ++fromTrace;
    }
  }
  const Json parsed = ParseAlarmList(text.data());
  if (fromTrace == parsed.size()) return list;
  // Pages missing from the trace: take the library's text.
  list = Json::array();
  const std::string classes = "IWA";
  const char* const states[] = {"Not Pending", "Occurred", "Ack'ed", "Cleared"};
  for (const Json& entry : parsed) {
    Json alarm = {{"number", entry["number"]}};
    std::size_t c = classes.find(entry["class"].get<std::string>());
    alarm["class"] = c == std::string::npos ? 0 : c;
    unsigned state = 1;
    for (unsigned s = 0; s < 4; ++s) {
      if (entry["state"] == states[s]) state = s;
    }
    alarm["state"] = state;
    for (const char* key : {"occurred", "acknowledged", "cleared"}) {
      if (entry[key].is_string()) alarm[key] = entry[key];
    }
    list.push_back(alarm);
  }
  return list;
}

void Snapshotter::ReadAlarms(Json* scenario) {
  std::size_t pageSize = 0;
  Json pending = AlarmList(false, &pageSize);
  Json historical = AlarmList(true, &pageSize);
  alarms_ = pending.size() + historical.size();
  (*scenario)["alarms"] = {{"pageSize", pageSize == 0 ? 8 : std::min<std::size_t>(pageSize, 8)},
                           {"pending", pending},
                           {"historical", historical}};
}

void Snapshotter::ReadVariables() {
  EtaProgress progress(out_, ids_.size());
  progress.Update(0);
  for (std::size_t first = 0; first < ids_.size(); first += kIdsPerLoad) {
    std::vector<std::uint16_t> load(
        ids_.begin() + static_cast<long>(first),
        ids_.begin() + static_cast<long>(std::min(ids_.size(), first + kIdsPerLoad)));
    ReadLoad(load, first, progress);
  }
  progress.Finish();
}

void Snapshotter::ProbeWrites() {
  int done = 0;
  for (auto& [id, raw] : capture_.values) {
    if (raw.type == QMX_TYPE_FUNCTION) continue;
    std::string text;
    if (!WriteText(raw, &text)) {
      out_.Note("snapshot: " + Hex4(id) + " not probed: its value cannot be written as text");
      continue;
    }
    int result = 0;
    for (int tries = 0; tries < 50; ++tries) {
      result = QMX_WriteValue(id, raw.type, text.c_str());
      if (result != 2) break;  // 2: the worker was between two polls
      Pause(20);
    }
    if (result == 1) {
      ++done;
      continue;
    }
    std::uint16_t status = TakeStatus();
    if (status == QMX_STATUS_NO_ANSWER) {
      out_.Note("snapshot: " + Hex4(id) + ": no answer to the test write; taken as writable");
      continue;
    }
    readOnly_.insert(id);
    ++done;
  }
  out_.Note("snapshot: " + std::to_string(done) + " test writes, " +
            std::to_string(readOnly_.size()) + " variables read-only");
}

Json Snapshotter::Variables(Json* functions) const {
  // Functions are played by the simulator's function model (it runs each
  // for durationMs); their durations cannot be read from the controller.
  Json list = Json::array();
  for (const auto& [id, raw] : capture_.values) {
    if (raw.type == QMX_TYPE_FUNCTION) {
      functions->push_back({{"id", Hex4(id)}, {"durationMs", 500}});
      continue;
    }
    Json variable = {{"id", Hex4(id)}, {"type", ValueTypeName(raw.type)}};
    variable["value"] = ScenarioValue(raw);
    if (raw.type == QMX_TYPE_STRING) {
      try {
        (void)variable["value"].dump();
      } catch (const Json::exception&) {
        out_.Note("snapshot: String " + Hex4(id) +
                  " is not UTF-8 text; the file holds it with replacement characters");
      }
    }
    if (readOnly_.count(id)) variable["writable"] = false;
    list.push_back(variable);
  }
  return list;
}

std::size_t Snapshotter::functions() const {
  std::size_t count = 0;
  for (const auto& [id, raw] : capture_.values) count += raw.type == QMX_TYPE_FUNCTION;
  return count;
}

std::size_t Snapshotter::unreadable() const {
  std::size_t count = 0;
  for (std::uint16_t id : ids_) count += capture_.unreadable.count(id);
  return count;
}

Json Snapshotter::ScenarioValue(const RawValue& raw) {
  const std::uint8_t type = raw.type;
  if (type == QMX_TYPE_STRING) return std::string(raw.value.begin(), raw.value.end());
  if (type == QMX_TYPE_BINARY) return qmxsim::FormatValue(type, raw.value);
  const int width = qmxsim::FixedWidth(type);
  if (width <= 0 || static_cast<int>(raw.value.size()) < width) return 0;
  if (type == QMX_TYPE_BOOL) return raw.value[0] != 0;
  double number = qmxsim::DecodeNumber(type, raw.value);
  if (type == QMX_TYPE_FLOAT32 || type == QMX_TYPE_FLOAT64) {
    if (std::isnan(number)) return "nan";
    if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
    return number;
  }
  return static_cast<long long>(number);
}

bool Snapshotter::WriteText(const RawValue& raw, std::string* text) {
  const std::uint8_t type = raw.type;
  char buffer[64];
  if (type == QMX_TYPE_STRING) {
    if (std::memchr(raw.value.data(), 0, raw.value.size())) return false;
    text->assign(raw.value.begin(), raw.value.end());
    return true;
  }
  if (type == QMX_TYPE_BINARY) {
    *text = qmxsim::FormatValue(type, raw.value);
    return true;
  }
  const int width = qmxsim::FixedWidth(type);
  if (width <= 0 || static_cast<int>(raw.value.size()) < width) return false;
  if (type == QMX_TYPE_FLOAT32 || type == QMX_TYPE_FLOAT64) {
    double number = qmxsim::DecodeNumber(type, raw.value);
    if (!std::isfinite(number)) return false;
    std::snprintf(buffer, sizeof buffer, type == QMX_TYPE_FLOAT32 ? "%.9g" : "%.17g", number);
  } else if (type == QMX_TYPE_BOOL) {
    std::snprintf(buffer, sizeof buffer, "%d", raw.value[0] != 0);
  } else {
    // Hexadecimal reaches every bit pattern of every width (a decimal
    // text stops at 2147483647).
    std::uint32_t bits = 0;
    for (int i = width - 1; i >= 0; --i) bits = bits << 8 | raw.value[static_cast<std::size_t>(i)];
    std::snprintf(buffer, sizeof buffer, "0x%X", bits);
  }
  *text = buffer;
  return true;
}

void Snapshotter::ReadSingle(std::uint16_t id) {
  if (InterruptRequested()) throw Interrupted();
  ++singleReads_;
  std::uint16_t type = 0;
  std::vector<char> text(2048);
  int ok = QMX_ReadValue(id, &type, text.data());
  std::uint16_t status = ok == 1 ? 0 : TakeStatus();
  capture_.Drain();
  if (capture_.Known(id)) return;
  if (ok == 1 && type != 0) {
    // The trace missed it: the value's text is all there is.
    auto bytes = qmxsim::EncodeText(static_cast<std::uint8_t>(type), text.data());
    if (bytes) capture_.values[id] = {static_cast<std::uint8_t>(type), *bytes};
    return;
  }
  if (status == QMX_STATUS_NO_ANSWER)
    throw Failure("snapshot: no answer reading " + Hex4(id), status);
  capture_.unreadable.insert(id);
}

void Snapshotter::ReadLoad(std::vector<std::uint16_t> remaining, std::size_t before,
                           EtaProgress& progress) {
  const std::set<std::uint16_t> wanted(remaining.begin(), remaining.end());
  auto doneHere = [&] {
    std::size_t count = 0;
    for (std::uint16_t id : wanted) count += capture_.Known(id);
    return count;
  };
  while (!remaining.empty()) {
    QMX_SetVarValue(0, 0, "", 0);  // clears the table
    for (std::uint16_t id : remaining) QMX_SetVarValue(id, kNotReadYet, "", 0);
    capture_.Forget();
    session_.WaitIdle();
    if (QMX_ReadValues() != 1) throw Failure("snapshot: the library refused the bulk read");
    std::uint16_t state = 0;
    for (int looks = 0;; ++looks) {
      std::uint16_t percent = 0;
      QMX_GetTransferStatus(&state, &percent);
      capture_.Drain();
      if (looks % 25 == 0) progress.Update(before + doneHere());
      if (state == kJobComplete || state == kJobError || state == kJobAborted) break;
      if (state == 0) break;
      if (InterruptRequested()) {
        QMX_AbortFileTransfer();
        throw Interrupted();
      }
      Pause(2);
    }
    // The finished job's state stays visible for a second; end it now.
    QMX_AbortFileTransfer();
    capture_.EndOfJob();
    const std::size_t knownBefore = remaining.size();
    // A list the controller refused as a whole (too long an answer, no
    // list requests): its ids one by one.
    for (const auto& list : capture_.refusedLists) {
      for (std::uint16_t id : list) {
        if (wanted.count(id) && !capture_.Known(id)) ReadSingle(id);
      }
      progress.Update(before + doneHere());
    }
    std::vector<std::uint16_t> next;
    for (std::uint16_t id : remaining) {
      if (!capture_.Known(id)) next.push_back(id);
    }
    if (next.size() == knownBefore) {
      // No progress from a whole job (no answers, or a trace that kept
      // nothing): one by one, which fails clearly on a dead line.
      for (std::uint16_t id : next) {
        ReadSingle(id);
        progress.Update(before + doneHere());
      }
      next.clear();
    }
    remaining = std::move(next);
  }
}

std::vector<std::uint16_t> WantedIds(const SnapshotOptions& options) {
  std::set<std::uint16_t> ids;
  for (const std::string& text : options.ids) AddIdRanges(text, &ids);
  if (!options.idsFile.empty()) {
    std::ifstream file(options.idsFile);
    if (!file) throw UsageError("snapshot: cannot read " + options.idsFile);
    std::string line;
    while (std::getline(file, line)) {
      line = line.substr(0, line.find('#'));
      AddIdRanges(line, &ids);
    }
  }
  if (options.ids.empty() && options.idsFile.empty()) AddIdRanges("0x0000-0xFFFF", &ids);
  return std::vector<std::uint16_t>(ids.begin(), ids.end());
}

void RunSnapshot(Session& session, Output& out, const SnapshotOptions& options) {
  const std::vector<std::uint16_t> ids = WantedIds(options);
  if (ids.empty()) throw UsageError("snapshot: no ids to read");
  if (options.probeWrites) {
    out.Note(
        "snapshot: --probe-writes: every variable read will be written back with the value "
        "just read, to find the read-only ones");
  }
  // The values come from the frame tap (the log on or off); no pings of the
  // idle worker between the frames.
  QMX_SetIniVar("Poll Period", "0");
  // The table entries that name the ids to read are stored values.
  QMX_SetIniVar("Save Read Vars", "1");
  const auto start = std::chrono::steady_clock::now();

  Json scenario = Json::object();
  Snapshotter snap(session, out, ids);
  Json meta = {{"port", session.portText()}, {"ids", RangesText(ids)}};
  {
    char now[32] = {};
    QMX_GetLocalTime(now);
    meta["taken"] = now;
  }
  // The line as the controller was found on it.
  try {
    PortPlan plan = PlanPort(session.portText());
    if (plan.address) scenario["address"] = *plan.address;
    scenario["baud"] = plan.baud;
  } catch (const PortError&) {
  }
  snap.ReadIdentification(&scenario);
  snap.ReadClock(&scenario);
  snap.ReadAlarms(&scenario);
  snap.ReadVariables();
  if (options.probeWrites) snap.ProbeWrites();
  Json functions = Json::array();
  scenario["variables"] = snap.Variables(&functions);
  scenario["functions"] = functions;
  meta["writesProbed"] = options.probeWrites;
  meta["seconds"] =
      std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                 10) /
      10;
  scenario["snapshot"] = meta;
  // Keep the known sections first and the note on where it came from last.
  Json ordered = Json::object();
  for (const char* key : {"address", "baud", "identification", "clock", "variables", "functions",
                          "alarms", "snapshot"}) {
    if (scenario.contains(key)) ordered[key] = scenario[key];
  }

  std::ofstream file(options.output, std::ios::out | std::ios::trunc);
  if (!file) throw UsageError("snapshot: cannot write " + options.output);
  file << ordered.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  file.close();
  if (!file) throw Failure("snapshot: writing " + options.output + " failed");

  const double seconds = meta["seconds"].get<double>();
  char summary[256];
  std::snprintf(
      summary, sizeof summary,
      "snapshot of %zu ids in %.1f s: %zu variables, %zu functions, %zu not readable, %zu "
      "identification objects, %zu alarms, clock %s",
      ids.size(), seconds, snap.variables(), snap.functions(), snap.unreadable(),
      snap.identObjects(), snap.alarms(), snap.clock().c_str());
  out.Text(summary);
  out.Text("written to " + options.output + "; play it with: qmx-sim --scenario " + options.output +
           " (or qmx --sim --scenario " + options.output + " ...)");
  out.result()["file"] = options.output;
  out.result()["ids"] = ids.size();
  out.result()["variables"] = snap.variables();
  out.result()["functions"] = snap.functions();
  out.result()["unreadable"] = snap.unreadable();
  out.result()["identificationObjects"] = snap.identObjects();
  out.result()["alarms"] = snap.alarms();
  out.result()["clock"] = snap.clock();
  out.result()["singleReads"] = snap.singleReads();
  out.result()["seconds"] = seconds;
  out.result()["exchanges"] = ReadLinkStatistics().Get("exchanges");
}

}  // namespace

void AddSnapshotCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<SnapshotOptions>();
  auto* snapshot = app.add_subcommand(
      "snapshot",
      "Read identification, clock, both alarm lists and every variable in the id\n"
      "  ranges from the controller and write a scenario that qmx-sim --scenario FILE\n"
      "  (and qmx --sim --scenario FILE) plays as a twin of it\n"
      "  example: qmx --port COM3:115200 snapshot -o site.json --ids 0x1000-0x1FFF");
  snapshot->add_option("-o,--output", options->output, "the scenario file to write")
      ->required()
      ->type_name("FILE");
  snapshot
      ->add_option("--ids", options->ids,
                   "id ranges to read, e.g. 0x1000-0x1FFF,0x2000 (repeatable; default "
                   "0x0000-0xFFFF)")
      ->type_name("RANGES");
  snapshot
      ->add_option("--ids-file", options->idsFile,
                   "a file of ids and ranges, separated by commas, blanks or lines; # starts a "
                   "comment")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  snapshot->add_flag("--probe-writes", options->probeWrites,
                     "write every value back unchanged to mark the read-only variables");
  registry.push_back(
      {snapshot, Connect::Open,
       [options](Session& session, Output& out) { RunSnapshot(session, out, *options); },
       [options](const GlobalOptions&) { WantedIds(*options); }});
}

}  // namespace qmxcli
