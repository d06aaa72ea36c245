/*
 * Keeps all controller traffic on one thread and turns what it reads into JSON events, each paired
 * with an update of the state that new pages start from. Run prepares the tables and then repeats
 * Round, sleeping until the next batch is due or Call hands in an action from another thread. A
 * second thread watches the link, so it stays visible while a read is waiting. Supervision and a
 * trend's data set take turns, so starting or stopping one must settle the other first. The
 * watched table has no lock and belongs to the line thread; mutexes guard the published state, the
 * trend records and the action queue.
 */
#include "serve/line_keeper.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/device_reads.h"
#include "app/session.h"
#include "live/frame_feed.h"
#include "live/log_tap.h"
#include "live/watcher.h"
#include "os/os.h"
#include "qmxlib.h"
#include "values/safe_json.h"
#include "values/value_check.h"
#include "wire/port_setup.h"

namespace qmxserve {

using qmxcli::Failure;
using qmxcli::Hex4;
using qmxcli::StatusText;
using qmxcli::TakeStatus;

namespace {

// The line thread sleeps until there is news, a batch is due, or this long at most.
constexpr auto kLongestSleep = std::chrono::milliseconds(200);
constexpr auto kLinkEvery = std::chrono::milliseconds(100);
constexpr auto kAlarmsEvery = std::chrono::milliseconds(2000);
constexpr auto kOthersEvery = std::chrono::milliseconds(500);
constexpr auto kTraceEvery = std::chrono::milliseconds(200);
// Sets the pace of unforced value batches: at 40 ms, at most 25 looks at the table per second,
// however fast the values change.
constexpr auto kValuesEvery = std::chrono::milliseconds(40);
constexpr auto kReadsEvery = std::chrono::milliseconds(250);
// The library's supervision reads its list every 500 ms; the page counts a
// value stale after two cycles without an answer.
constexpr int kCycleMs = 500;
using qmxcli::kValueCapacity;

// Worker job states.
constexpr std::uint16_t kDataSetState = 14;

// Adds "ok" to whatever body the caller built, so success and refusal can be told apart by the
// same field as well as by the status.
ActionResult Ok(Json body = Json::object()) {
  body["ok"] = true;
  return {200, std::move(body)};
}

ActionResult Refused(int status, const std::string& error) {
  return {status, {{"ok", false}, {"error", error}}};
}

// The types a data-set record carries; others leave their value unset.
bool RecordableType(int type) {
  // Relies on the library numbering its recordable types in one unbroken run from Int16 to
  // Float64. StartTrend's refusal text spells out the same set, so the two must change together.
  return type >= QMX_TYPE_INT16 && type <= QMX_TYPE_FLOAT64;
}

}  // namespace

// Wall-clock time, for stamps that leave the program. The intervals between batches use
// steady_clock instead, so setting the system clock cannot stall or rush them.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local time with milliseconds and zone offset. For 1700000000123 the seconds part is 1700000000
// and the remainder 123 is printed as ".123"; a remainder of 7 becomes ".007".
std::string IsoTime(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::tm local = qmxcli::os::LocalParts(seconds);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string offset = zone;
  // strftime gives the offset as "+0200", and the colon at position 3 makes it "+02:00". An offset
  // of another length, such as an empty one, is left alone.
  if (offset.size() == 5) offset.insert(3, ":");
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms % 1000), offset.c_str());
  return text;
}

LineKeeper::LineKeeper(qmxcli::Session& session, EventHub& hub, ServeConfig config)
    : session_(session), hub_(hub), config_(std::move(config)) {
  // An id configured twice gets one row, and the rows keep the configured order. Type 0 and a read
  // time of 0 stand for a variable not read yet.
  for (std::uint16_t id : config_.watch) {
    if (!IsWatched(id)) watched_.push_back(Watched{id, 0, {}, {}, 0, 0});
  }
  state_["port"] = config_.portText;
  state_["baud"] = config_.baud;
  state_["simulated"] = config_.simulated;
  state_["cycleMs"] = kCycleMs;
  state_["identification"] = Json::array();
  // The types the write form offers: the library's, without Function (a
  // function is run, not written).
  Json types = Json::array();
  for (const std::string& name : qmxcli::Split(qmxcli::ValueTypeNameList(), ' ')) {
    if (qmxcli::ValueTypeCode(name) != QMX_TYPE_FUNCTION) types.push_back(name);
  }
  state_["types"] = types;
  // The table's rows are known before the first value is read.
  Json rows = Json::array();
  for (const Watched& w : watched_) rows.push_back(VariableJson(w));
  state_["variables"] = rows;
  state_["link"] = Json::object();
  state_["alarms"] = {{"pending", Json::array()}, {"history", Json::array()}};
  state_["trend"] = TrendJson();
  state_["trace"] = Json::array();
  // The maker captures this object, so the keeper must outlive any use the hub makes of it. It
  // copies the state under the lock and stamps the copy, leaving "now" out of the stored state.
  hub_.SetStateMaker([this] {
    std::lock_guard<std::mutex> lock(stateMutex_);
    Json state = state_;
    state["now"] = NowMs();
    return qmxcli::SafeDump(state);
  });
}

std::string LineKeeper::StateJson() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  Json state = state_;
  state["now"] = NowMs();
  return qmxcli::SafeDump(state);
}

// Sends an event and hands the hub the matching state change as a callback. The callback refers to
// the arguments of this call, so it must run before the hub's Publish returns. It locks
// stateMutex_ itself, so never call this with that mutex held. An empty key leaves the state
// unchanged.
void LineKeeper::Publish(const std::string& event, const Json& payload, const std::string& key,
                         const Json& value) {
  Json data = payload;
  data["now"] = NowMs();
  hub_.Publish(event, qmxcli::SafeDump(data), [&] {
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_[key] = value;
  });
}

void LineKeeper::PublishSim(const Json& sim) {
  Publish("sim", sim, "sim", sim);
}

bool LineKeeper::IsWatched(std::uint16_t id) const {
  return std::any_of(watched_.begin(), watched_.end(),
                     [id](const Watched& w) { return w.id == id; });
}

bool LineKeeper::InTrend(std::uint16_t id) const {
  // The channels and counter of the last trend stay set after it stops, so that its CSV can still
  // be written. Without the active test, those variables would be skipped by the normal reads for
  // good.
  return trendActive_ &&
         (id == trendCounter_ ||
          std::find(trendChannels_.begin(), trendChannels_.end(), id) != trendChannels_.end());
}

// The row as the page gets it: an unnamed variable has an empty name, and "error" is present only
// when the last direct read in RestartSupervision failed.
Json LineKeeper::VariableJson(const Watched& w) const {
  auto name = config_.names.find(w.id);
  Json row = {{"id", w.id},
              {"hex", Hex4(w.id)},
              {"name", name == config_.names.end() ? "" : name->second},
              {"type", qmxcli::ValueTypeName(w.type)},
              {"typeCode", w.type},
              {"value", qmxcli::TypedValueOfText(w.type, w.value)},
              {"changedAt", w.changedAtMs},
              {"readAt", w.readAtMs}};
  if (!w.error.empty()) row["error"] = w.error;
  return row;
}

// Reads the trend fields without taking trendMutex_, so call it on the thread that changes them.
Json LineKeeper::TrendJson() const {
  Json channels = Json::array();
  for (std::uint16_t id : trendChannels_) {
    auto name = config_.names.find(id);
    channels.push_back(
        {{"id", id}, {"hex", Hex4(id)}, {"name", name == config_.names.end() ? "" : name->second}});
  }
  return {{"active", trendActive_},
          {"counter", trendCounter_},
          {"counterHex", Hex4(trendCounter_)},
          {"channels", channels},
          {"records", trendRecords_.size()}};
}

void LineKeeper::ReadIdentification() {
  std::vector<char> text(16384, '\0');
  Json objects = Json::array();
  Json payload;
  if (QMX_ReadDeviceId(text.data()) == 1) {
    for (const auto& object : qmxcli::ParseIdentification(qmxcli::ControllerText(text.data()))) {
      char id[8];
      std::snprintf(id, sizeof id, "0x%02X", object.id);
      objects.push_back(
          {{"id", id}, {"name", qmxcli::IdentObjectName(object.id)}, {"value", object.value}});
    }
    payload = {{"objects", objects}};
  } else {
    payload = {{"objects", objects}, {"error", StatusText(TakeStatus())}};
  }
  // The event carries an object that may include the error, while the state keeps just the array
  // under this key. The error therefore goes to the state under a key of its own.
  Publish("identification", payload, "identification", objects);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (payload.contains("error")) state_["identificationError"] = payload["error"];
}

void LineKeeper::RestartSupervision() {
  // One read each first: the supervision list sizes its requests from the
  // types the table holds, and a variable the controller refuses is shown as such.
  std::vector<std::uint16_t> ids;
  for (Watched& w : watched_) {
    // A variable the running trend records needs no read of its own here; its row stays as it is.
    if (InTrend(w.id)) {
      ids.push_back(w.id);
      continue;
    }
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    if (QMX_ReadValue(w.id, &type, text) == 1) {
      const std::string value = qmxcli::ControllerText(text);
      // A re-read that finds the same value and type leaves the change time alone. Recovering from
      // an error counts as a change even when the value is the same as before.
      if (w.value != value || w.type != type || !w.error.empty()) w.changedAtMs = NowMs();
      w.readAtMs = NowMs();
      w.type = type;
      w.value = value;
      w.error.clear();
      ids.push_back(w.id);
    } else {
      // The old value and read time stay in the row. While the error is set, the variable is left
      // out of the supervision list, the value checks and the periodic reads; only another pass
      // through this method can clear it.
      w.error = StatusText(TakeStatus());
    }
  }
  Json rows = Json::array();
  for (const Watched& w : watched_) rows.push_back(VariableJson(w));
  Publish("variables", {{"variables", rows}}, "variables", rows);
  if (trendActive_) return;  // the data set runs; supervision comes back after it
  if (ids.empty()) {
    // With nothing readable left to supervise, a running supervision is ended rather than left
    // polling its former list.
    if (supervising_) qmxcli::StopSupervision();
    supervising_ = false;
    return;
  }
  if (!qmxcli::SetSupervisionList(ids)) {
    TakeStatus();
    // Polling would do nothing; the table is read by the round instead.
    supervising_ = false;
    return;
  }
  supervising_ = qmxcli::StartSupervision();
  qmxcli::TakeChanges();
}

void LineKeeper::CheckValues(bool force) {
  const bool dirty = qmxcli::TakeChanges();
  // A change seen too soon after the last look is remembered, not lost. If it comes 10 ms after
  // that look, the flag stays set, SleepMs wakes the loop about 30 ms later and the batch goes out
  // then.
  valuesPending_ = valuesPending_ || dirty || force;
  auto now = std::chrono::steady_clock::now();
  if (!valuesPending_ || (!force && now - valuesAt_ < kValuesEvery)) return;
  valuesAt_ = now;
  valuesPending_ = false;
  Json changed = Json::array();
  const std::int64_t at = NowMs();
  for (Watched& w : watched_) {
    if (!w.error.empty()) continue;
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    // A variable the library's table does not hold keeps its last row.
    if (QMX_GetVarValue(w.id, &type, text) != 1) continue;
    const std::string value = qmxcli::ControllerText(text);
    if (w.value == value && w.type == type) continue;
    w.value = value;
    w.type = type;
    w.changedAtMs = at;
    changed.push_back({{"id", w.id},
                       {"value", qmxcli::TypedValueOfText(w.type, w.value)},
                       {"type", qmxcli::ValueTypeName(w.type)},
                       {"changedAt", at},
                       {"readAt", w.readAtMs}});
  }
  if (changed.empty()) return;
  // The event carries just the changed values, but the state is replaced as a whole, so the
  // complete table has to be built for it.
  Json rows = Json::array();
  for (const Watched& w : watched_) rows.push_back(VariableJson(w));
  Publish("values", {{"values", changed}}, "variables", rows);
}

// While the data set runs in place of the supervision (the worker runs one
// job at a time), the table's other variables are read here twice a second.
void LineKeeper::RefreshOthersDuringTrend() {
  if (!trendActive_ || watched_.empty()) return;
  auto now = std::chrono::steady_clock::now();
  if (now - othersAt_ < kOthersEvery) return;
  othersAt_ = now;
  for (Watched& w : watched_) {
    if (InTrend(w.id) || !w.error.empty()) continue;
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    if (QMX_ReadValue(w.id, &type, text) == 1) {
      // Only the read time is noted here. The value itself is picked up by CheckValues later in
      // the same round, which also notices whether it changed.
      w.readAtMs = NowMs();
    } else {
      // A failed read sets no error, because that would exclude the variable from later tries. Its
      // read time just stops advancing, and the page comes to show it as stale.
      TakeStatus();
    }
  }
}

void LineKeeper::DrainTrend() {
  if (!trendActive_) return;
  const bool any = qmxcli::DrainDataSets([&](const float* values) {
                     TrendRecord record;
                     // The time is taken when the record is drained, so records collected in one
                     // pass carry nearly the same stamp.
                     record.atMs = NowMs();
                     record.time = IsoTime(record.atMs);
                     // The library passes a bare pointer; the count comes from trendChannels_,
                     // which must therefore match the channels the data set was started with.
                     record.values.assign(values, values + trendChannels_.size());
                     Json v = Json::array();
                     for (float value : record.values) v.push_back(value);
                     const std::int64_t at = record.atMs;
                     std::size_t index = 0;
                     {
                       // TrendCsv may be reading the records on another thread. The index is taken
                       // before the push, so records count from 0 and match the CSV's record
                       // column.
                       std::lock_guard<std::mutex> lock(trendMutex_);
                       index = trendRecords_.size();
                       trendRecords_.push_back(std::move(record));
                     }
                     recordBatch_.push_back({{"i", index}, {"t", at}, {"v", v}});
                   }) > 0;
  if (!any) return;
  // A record is an answer for its channels and the counter that triggered it.
  const std::int64_t lastAt = recordBatch_.back()["t"].get<std::int64_t>();
  // The batch is not empty here, and its last record is the newest, so one time serves all the
  // variables of the trend.
  for (Watched& w : watched_) {
    if (InTrend(w.id)) w.readAtMs = std::max(w.readAtMs, lastAt);
  }
  // New tabs get the latest records with the state.
  Json recent;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    recent = state_["trendRecords"].is_array() ? state_["trendRecords"] : Json::array();
  }
  for (const Json& r : recordBatch_) recent.push_back(r);
  // Drops the oldest records beyond the limit: with a limit of 1000 and 1012 records, the first 12
  // go. This trims only what new pages receive; trendRecords_ keeps the full recording for the
  // CSV.
  if (recent.size() > config_.trendKeep) {
    recent.erase(recent.begin(),
                 recent.begin() + static_cast<long>(recent.size() - config_.trendKeep));
  }
  Json trend = TrendJson();
  Json payload = {{"records", recordBatch_}, {"total", trendRecords_.size()}};
  // Calls the hub directly because this event changes two state keys, and Publish handles one.
  // Setting both under one lock keeps a new page from seeing records that disagree with the
  // trend's count.
  hub_.Publish(
      "records",
      [&] {
        Json data = payload;
        data["now"] = NowMs();
        return qmxcli::SafeDump(data);
      }(),
      [&] {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_["trendRecords"] = recent;
        state_["trend"] = trend;
      });
  recordBatch_ = Json::array();
}

// On a thread of its own: these calls make no exchange, so the link shows
// at once even while the line thread waits for an answer that does not come.
void LineKeeper::CheckLink() {
  const auto [link, tx, rx] = qmxcli::ReadLinkState();
  std::vector<char> stats(2048, '\0');
  QMX_GetLinkStatistics(stats.data(), static_cast<std::int32_t>(stats.size()));
  qmxcli::LinkStatistics parsed = qmxcli::ParseLinkStatistics(stats.data());
  Json statistics = Json::object();
  for (const auto& [key, value] : parsed.values) statistics[key] = value;
  statistics["retries"] = parsed.retries();
  std::uint16_t job = 0, percent = 0;
  QMX_GetTransferStatus(&job, &percent);
  Json value = {{"link", link},
                {"text", link == 1   ? "link up"
                         : link == 0 ? "link down"
                                     : "not supervised"},
                {"tx", tx},
                {"rx", rx},
                {"job", qmxcli::JobProgressJson(job, percent)},
                {"statistics", statistics},
                {"statisticsText", stats.data()}};
  // The link up and no new time-out since the last look: the controller still
  // answers (a pulled cable shows as a time-out within one exchange).
  const long long timeouts = parsed.Get("timeouts");
  // If the count of time-outs goes from 3 to 4, this look does not renew the answer time; if the
  // next look still finds 4, it does. A link that is not supervised is judged by its time-outs in
  // the same way.
  if (link != 0 && timeouts == timeoutsLast_) answeredAtMs_ = NowMs();
  timeoutsLast_ = timeouts;
  std::string dump = value.dump();
  // Leaving before linkStateLast_ is updated loses no transition, since the link state is part of
  // the compared text. The time stamp is added later, in Publish, so it does not make every look
  // seem new.
  if (dump == linkLast_) return;
  linkLast_ = dump;
  // Back after a loss: the controller may have been replaced.
  if (linkStateLast_ == 0 && link == 1) linkCameBack_ = true;
  linkStateLast_ = link;
  Publish("link", value, "link", value);
}

// While supervision runs and the controller answers, every value of its list
// was read within the last cycle; the page shows a value stale once its last
// read is older than two cycles.
void LineKeeper::PublishReads() {
  auto now = std::chrono::steady_clock::now();
  if (now - readsAt_ < kReadsEvery) return;
  readsAt_ = now;
  const std::int64_t answered = answeredAtMs_;
  Json reads = Json::array();
  for (Watched& w : watched_) {
    if (!w.error.empty()) continue;
    // The link thread's answer time vouches for the listed values only while supervision is
    // polling them. Taking the maximum keeps a newer direct read from being moved back.
    if (supervising_ && !trendActive_) w.readAtMs = std::max(w.readAtMs, answered);
    reads.push_back({{"id", w.id}, {"readAt", w.readAtMs}});
  }
  std::string dump = reads.dump();
  // When no answer arrives the read times stand still, so nothing is sent and the page's own clock
  // lets the values go stale.
  if (dump == readsLast_) return;
  readsLast_ = dump;
  Json rows = Json::array();
  for (const Watched& w : watched_) rows.push_back(VariableJson(w));
  Publish("reads", {{"reads", reads}, {"cycleMs", kCycleMs}}, "variables", rows);
}

void LineKeeper::IndicatorLoop() {
  while (!stop_ && !qmxcli::InterruptRequested()) {
    CheckLink();
    std::this_thread::sleep_for(kLinkEvery);
  }
}

void LineKeeper::CheckAlarms(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - alarmsAt_ < kAlarmsEvery) return;
  // Set before the link is checked, so with the link down the next look is a full interval away
  // instead of in the next round.
  alarmsAt_ = now;
  // A lost link would make each list read wait for its time-outs.
  if (!force && linkStateLast_ == 0) return;
  std::vector<char> pending(82 * 1024, '\0');
  std::vector<char> history(82 * 1024, '\0');
  Json value = Json::object();
  if (QMX_ReadPendingAlarmList(pending.data()) == 1) {
    value["pending"] = qmxcli::ParseAlarmList(qmxcli::ControllerText(pending.data()));
  } else {
    value["error"] = "pending alarms: " + StatusText(TakeStatus());
  }
  if (QMX_ReadHistoricalAlarmList(history.data()) == 1) {
    value["history"] = qmxcli::ParseAlarmList(qmxcli::ControllerText(history.data()));
  } else {
    value["error"] = "alarm history: " + StatusText(TakeStatus());
  }
  std::string dump = qmxcli::SafeDump(value);
  // The error text is part of the comparison, so a read that keeps failing in the same way is
  // published once, not every two seconds.
  if (dump == alarmsLast_) return;
  Json merged;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    merged = state_["alarms"];
  }
  // A failed read keeps the list last read.
  for (const char* key : {"pending", "history"}) {
    if (value.contains(key)) merged[key] = value[key];
  }
  if (value.contains("error")) {
    merged["error"] = value["error"];
  } else {
    // The merge starts from the state last published, so an old error would remain after both
    // lists were read again.
    merged.erase("error");
  }
  alarmsLast_ = dump;
  Publish("alarms", merged, "alarms", merged);
}

void LineKeeper::CheckTrace() {
  // The tool's one reader of the library's frame tap hands the new entries
  // over, whether the log is on or off.
  for (const QMX_FRAME& entry : qmxcli::TakeNewFrames()) {
    // An entry that yields no event stays with the decoder, so the number of frames shown can be
    // smaller than the number of tap entries.
    if (std::optional<qmxcli::FrameEvent> event = tapDecoder_.Feed(entry)) {
      Json frame = qmxcli::EventJson(*event);
      frame["text"] = qmxcli::EventText(*event);
      traceBatch_.push_back(frame);
      // Each frame goes into two stores: the batch holds what has not been sent yet, and the deque
      // holds the last frames for pages that open later.
      traceFrames_.push_back(frame);
      if (traceFrames_.size() > config_.traceFrames) traceFrames_.pop_front();
    }
  }
  auto now = std::chrono::steady_clock::now();
  if (traceBatch_.empty() || now - traceAt_ < kTraceEvery) return;
  traceAt_ = now;
  Json recent = Json::array();
  for (const Json& frame : traceFrames_) recent.push_back(frame);
  Publish("trace", {{"frames", traceBatch_}}, "trace", recent);
  traceBatch_ = Json::array();
}

// Runs an action on the line thread and waits for its result. Do not call it from that thread,
// which would wait for itself until the time-out. After a time-out the task stays queued and can
// still run, so the action must own whatever it captures.
ActionResult LineKeeper::Call(std::function<ActionResult()> action, int timeoutMs) {
  std::packaged_task<ActionResult()> task(std::move(action));
  std::future<ActionResult> result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    // Checked under the same lock Run takes to set the flag before its last pass over the queue. A
    // task is therefore either refused here or still run by that pass.
    if (stop_) return Refused(503, "qmx serve is stopping");
    actions_.push_back(std::move(task));
  }
  news_.Notify();
  if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    return Refused(504, "the line is busy; the action was not done in time");
  }
  // An exception thrown by the action is kept in the future and rethrown here, so it reaches the
  // caller and does not end the line thread.
  return result.get();
}

void LineKeeper::RunQueuedActions() {
  for (;;) {
    std::packaged_task<ActionResult()> task;
    {
      std::lock_guard<std::mutex> lock(actionsMutex_);
      if (actions_.empty()) return;
      // The task is moved out so that it runs without the lock. Callers can queue more meanwhile,
      // and the loop takes those too before it returns.
      task = std::move(actions_.front());
      actions_.pop_front();
    }
    task();
  }
}

// Finds the type a write should use: the one named, else the one in the library's table, else the
// one a fresh read reports. A refusal fills *refused and returns 0, and the caller passes that
// answer on.
int LineKeeper::WriteType(std::uint16_t id, const std::string& typeText, ActionResult* refused) {
  int type = 0;
  if (typeText.empty()) {
    std::uint16_t known = 0;
    char text[kValueCapacity] = {};
    if (QMX_GetVarValue(id, &known, text) == 1) type = known;
    if (type == 0) {
      if (QMX_ReadValue(id, &known, text) != 1) {
        *refused = Refused(
            502, "write " + Hex4(id) +
                     ": its type is not known and it cannot be read: " + StatusText(TakeStatus()));
        return 0;
      }
      type = known;
    }
  } else {
    type = qmxcli::ValueTypeCode(typeText);
    if (type == 0) {
      *refused =
          Refused(400, "unknown type " + typeText + "; one of " + qmxcli::ValueTypeNameList());
      return 0;
    }
  }
  // Tested after both branches, so a function is refused whether its type was named in the request
  // or found by reading.
  if (type == QMX_TYPE_FUNCTION) {
    *refused = Refused(400, Hex4(id) + " is a function: run it with qmx exec, not from the page");
    return 0;
  }
  return type;
}

// A rehearsal of Write: it applies the same type and value checks and returns the text that would
// be sent beside the current value, but writes nothing. It may still make an exchange when the
// type has to be read.
ActionResult LineKeeper::CheckWrite(std::uint16_t id, const std::string& typeText,
                                    const std::string& value) {
  ActionResult refused;
  const int type = WriteType(id, typeText, &refused);
  if (type == 0) return refused;
  qmxcli::CheckedValue checked = qmxcli::CheckOutsideValue(type, value);
  if (!checked.ok) return Refused(400, checked.error);
  // The value the table holds, when it holds one of this type.
  std::uint16_t heldType = 0;
  char text[kValueCapacity] = {};
  // Stays null when the table has no value or holds one of another type, so the page never
  // compares two values of different types.
  Json current = nullptr;
  if (QMX_GetVarValue(id, &heldType, text) != 1) {
    TakeStatus();
  } else if (heldType == type) {
    current = qmxcli::ControllerText(text);
  }
  auto name = config_.names.find(id);
  return Ok({{"id", id},
             {"hex", Hex4(id)},
             {"name", name == config_.names.end() ? "" : name->second},
             {"type", qmxcli::ValueTypeName(type)},
             {"value", qmxcli::Latin1ToUtf8(checked.text)},
             {"current", current}});
}

ActionResult LineKeeper::Write(std::uint16_t id, const std::string& typeText,
                               const std::string& value) {
  ActionResult refused;
  const int type = WriteType(id, typeText, &refused);
  if (type == 0) return refused;
  qmxcli::CheckedValue checked = qmxcli::CheckOutsideValue(type, value);
  if (!checked.ok) return Refused(400, checked.error);
  int result = 0;
  // 2: the worker is inside a periodic poll; it lets a write through between polls.
  for (int attempt = 0; attempt < 100; ++attempt) {
    result = QMX_WriteValue(id, type, checked.text.c_str());
    if (result != 2) break;
    // The wait is bounded: 100 tries with 10 ms after each come to about a second, during which
    // the line thread does nothing else.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (result == 2) return Refused(503, "write " + Hex4(id) + ": the worker kept refusing (busy)");
  if (result != 1) {
    std::uint16_t status = TakeStatus();
    ActionResult refused = Refused(502, "write " + Hex4(id) + " failed: " + StatusText(status));
    refused.body["status"] = status;
    return refused;
  }
  // Forced, so an open page gets the new value as an event without waiting for the next batch.
  CheckValues(true);
  std::uint16_t stored = 0;
  char text[kValueCapacity] = {};
  // The answer reports what the table holds after the write, not the text that was sent. If the
  // table gives no type, the type used for the write is taken instead.
  QMX_GetVarValue(id, &stored, text);
  return Ok({{"id", id},
             {"hex", Hex4(id)},
             {"type", qmxcli::ValueTypeName(type)},
             {"value", qmxcli::TypedValue(stored ? stored : type, text)}});
}

ActionResult LineKeeper::Acknowledge(std::optional<std::uint16_t> number) {
  // Without a number the code 0xFFFF is sent, which stands for all pending alarms.
  std::uint16_t code = number ? *number : 0xFFFF;
  if (QMX_AcknowledgePendingAlarm(code) != 1) {
    std::uint16_t status = TakeStatus();
    return Refused(502, (number ? "acknowledge alarm " + std::to_string(*number)
                                : std::string("acknowledge all alarms")) +
                            " failed: " + StatusText(status));
  }
  // Reads both lists at once, so the page does not show the acknowledged alarm until the next
  // periodic look.
  CheckAlarms(true);
  return Ok();
}

ActionResult LineKeeper::DeleteHistory() {
  if (QMX_DeleteAllHistoricalAlarms() != 1) {
    return Refused(502, "delete the alarm history failed: " + StatusText(TakeStatus()));
  }
  CheckAlarms(true);
  return Ok();
}

ActionResult LineKeeper::StartTrend(std::uint16_t counter,
                                    const std::vector<std::uint16_t>& channels) {
  if (channels.empty() || channels.size() > qmxcli::kDataSetChannels) {
    return Refused(400, "a trend takes 1 to 8 variables");
  }
  // A channel the controller refuses or cannot record is an error, not a line of zeros.
  std::vector<std::uint16_t> all = {counter};
  all.insert(all.end(), channels.begin(), channels.end());
  // All the checks, the counter's included, come before anything is stopped. A request refused
  // here leaves a running trend and its records untouched.
  for (std::uint16_t id : all) {
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    if (QMX_ReadValue(id, &type, text) != 1) {
      return Refused(502, Hex4(id) + " cannot be read: " + StatusText(TakeStatus()));
    }
    if (!RecordableType(type)) {
      return Refused(400, Hex4(id) + " is " + qmxcli::ValueTypeName(type) +
                              ": a trend records Int16, UInt16, Int32, UInt32, Float32 and "
                              "Float64 variables");
    }
  }
  // StopTrend brings supervision back, so the test for supervision has to follow it: the worker
  // must be free of both before the data set starts.
  if (trendActive_) StopTrend();
  if (supervising_) {
    qmxcli::StopSupervision();
    supervising_ = false;
  }
  QMX_DeleteTrackFile();
  {
    // The track export names the channels from this description.
    std::ofstream dds(session_.tempDir() + "/current.dds", std::ios::trunc);
    for (std::uint16_t id : channels) dds << Hex4(id) << ";;1;0\n";
  }
  if (!qmxcli::StartDataSet(channels, counter)) {
    // Supervision was stopped for the trend, so a refused data set must bring it back or the table
    // would no longer be polled.
    RestartSupervision();
    return Refused(502, "the library refused the data set");
  }
  {
    // Records and channels change under one lock, so TrendCsv cannot put the new trend's columns
    // above the old one's rows.
    std::lock_guard<std::mutex> lock(trendMutex_);
    trendRecords_.clear();
    trendChannels_ = channels;
  }
  trendActive_ = true;
  trendCounter_ = counter;
  recordBatch_ = Json::array();
  Json trend = TrendJson();
  // The old records leave the state together with the old trend, so a page opened now does not
  // draw them on the new channels.
  hub_.Publish(
      "trend",
      [&] {
        Json data = trend;
        data["now"] = NowMs();
        return qmxcli::SafeDump(data);
      }(),
      [&] {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_["trend"] = trend;
        state_["trendRecords"] = Json::array();
      });
  return Ok({{"trend", trend}});
}

ActionResult LineKeeper::StopTrend() {
  if (!trendActive_) return Ok({{"trend", TrendJson()}});
  // Collects the records that have already arrived before the acquisition is cancelled, while the
  // trend still counts as active; DrainTrend does nothing once it is not.
  DrainTrend();
  // Cancelling the acquisition closes the recording file.
  QMX_AbortFileTransfer();
  // Must come before RestartSupervision, which otherwise skips the trend's variables and returns
  // without starting supervision.
  trendActive_ = false;
  // The worker runs one job at a time, so the cancelled data set has to be finished before
  // supervision can take its place.
  session_.WaitIdle();
  RestartSupervision();
  Json trend = TrendJson();
  Publish("trend", trend, "trend", trend);
  return Ok({{"trend", trend}});
}

ActionResult LineKeeper::AddWatch(const std::vector<std::uint16_t>& ids) {
  for (std::uint16_t id : ids) {
    // Each id is tested against the table as it grows, so one repeated within the same request is
    // also added once.
    if (!IsWatched(id)) watched_.push_back(Watched{id, 0, {}, {}, 0, 0});
  }
  RestartSupervision();
  Json rows = Json::array();
  for (const Watched& w : watched_) rows.push_back(VariableJson(w));
  return Ok({{"variables", rows}});
}

ActionResult LineKeeper::RemoveWatch(const std::vector<std::uint16_t>& ids) {
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                [&](const Watched& w) {
                                  return std::find(ids.begin(), ids.end(), w.id) != ids.end();
                                }),
                 watched_.end());
  // Rebuilds the list without the removed ids, and ends supervision if none are left. A removed
  // variable that is part of the running trend is still recorded, as the trend keeps its own
  // channel list.
  RestartSupervision();
  Json rows = Json::array();
  for (const Watched& w : watched_) rows.push_back(VariableJson(w));
  return Ok({{"variables", rows}});
}

// One line per record under a header with the channels' hex ids. It works during a trend and after
// it, until the next one starts. The text is built under the lock, so a drain waits while a long
// recording is written out.
std::string LineKeeper::TrendCsv() const {
  std::lock_guard<std::mutex> lock(trendMutex_);
  std::ostringstream csv;
  csv << "time,record";
  for (std::uint16_t id : trendChannels_) csv << "," << Hex4(id);
  csv << "\n";
  for (std::size_t i = 0; i < trendRecords_.size(); ++i) {
    csv << trendRecords_[i].time << "," << i;
    for (float value : trendRecords_[i].values) csv << "," << qmxcli::FullPrecision(value);
    csv << "\n";
  }
  return csv.str();
}

// The order lets news out in the same round: direct reads come before CheckValues looks for
// changes, and records are drained before PublishReads sends the read times. Actions go first
// because a caller is waiting for each.
void LineKeeper::Round() {
  RunQueuedActions();
  RefreshOthersDuringTrend();
  DrainTrend();
  CheckValues(false);
  PublishReads();
  // The link thread sets this flag. The exchange reads and clears it in one step, so a loss that
  // ends during this round is kept for the next.
  if (linkCameBack_.exchange(false)) {
    ReadIdentification();
    CheckAlarms(true);
  }
  CheckAlarms(false);
  CheckTrace();
}

// Gives the time to the earliest batch due, at most 200 ms. With frames waiting and 150 ms gone
// since the last trace batch, it returns at most 50.
int LineKeeper::SleepMs() const {
  const auto now = std::chrono::steady_clock::now();
  auto wake = now + kLongestSleep;
  // Values and frames waiting for their next batch are sent when it is due.
  if (valuesPending_) wake = std::min(wake, valuesAt_ + kValuesEvery);
  if (!traceBatch_.empty()) wake = std::min(wake, traceAt_ + kTraceEvery);
  // The reads go out on time, so that a value read on time never looks stale.
  if (!watched_.empty()) wake = std::min(wake, readsAt_ + kReadsEvery);
  if (trendActive_ && !watched_.empty()) wake = std::min(wake, othersAt_ + kOthersEvery);
  if (wake <= now) return 0;
  // Rounded up, because a remaining 0.4 ms cut to 0 would send the loop round again before
  // anything is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
}

// Unlike StopTrend, this does not restart supervision or publish anything, since the loop has
// ended. The last records are drained first so that they still reach the pages.
void LineKeeper::StopJobs() {
  if (trendActive_) DrainTrend();
  // Ends the supervision or the data set; a data set's recording is closed.
  QMX_AbortFileTransfer();
  trendActive_ = false;
  supervising_ = false;
}

// Only raises the flag. The line thread notices it once its current round and wait are over, and
// the link thread after its short sleep.
void LineKeeper::Stop() {
  stop_ = true;
}

void LineKeeper::Run() {
  // The server runs for hours; the trace keeps its own last frames.
  qmxcli::LimitLogHistory(4096);
  std::thread indicators([this] { IndicatorLoop(); });
  // Joins the link thread on every way out, exceptions included; destroying a thread that is still
  // joinable would end the program. The flag is set first, since the join would otherwise wait for
  // a loop that has not been told to stop.
  struct Join {
    LineKeeper* keeper;
    std::thread* thread;
    ~Join() {
      keeper->stop_ = true;
      thread->join();
    }
  } join{this, &indicators};
  ReadIdentification();
  RestartSupervision();
  // Forced, so the page has its alarms from the start, whatever the link state is at that moment.
  CheckAlarms(true);
  CheckValues(true);
  while (!stop_ && !qmxcli::InterruptRequested()) {
    Round();
    news_.Wait(SleepMs());
  }
  {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    stop_ = true;
  }
  // Runs what was queued before the flag was set, so those callers get a real answer. It comes
  // before StopJobs because such an action may still start a trend or supervision.
  RunQueuedActions();
  StopJobs();
  // Thrown only after the jobs are stopped, so an interrupt gets the same orderly end as Stop.
  if (qmxcli::InterruptRequested()) throw qmxcli::Interrupted();
}

}  // namespace qmxserve
