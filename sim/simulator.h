// qmxsim::Simulator: a field controller on a pseudo-terminal, for tests, the
// CLI's demo and host development without hardware.
//
// What it is
//   The simulator owns the master side of a pseudo-terminal and publishes the
//   slave side as <comDir>/COM<port>, so the library (with QMX_COM_DIR set to
//   comDir) opens it like any COM port. One thread of its own reads the line,
//   cuts the bytes into Modbus RTU frames (its address, a valid CRC; anything
//   else is ignored), answers each request from the controller model, passes
//   the answer through the fault layer and writes it back. It stays silent
//   while the baud rate the host set on its side differs from its own.
//
// Typical use in a device test
//
//   qmxtest::ComDir com;                       // sets QMX_COM_DIR
//   qmxsim::Simulator sim;
//   ASSERT_TRUE(sim.Start(com.path(), 3));     // built-in scenario on COM3
//   sim.SetNumber(0x1104, 300);                // state before the test
//   ... QMX_Open("COM3:115200,E,8,1", ...) and the calls under test ...
//   auto frames = sim.Requests(0x4101);        // what went over the wire
//   EXPECT_EQ(sim.ReceivedFiles().at(0).data, expectedBytes);
//
// Every method may be called from any thread while the simulator runs; state
// changes take effect for the next request it handles. Times in the frame log
// are microseconds since Start().
//
// The controller (the built-in scenario is sim/scenarios/default.json)
//   0x2B/0x0E  identification, read codes 1..4; stream access splits long
//              lists over answers with "more follows" and the next object id
//              (perAnswer in the scenario limits the objects per answer).
//   0x4101     one value record; unknown or unreadable id: exception 2.
//   0x4104     records of the ids asked for, in order; unknown or unreadable
//              ids get type 0 and no value; an answer over 256 bytes:
//              exception 3.
//   0x4201     write; unknown id: exception 2; wrong type or value length:
//              exception 3; read-only: exception 4. Writing a live variable
//              restarts its behaviour from the written value.
//   0x4401     execute function (stage in byte 6): the function variable
//              reads the stage until the function's time has passed, then 0;
//              stage 0 stops it at once; unknown function: exception 2.
//   0x4804     file control: operation 0 opens a reception (or, after the
//              last block, closes it and keeps the file); 2 is the readiness
//              poll, answered busy (exception busyCode, 6 or 4) busyPolls
//              times first; 1 drops the reception.
//   0x4802     file block: its offset must continue the file (exception 3
//              otherwise); a repeat of the last block is taken once.
//   0x6E       tunnel to unit 1: open/block/close with the inner checksum,
//              block numbers 1, 2, .. (7 bits) and the last-block mark; the
//              fixed register write (0x0800 = 1) puts the unit in boot mode,
//              and it answers busy (exception 6) for tunnel.bootMs after it.
//              A close with blocks missing keeps the file as incomplete and
//              answers exception 3.
//   0x6406     reboot: answered, then silent for bootMs.
//   0x6407/09  acknowledge one alarm (unknown number: exception 2) / all.
//   0x640A     delete all historical alarms.
//   0x640B/0C  clock, a counter of local seconds.
//   0x6503/04  pending / historical alarm pages of at most pageSize (8)
//              entries with more, nextIndex and count.
//   Anything else: exception 1. Requests of the wrong length: exception 3.
//
// Scenario JSON (every key optional; see scenarios/default.json)
//   address, baud, checkHostBaud (true), bootMs, gapMs (0: 3.5 characters)
//   identification: {perAnswer, objects: [{id, value}]}
//   clock: "host" | seconds | "YYYY-MM-DD hh:mm:ss"
//   variables: [{id, name (for people; the tools show it), type (name or 1..13), value, readable,
//   writable,
//                live: {kind: counter|sine|randomWalk, periodMs, step,
//                       amplitude, offset, min, max, seed}}]
//   functions: [{id, durationMs, stageMs: {"<stage>": ms}}]
//   alarms: {pageSize, pending: [..], historical: [{number, class, state,
//            occurred, acknowledged, cleared}]}  (seconds or date text)
//   files: {busyPolls, busyCode, saveDir}    tunnel: {bootMs}
//   faults: {seed, pace, rules: [{action, requestCode, functionCode, id,
//            everyNth, probability, count, delayMs, pieces, pauseMs,
//            exception, lineDownMs}]}
//   line: {echo, strict, usbLatencyMs, usbChunk (64), dropouts: [{atMs |
//          afterRequests, downMs (1000), port}]}
//
// Framing and timing: a request ends where its layout says, or after 3.5
// character times (11 bits) of silence; with pacing, the answer starts no
// earlier than 3.5 characters after the request's last byte.
//
// The adapter (the line section, see sim_line.h)
//   strict        as a real RTU slave: a request that starts under 3.5
//                 characters after the previous frame on the line ended, or
//                 with a gap over 1.5 characters inside it, is discarded
//                 (logged as Ignored, "strict: gap 0.40 ms < t3.5 1.75 ms").
//   echo          every byte the host writes comes back to it, as from a
//                 two-wire RS-485 converter, before any answer and whether
//                 or not the controller answers (noise, other addresses,
//                 silence); with pacing it comes at wire speed alongside the
//                 request. The controller never sees the echo.
//   usbLatencyMs  bytes to the host collect in chunks of usbChunk bytes; a
//                 full chunk goes at once, a partial one usbLatencyMs after
//                 its first byte (the worst case of a USB adapter's latency
//                 timer). Echo and answer share chunks. With pacing, bytes
//                 enter the adapter at wire speed. 0: no adapter.
//   dropouts      the terminal closes and the COM link goes (what the host
//                 had not read is lost), and downMs later a fresh terminal
//                 is published as COM<port> (or the old name), once each:
//                 atMs after Start(), or when the host sends again after
//                 afterRequests requests were handled (those bytes are lost).
//   Ids and codes may be numbers or texts such as "0x4101".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pty_endpoint.h"
#include "sim_faults.h"
#include "sim_frame.h"
#include "sim_line.h"
#include "sim_model.h"
#include "sim_scenario.h"

namespace qmxsim {

// One entry of the frame log.
struct FrameRecord {
  enum class Kind {
    Rx,       // a request addressed to us with a valid checksum
    Tx,       // what we wrote (after the fault layer)
    Ignored,  // a request we did not answer (note says why)
    Noise,    // bytes that made no frame for us (bad checksum, other address)
  };
  Kind kind = Kind::Rx;
  std::int64_t timeUs = 0;  // since Start()
  Bytes bytes;
  std::string note;  // handler or fault notes, e.g. "noAnswer" or "block repeated"
};

// What went over the wire, for benchmarks: bytes counted in both directions
// and their time on a real line at the simulator's baud rate (11 bits a
// byte: start, 8 data, parity, stop; gaps between frames not counted).
struct WireStats {
  std::uint64_t framesIn = 0;
  std::uint64_t framesOut = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  double wireMs = 0;
};

class Simulator {
 public:
  Simulator();
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // ---- life ----------------------------------------------------------------
  // Publishes <comDir>/COM<port> and starts answering. False (with Error())
  // when the terminal cannot be made or the simulator already runs.
  bool Start(const std::string& comDir, unsigned port,
             const Scenario& scenario = DefaultScenario());
  // The same in a fresh temporary folder, removed again by Stop().
  bool StartInTempDir(unsigned port = 1, const Scenario& scenario = DefaultScenario());
  // Stops the thread and removes the COM link. Safe to call twice.
  void Stop();
  bool Running() const { return running_.load(); }
  const std::string& Error() const { return error_; }
  const std::string& ComDir() const { return comDir_; }
  // The COM number the line is published under (a dropout may change it).
  unsigned Port() const;
  // The COM link and the terminal it points at ("" while the line is down).
  std::string LinkPath() const;
  std::string SlavePath() const;

  // ---- line ------------------------------------------------------------------
  void SetAddress(std::uint8_t address);
  std::uint8_t Address() const;
  void SetBaud(std::uint32_t baud);
  std::uint32_t Baud() const;
  // The baud rate the host last set on the line (0 unknown).
  std::uint32_t HostBaud() const;
  // False: answer whatever the host's baud rate.
  void SetCheckHostBaud(bool check);
  // True: answers start after the request's wire time and go out at wire
  // speed, so exchanges take at least as long as on a real line.
  void SetPacing(bool pace);
  // Takes the terminal away (the COM link disappears, the host's handle
  // fails) or brings a fresh one back under the same name. Waits until done.
  void SetLineUp(bool up);
  bool LineUp() const;
  // Silent (answers nothing) while set, as if the controller were switched off.
  void SetSilent(bool silent);

  // ---- adapter ---------------------------------------------------------------
  // Echo, USB latency and chunking, and the dropouts still to come (times
  // counted from Start()); replaces the scenario's line section.
  void SetLine(const LineModel& line);
  LineModel Line() const;
  // The adapter vanishes now (terminal closed, COM link removed) and comes
  // back downMs later as a fresh terminal under COM<port> (0: the same name).
  // Returns once it is gone.
  void DropOut(std::int64_t downMs, unsigned port = 0);
  // Dropouts so far, from the scenario and from DropOut().
  std::uint32_t Dropouts() const;

  // ---- state ---------------------------------------------------------------
  // Runs fn on the controller state under the simulator's lock, with the
  // simulator's current time in ms; for anything the helpers below miss.
  void Modify(const std::function<void(ControllerState&, std::int64_t nowMs)>& fn);
  // A copy of the state (live values brought up to now).
  ControllerState Snapshot() const;

  // Adds or replaces a variable (its live behaviour starts now).
  void SetVariable(const Variable& variable);
  bool RemoveVariable(std::uint16_t id);
  std::optional<Variable> FindVariable(std::uint16_t id) const;
  // A numeric variable's value; false when the id is unknown or not numeric.
  bool SetNumber(std::uint16_t id, double value);
  std::optional<double> Number(std::uint16_t id) const;
  // The value as text ("true", "-7", "1.25", "QMX-200", "00FF10").
  bool SetText(std::uint16_t id, const std::string& text);
  std::optional<std::string> Text(std::uint16_t id) const;
  void SetAccess(std::uint16_t id, bool readable, bool writable);

  void SetFunction(const DeviceFunction& function);
  // Whether the function still runs, and the stages it was executed with.
  bool FunctionRunning(std::uint16_t id) const;
  std::vector<std::uint8_t> FunctionStages(std::uint16_t id) const;

  void SetIdentification(const std::vector<IdentObject>& objects, int perAnswer = 0);

  // Device clock (local seconds since 1970), counting on from the value set.
  void SetClock(std::uint32_t seconds);
  std::uint32_t Clock() const;
  // Silence after a reboot request, and the number of reboots so far.
  void SetBootMs(std::int64_t ms);
  std::uint32_t Reboots() const;
  bool Booting() const;

  // Alarms: a new pending alarm (state Occurred, time1 = clock), clearing one
  // (it leaves the pending list and enters the historical one, state
  // Cleared, time3 = clock), or whole lists.
  void RaiseAlarm(std::uint16_t number, std::uint8_t alarmClass);
  bool ClearAlarm(std::uint16_t number);
  void SetAlarms(const std::vector<Alarm>& pending, const std::vector<Alarm>& historical);
  std::vector<Alarm> PendingAlarms() const;
  std::vector<Alarm> HistoricalAlarms() const;
  void SetAlarmPageSize(int entries);

  // File reception: readiness polls answered busy (with code 6 or 4) before
  // ready, and a folder to write received files to ("" = memory only).
  void SetFileBusy(int polls, std::uint8_t code = 6);
  void SetFileSaveDir(const std::string& dir);
  void SetTunnelBootMs(std::int64_t ms);
  bool TunnelUnitInBootMode() const;
  // Files received so far, direct and tunnelled, complete or not, in order.
  std::vector<ReceivedFile> ReceivedFiles() const;
  void ClearReceivedFiles();

  // ---- faults --------------------------------------------------------------
  void AddFault(const FaultRule& rule);
  void ClearFaults();
  void SeedFaults(std::uint32_t seed);

  // ---- observation ---------------------------------------------------------
  std::vector<FrameRecord> FrameLog() const;
  void ClearFrameLog();  // also restarts the wire statistics
  // The log keeps at most this many records (default 100000); beyond it the
  // oldest quarter is dropped, so a simulator left running stays small.
  void SetFrameLogLimit(std::size_t records);
  // Requests received (Rx), optionally only those of one request code.
  std::vector<Bytes> Requests(int requestCode = -1) const;
  std::size_t RequestCount(int requestCode = -1) const;
  // Waits until at least count requests (of that code) were received.
  bool WaitForRequests(std::size_t count, int requestCode = -1, int timeoutMs = 5000) const;
  WireStats Wire() const;
  // Requests the strict line dropped (see LineModel::strict).
  std::uint64_t StrictDrops() const;
  // Microseconds since Start().
  std::int64_t NowUs() const;

 private:
  void Run();
  void Process(const Bytes& request, std::int64_t readUs);
  void Send(Bytes frame, const FaultDecision& faults, std::int64_t requestWireUs,
            std::int64_t readUs);
  // The adapter layer, on the simulator's thread: bytes reaching the
  // adapter now; chunks that fell due; waiting while releasing what falls
  // due (false when stopping); bytes passed on at wire speed.
  void ToHost(PtyEndpoint* ep, std::span<const std::uint8_t> bytes);
  void ReleaseDue(PtyEndpoint* ep);
  bool WaitOnLine(PtyEndpoint* ep, std::int64_t untilUs);
  bool WireOut(PtyEndpoint* ep, std::span<const std::uint8_t> bytes, std::uint32_t baud);
  void CheckDropouts(bool hostSent);
  void StartDropout(std::int64_t downMs, unsigned port);
  void Log(FrameRecord::Kind kind, const Bytes& bytes, std::string note);
  bool Sleep(std::int64_t ms);  // false when stopping
  void SleepUntilUs(std::int64_t us);
  std::int64_t WireUs(std::size_t bytes) const;
  std::int64_t NowMsLocked() const { return NowUs() / 1000; }
  void BringLineUp();

  mutable std::mutex mutex_;  // guards everything below it and the endpoint pointer
  mutable std::condition_variable changed_;
  mutable ControllerState state_;  // mutable: reading brings live values up to date
  FaultPlan faults_;
  std::vector<FrameRecord> log_;
  std::size_t logLimit_ = 100000;
  WireStats wire_;
  bool checkHostBaud_ = true;
  bool pace_ = false;
  bool silent_ = false;
  int gapMs_ = 0;  // 0: 3.5 characters at the baud rate
  std::uint64_t strictDrops_ = 0;
  bool wantLineUp_ = true;
  std::int64_t lineDownUntilUs_ = -1;  // a LineDown fault or a dropout brings it back then
  LineModel line_;
  std::uint64_t requestsHandled_ = 0;  // for dropouts after a number of requests
  unsigned comeBackPort_ = 0;          // the name a dropout comes back under (0: same)
  std::uint32_t dropouts_ = 0;
  std::uint64_t linesLost_ = 0;  // times the terminal went away
  std::unique_ptr<PtyEndpoint> endpoint_;
  UsbReceiver usb_;  // the simulator's thread only
  // When the last frame on the line ended (a request's last byte, or ours),
  // as the simulator's thread models the wire; -1: none yet.
  std::int64_t lineFreeUs_ = -1;
  std::int64_t lastWriteUs_ = 0;  // when the last write to the host began

  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::chrono::steady_clock::time_point start_;
  std::string comDir_;
  unsigned port_ = 0;
  bool ownsComDir_ = false;
  std::string error_;
};

}  // namespace qmxsim
