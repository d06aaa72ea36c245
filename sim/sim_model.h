// The controller the simulator plays: its state in plain structs, and one
// handler per request that turns a request frame (checksum already checked)
// into an answer. Handlers are pure functions of the state and the time, so
// tests can call them without a terminal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim_frame.h"

namespace qmxsim {

// Modbus exception codes the controller answers with.
enum Exception : std::uint8_t {
  kIllegalFunction = 1,  // unknown function code or sub-function
  kIllegalAddress = 2,   // unknown variable, function, alarm or file id; unreadable variable
  kIllegalValue = 3,     // wrong length, type, offset, block number or checksum
  kDeviceFailure = 4,    // write to a read-only variable; file unit busy (configurable)
  kBusy = 6,             // file reception not ready yet (configurable)
};

// How a variable changes by itself.
struct LiveBehaviour {
  enum class Kind { None, Counter, Sine, RandomWalk };
  Kind kind = Kind::None;
  std::int64_t periodMs = 1000;  // counter/random walk: one step per period; sine: its period
  double step = 1;               // counter increment; random walk: largest step either way
  double amplitude = 1;          // sine
  double offset = 0;             // sine centre
  double min = -1e300;           // random walk bounds
  double max = 1e300;
  std::uint32_t seed = 1;  // random walk
  // Running state.
  std::int64_t lastStepMs = 0;
  std::int64_t startMs = 0;
  std::mt19937 rng{1};
};

struct Variable {
  std::uint16_t id = 0;
  std::uint8_t type = 0;  // 1..13
  std::vector<std::uint8_t> value;
  bool readable = true;
  bool writable = true;
  LiveBehaviour live;
};

// A device function: executed with 0x4401, its function variable (type
// Function) reads the stage while it runs and 0 once it is done.
struct DeviceFunction {
  std::uint16_t id = 0;
  std::int64_t durationMs = 500;
  std::map<std::uint8_t, std::int64_t> stageMs;  // duration by stage, overriding durationMs
  // Running state.
  bool running = false;
  std::int64_t endMs = 0;
  std::vector<std::uint8_t> stagesStarted;  // every stage executed, in order
};

struct IdentObject {
  std::uint8_t id = 0;
  std::string value;
};

struct Alarm {
  std::uint16_t number = 0;
  std::uint8_t alarmClass = 0;  // 0 I, 1 W, 2 A
  std::uint8_t state = 1;       // 0 not pending, 1 occurred, 2 ack'ed, 3 cleared
  std::uint32_t time1 = 0;      // occurred
  std::uint32_t time2 = 0;      // acknowledged
  std::uint32_t time3 = 0;      // cleared
};

// A file the controller (or the unit behind its tunnel) has received.
struct ReceivedFile {
  std::uint16_t fileId = 0;
  bool tunnelled = false;
  std::string name;                 // the tunnel open frame's name; empty for direct files
  std::uint32_t announcedSize = 0;  // from the tunnel open frame; 0 for direct files
  std::vector<std::uint8_t> data;
  bool complete = false;  // closed after its last block with nothing missing
};

struct DirectReception {
  bool open = false;
  bool ready = false;
  std::uint16_t fileId = 0;
  int busyLeft = 0;
  bool lastBlockSeen = false;
  std::uint32_t lastOffset = 0;
  std::uint32_t lastLength = 0;
  bool anyBlock = false;
  std::vector<std::uint8_t> data;
};

struct TunnelReception {
  bool open = false;
  std::uint8_t fileId = 0;
  std::uint32_t totalSize = 0;
  std::string name;
  std::uint8_t expectedBlock = 1;
  int lastBlock = -1;  // number of the last block taken, for repeats
  bool lastBlockSeen = false;
  std::vector<std::uint8_t> data;
};

struct ControllerState {
  std::uint8_t address = 247;
  std::uint32_t baud = 115200;
  std::int64_t bootMs = 2000;     // silence after a reboot request
  std::int64_t bootUntilMs = -1;  // silent while now < this
  std::uint32_t reboots = 0;

  std::vector<IdentObject> identification;
  int identPerAnswer = 0;  // objects per answer at most; 0 = as many as fit

  std::map<std::uint16_t, Variable> variables;
  std::map<std::uint16_t, DeviceFunction> functions;

  // Clock: local seconds since 1970, counting on from clockBase at clockSetMs.
  std::uint32_t clockBase = 0;
  std::int64_t clockSetMs = 0;

  std::vector<Alarm> pending;
  std::vector<Alarm> historical;
  int alarmPageSize = 8;  // 1..8

  // File reception.
  int busyPolls = 0;              // readiness polls answered busy before ready
  std::uint8_t busyCode = kBusy;  // 6 or 4
  std::string saveDir;            // when set, received files are written there
  DirectReception direct;
  TunnelReception tunnel;
  std::int64_t unitBootMs = 0;  // the tunnel unit's restart after the boot-mode write
  std::int64_t unitBootUntilMs = -1;
  bool unitInBootMode = false;
  std::vector<ReceivedFile> files;
};

// What a handler decided.
struct Reply {
  bool silent = false;  // no answer at all
  Bytes frame;          // the answer without its checksum
  std::string note;     // for the frame log
};

// Answers one request frame (address and checksum already checked). Brings
// live values and functions up to nowMs first.
Reply HandleRequest(ControllerState& state, const Bytes& request, std::int64_t nowMs);

// The request code of a frame: function code << 8 | sub-function.
std::uint16_t RequestCode(const Bytes& frame);
// The ids a request addresses (variable, function, alarm, object or file
// ids), for fault targeting.
std::vector<std::uint16_t> RequestIds(const Bytes& frame);

// Building blocks, exposed for the tests and the in-process API.
void AdvanceLive(Variable& var, std::int64_t nowMs);
void AdvanceFunctions(ControllerState& state, std::int64_t nowMs);
std::uint32_t ClockNow(const ControllerState& state, std::int64_t nowMs);
void SetClock(ControllerState& state, std::uint32_t seconds, std::int64_t nowMs);
// Starts the live behaviour of a variable at nowMs.
void StartLive(Variable& var, std::int64_t nowMs);
// The 28-byte alarm record of an answer page.
Bytes EncodeAlarm(const Alarm& alarm);
// Writes a received file to saveDir (when set) as file-<id>.bin or its name.
void SaveReceivedFile(const ControllerState& state, const ReceivedFile& file);

Bytes ExceptionFrame(const Bytes& request, std::uint8_t code);

}  // namespace qmxsim
