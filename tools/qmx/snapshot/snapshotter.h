// The reads of a snapshot: identification, clock, alarms and every
// variable, each through the library's exports with the exact bytes taken
// from its frame trace.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/device_reads.h"
#include "app/session.h"
#include "snapshot/trace_capture.h"

namespace qmxcli {

class EtaProgress;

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

}  // namespace qmxcli
