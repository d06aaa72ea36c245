// The reads of a snapshot. The values are read with the library's bulk
// read (the variable table filled with the ids, one job of list requests per
// table load); their exact bytes come from the library's frame trace, which
// the tool drains while the job runs (through the tool's one reader of the
// log ring). Lists the controller refuses are read again one id at a time.
#include "snapshot/snapshotter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "app/device_reads.h"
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

// A device clock value as the calendar text the scenario reads (no zone).
std::string DeviceTimeText(std::uint32_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm parts = os::UtcParts(t);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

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

}  // namespace qmxcli
