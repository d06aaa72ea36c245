// The thread of qmx serve that drives the library: it keeps the supervision
// running for the table, runs the data set for the trend, reads the alarm
// lists and the frame trace, and publishes what changed to the page's event
// hub; a second thread of its own reads the link indicators and statistics
// (calls that make no exchange, so a lost link shows while the first waits
// for an answer). Actions from the HTTP threads are handed to the first and
// run between its rounds, so that the library is driven from one place and
// no browser ever holds up the line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common.h"
#include "live/news.h"
#include "qmxlib.h"
#include "serve/event_hub.h"
#include "wire/frame_decode.h"

namespace qmxcli {
class Session;
}

namespace qmxserve {

using Json = qmxcli::Json;

struct ServeConfig {
  std::vector<std::uint16_t> watch;            // the table's variables at the start
  std::map<std::uint16_t, std::string> names;  // from the scenario or a label file
  std::string portText;
  unsigned baud = 0;
  bool simulated = false;
  std::size_t traceFrames = 400;  // frames the trace keeps
  std::size_t trendKeep = 2000;   // records a new tab gets
};

// An action's outcome: a JSON body and the HTTP status to answer with.
struct ActionResult {
  int status = 200;
  Json body;
};

class LineKeeper {
 public:
  LineKeeper(qmxcli::Session& session, EventHub& hub, ServeConfig config);

  // Runs the rounds on the calling thread until Ctrl-C or Stop(); then stops
  // the jobs and closes the recording. Throws qmxcli::Interrupted on Ctrl-C.
  void Run();
  void Stop();

  // From any thread: runs the action on the line thread between two rounds
  // and waits at most timeoutMs for it.
  ActionResult Call(std::function<ActionResult()> action, int timeoutMs = 15000);

  // The actions (run on the line thread through Call).
  ActionResult Write(std::uint16_t id, const std::string& type, const std::string& value);
  // The library's strict check of a value before the page asks to confirm
  // it: the canonical text, the variable's name, type and current value, or
  // the reason it is refused (nothing is written).
  ActionResult CheckWrite(std::uint16_t id, const std::string& type, const std::string& value);
  ActionResult Acknowledge(std::optional<std::uint16_t> number);  // nullopt: all
  ActionResult DeleteHistory();
  ActionResult StartTrend(std::uint16_t counter, const std::vector<std::uint16_t>& channels);
  ActionResult StopTrend();
  ActionResult AddWatch(const std::vector<std::uint16_t>& ids);
  ActionResult RemoveWatch(const std::vector<std::uint16_t>& ids);

  // Any thread.
  std::string StateJson() const;
  // The records of the current or last trend, as `qmx record --csv` writes them.
  std::string TrendCsv() const;
  // Changes the state new tabs start from and tells the open ones.
  void PublishSim(const Json& sim);

 private:
  struct Watched {
    std::uint16_t id = 0;
    int type = 0;
    std::string value;
    std::string error;  // why it cannot be read ("" when it can)
    std::int64_t changedAtMs = 0;
    std::int64_t readAtMs = 0;  // when the controller last answered for it (0: never)
  };
  struct TrendRecord {
    std::int64_t atMs = 0;
    std::string time;  // ISO 8601 with the local offset
    std::vector<float> values;
  };

  void Round();
  void ReadIdentification();
  void RestartSupervision();
  void CheckValues(bool force);
  void RefreshOthersDuringTrend();
  void DrainTrend();
  void CheckLink();
  void PublishReads();
  // The type a write of id uses: the one named, else the one read; 0 with
  // the refusal when there is none.
  int WriteType(std::uint16_t id, const std::string& typeText, ActionResult* refused);
  void IndicatorLoop();
  void CheckAlarms(bool force);
  void CheckTrace();
  void RunQueuedActions();
  void StopJobs();
  // How long the line thread may sleep before a batch is due.
  int SleepMs() const;

  Json VariableJson(const Watched& w) const;
  Json TrendJson() const;
  bool IsWatched(std::uint16_t id) const;
  bool InTrend(std::uint16_t id) const;
  // Publishes an event and sets key of the state to value.
  void Publish(const std::string& event, const Json& payload, const std::string& key,
               const Json& value);

  qmxcli::Session& session_;
  EventHub& hub_;
  ServeConfig config_;

  // The state new tabs start from (guarded by stateMutex_; written by the
  // line thread and, for the simulator, an HTTP thread).
  mutable std::mutex stateMutex_;
  Json state_ = Json::object();

  // Line thread only.
  std::vector<Watched> watched_;
  bool supervising_ = false;
  // The indicator thread's (link state shared as a word).
  std::string linkLast_;
  std::atomic<int> linkStateLast_{99};
  std::atomic<bool> linkCameBack_{false};
  // When the indicators last showed the controller answering: the link up
  // (or not supervised) and no new time-out since the look before.
  std::atomic<std::int64_t> answeredAtMs_{0};
  long long timeoutsLast_ = -1;
  std::chrono::steady_clock::time_point readsAt_{};
  std::string readsLast_;
  std::chrono::steady_clock::time_point alarmsAt_{}, othersAt_{}, traceAt_{}, valuesAt_{};
  std::string alarmsLast_;
  qmxcli::TapDecoder tapDecoder_;
  Json traceBatch_ = Json::array();
  std::deque<Json> traceFrames_;
  Json recordBatch_ = Json::array();
  bool valuesPending_ = false;

  // Trend (records guarded by trendMutex_ for the CSV download).
  mutable std::mutex trendMutex_;
  bool trendActive_ = false;
  std::uint16_t trendCounter_ = 0;
  std::vector<std::uint16_t> trendChannels_;
  std::vector<TrendRecord> trendRecords_;

  // Actions waiting for the line thread.
  std::mutex actionsMutex_;
  std::deque<std::packaged_task<ActionResult()>> actions_;
  std::atomic<bool> stop_{false};
  // Wakes the line thread for the library's news and for queued actions.
  qmxcli::NewsWaiter news_{QMX_CHANGE_VALUE | QMX_CHANGE_LINK | QMX_CHANGE_JOB | QMX_CHANGE_FRAME |
                           QMX_CHANGE_DATA_SET};
};

// Wall-clock milliseconds since 1970.
std::int64_t NowMs();
// "2026-12-24T09:15:02.120+01:00"
std::string IsoTime(std::int64_t ms);

}  // namespace qmxserve
