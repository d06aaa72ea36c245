/*
 * Answers one request frame at a time from the controller state. HandleRequest first brings live
 * values and functions up to the given time, then picks a handler by function code and
 * sub-function; the handler checks length and ids, changes the state if asked to, and ends in an
 * answer or an exception. Request lengths here include the two checksum bytes, while answers are
 * built without them. Time comes in only as an argument, so nothing waits: deadlines are stored
 * and compared on a later call.
 */
#include "sim_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim_files.h"
#include "sim_reply.h"
#include "sim_values.h"

namespace qmxsim {

using namespace detail;

namespace {

constexpr std::size_t kMaxAnswer = 256;  // whole frame, checksum included

// Returns null for an unknown id, where indexing the map would create the variable.
Variable* FindVariable(ControllerState& s, std::uint16_t id) {
  auto it = s.variables.find(id);
  return it == s.variables.end() ? nullptr : &it->second;
}

std::string Hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

// ---- identification -------------------------------------------------------

Reply ReadIdentification(ControllerState& s, const Bytes& req) {
  if (req.size() != 7) return Refuse(req, kIllegalValue, "identification: length");
  const std::uint8_t readCode = req[3];
  const std::uint8_t objectId = req[4];
  if (readCode < 1 || readCode > 4) return Refuse(req, kIllegalValue, "identification: read code");
  // Works on a sorted copy, so objects go out in ascending id order whatever their order in the
  // state, which stays unchanged.
  std::vector<IdentObject> objects = s.identification;
  std::stable_sort(objects.begin(), objects.end(),
                   [](const IdentObject& a, const IdentObject& b) { return a.id < b.id; });
  // Codes 1 and 2 stop at their category's last id; 3 and 4 reach the whole range, so single
  // access (4) can find any object.
  const unsigned last = readCode == 1 ? 0x02 : readCode == 2 ? 0x7F : 0xFF;
  std::erase_if(objects, [&](const IdentObject& o) { return o.id > last; });

  // The last three bytes are filled in later: the more-follows flag, the id to continue with, and
  // the object count that append raises.
  Bytes out{req[0], 0x2B, 0x0E, readCode, 0x83, 0x00, 0x00, 0x00};
  auto append = [&out](const IdentObject& o) {
    // A value is cut to 244 bytes: 256 less 2 for the checksum, 8 for the header above and 2 for
    // the object's id and length.
    std::size_t len = std::min<std::size_t>(o.value.size(), kMaxAnswer - 2 - 8 - 2);
    out.push_back(o.id);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), o.value.begin(), o.value.begin() + len);
    ++out[7];
  };
  if (readCode == 4) {
    auto it = std::find_if(objects.begin(), objects.end(),
                           [&](const IdentObject& o) { return o.id == objectId; });
    if (it == objects.end()) return Refuse(req, kIllegalAddress, "identification: no object");
    append(*it);
    return Answer(out);
  }
  // Stream access: from the object asked for, or from the first one when the
  // id is unknown, as many objects as fit.
  std::size_t index = 0;
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (objects[i].id == objectId) index = i;
  while (index < objects.size()) {
    const IdentObject& o = objects[index];
    std::size_t need = 2 + std::min<std::size_t>(o.value.size(), kMaxAnswer - 12);
    bool full =
        out.size() + need > kMaxAnswer - 2 || (s.identPerAnswer > 0 && out[7] >= s.identPerAnswer);
    // The first object is taken even if full is set, so each answer moves the host forward. It
    // does fit: 8 header bytes plus at most 246 make 254, and the checksum brings that to 256.
    if (full && out[7] > 0) break;
    append(o);
    ++index;
  }
  // Objects are left over, so the host is told which id to ask for in its next request.
  if (index < objects.size()) {
    out[5] = 0xFF;
    out[6] = objects[index].id;
  }
  return Answer(out);
}

// ---- variables ------------------------------------------------------------

void AppendRecord(Bytes& out, const Variable& v) {
  out.push_back(v.type);
  out.push_back(static_cast<std::uint8_t>(v.value.size()));
  out.insert(out.end(), v.value.begin(), v.value.end());
}

Reply ReadVariable(ControllerState& s, const Bytes& req) {
  if (req.size() != 8) return Refuse(req, kIllegalValue, "read: length");
  const std::uint16_t id = Be16(req, 4);
  Variable* v = FindVariable(s, id);
  if (!v) return Refuse(req, kIllegalAddress, "read: unknown id " + Hex(id));
  if (!v->readable) return Refuse(req, kIllegalAddress, "read: not readable " + Hex(id));
  Bytes out = Header(req);
  PutBe16(out, id);
  AppendRecord(out, *v);
  return Answer(out);
}

Reply ReadVariableList(ControllerState& s, const Bytes& req) {
  if (req.size() < 6 || req.size() % 2 != 0) return Refuse(req, kIllegalValue, "list: length");
  Bytes out = Header(req);
  // Stops ahead of the checksum: a 10-byte request gives the ids at 4 and 6. A 6-byte one is an
  // empty list and gets the bare header back.
  for (std::size_t at = 4; at + 2 < req.size(); at += 2) {
    const std::uint16_t id = Be16(req, at);
    PutBe16(out, id);
    Variable* v = FindVariable(s, id);
    // One bad id does not refuse the list; an entry with type 0 and length 0 holds its place, so
    // the answer keeps the order of the request.
    if (!v || !v->readable) {
      out.push_back(0);  // type 0: cannot be read
      out.push_back(0);
    } else {
      AppendRecord(out, *v);
    }
  }
  // Record sizes vary, so the total is known only now. An answer that is too long is refused
  // whole, never cut.
  if (out.size() + 2 > kMaxAnswer) return Refuse(req, kIllegalValue, "list: answer too long");
  return Answer(out);
}

// Shared by WriteVariable and ExecuteFunction, so writing the function variable starts a stage
// just as executing it does. The stage is recorded even when it is the stop stage 0, and the
// function's variable is created if the state has none.
void StartFunction(ControllerState& s, DeviceFunction& f, std::uint8_t stage, std::int64_t now) {
  f.stagesStarted.push_back(stage);
  Variable& var = s.variables[f.id];
  var.id = f.id;
  var.type = kFunction;
  if (stage == 0) {
    f.running = false;  // stage 0 stops the function
    var.value = {0};
    return;
  }
  auto it = f.stageMs.find(stage);
  f.running = true;
  // With durationMs 500 and stageMs {2: 1500}, stage 2 started at 1000 ends at 2500, while stage 1
  // would end at 1500.
  f.endMs = now + (it != f.stageMs.end() ? it->second : f.durationMs);
  // Must be set before AdvanceFunctions, which puts it back to 0 when the stage is already over.
  var.value = {stage};
  AdvanceFunctions(s, now);  // a zero duration finishes at once
}

Reply WriteVariable(ControllerState& s, const Bytes& req, std::int64_t now) {
  // Eight bytes precede the value and two follow it, so a 4-byte value makes 14. The minimum is
  // tested first because req[7] must exist to be read.
  if (req.size() < 10 || req.size() != req[7] + 10u)
    return Refuse(req, kIllegalValue, "write: length");
  const std::uint16_t id = Be16(req, 4);
  const std::uint8_t type = req[6];
  const std::uint8_t len = req[7];
  Variable* v = FindVariable(s, id);
  if (!v) return Refuse(req, kIllegalAddress, "write: unknown id " + Hex(id));
  if (type != v->type) return Refuse(req, kIllegalValue, "write: type mismatch " + Hex(id));
  const int width = FixedWidth(type);
  if (width > 0 && len != width)
    return Refuse(req, kIllegalValue, "write: value length " + Hex(id));
  // Tested after type and length, so a malformed write to a read-only variable is refused as an
  // illegal value, not as a device failure.
  if (!v->writable) return Refuse(req, kDeviceFailure, "write: read-only " + Hex(id));
  Bytes value(req.begin() + 8, req.begin() + 8 + len);
  if (type == kFunction) {
    auto f = s.functions.find(id);
    if (f != s.functions.end()) {
      StartFunction(s, f->second, value[0], now);
    } else {
      // No device function stands behind this variable, so it simply keeps the written stage and
      // nothing resets it to 0 later.
      v->value = value;
    }
  } else {
    v->value = value;
    StartLive(*v, now);  // live behaviour goes on from the written value
  }
  Bytes out = Header(req);
  PutBe16(out, id);
  return Answer(out);
}

Reply ExecuteFunction(ControllerState& s, const Bytes& req, std::int64_t now) {
  if (req.size() != 9) return Refuse(req, kIllegalValue, "function: length");
  const std::uint16_t id = Be16(req, 4);
  // Looks only among the functions: unlike a write, executing needs no existing variable and
  // ignores its writable flag.
  auto f = s.functions.find(id);
  if (f == s.functions.end())
    return Refuse(req, kIllegalAddress, "function: unknown id " + Hex(id));
  StartFunction(s, f->second, req[6], now);
  Bytes out = Header(req);
  PutBe16(out, id);
  out.push_back(req[6]);
  return Answer(out, "function " + Hex(id) + " stage " + std::to_string(req[6]));
}

// ---- clock, reboot, alarms -------------------------------------------------

Reply ReadAlarmPage(ControllerState& s, const Bytes& req, const std::vector<Alarm>& list) {
  if (req.size() != 8) return Refuse(req, kIllegalValue, "alarms: length");
  const std::size_t start = Be16(req, 4);
  // A start equal to the list size is allowed and gives an empty page, so reading an empty list
  // from 0 succeeds.
  if (start > list.size()) return Refuse(req, kIllegalAddress, "alarms: index");
  // Eight records of 28 bytes take 224, which leaves room for the header and checksum within 256
  // bytes.
  const std::size_t page = static_cast<std::size_t>(std::clamp(s.alarmPageSize, 1, 8));
  const std::size_t end = std::min(list.size(), start + page);
  Bytes out = Header(req);
  const bool more = end < list.size();
  out.push_back(more ? 0xFF : 0x00);
  // The index to continue from, or 0xFFFF at the end. With 20 alarms and pages of 8, start 8 gives
  // flag 0xFF, next 16 and count 8; start 16 gives 0x00, 0xFFFF and 4.
  PutBe16(out, more ? static_cast<std::uint32_t>(end) : 0xFFFF);
  out.push_back(static_cast<std::uint8_t>(end - start));
  for (std::size_t i = start; i < end; ++i) {
    Bytes entry = EncodeAlarm(list[i]);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return Answer(out);
}

// The finished answer is an argument and so is built before the length is checked; use this only
// for requests that change no state and read nothing from the frame's body.
Reply ExpectLength(const Bytes& req, std::size_t length, Reply ok) {
  if (req.size() != length) return Refuse(req, kIllegalValue, "length");
  return ok;
}

}  // namespace

// The top bit of the function code marks an exception, so 0x41 becomes 0xC1. The request must hold
// at least two bytes.
Bytes ExceptionFrame(const Bytes& request, std::uint8_t code) {
  return Bytes{request[0], static_cast<std::uint8_t>(request[1] | 0x80), code};
}

// Bytes 0x41 0x01 give 0x4101. A frame too short to have a code gives 0, which no handler uses.
std::uint16_t RequestCode(const Bytes& frame) {
  if (frame.size() < 3) return 0;
  return static_cast<std::uint16_t>((frame[1] << 8) | frame[2]);
}

std::vector<std::uint16_t> RequestIds(const Bytes& f) {
  std::vector<std::uint16_t> ids;
  switch (RequestCode(f)) {
    case 0x2B0E:
      if (f.size() > 4) ids.push_back(f[4]);
      break;
    case 0x4101:
    case 0x4201:
    case 0x4401:
    case 0x4802:
    case 0x4804:
    case 0x6407:
      if (f.size() >= 8) ids.push_back(Be16(f, 4));
      break;
    case 0x4104:
      // Lengths are not checked beforehand here, so two id bytes and two checksum bytes must
      // remain; in a frame of odd length no checksum byte is taken for part of an id.
      for (std::size_t at = 4; at + 3 < f.size(); at += 2) ids.push_back(Be16(f, at));
      break;
    default:
      break;
  }
  return ids;
}

// Leaves the value alone, so a counter or random walk continues from it. Seeding again makes a
// random walk repeat the same steps after each start.
void StartLive(Variable& v, std::int64_t now) {
  v.live.startMs = now;
  v.live.lastStepMs = now;
  v.live.rng.seed(v.live.seed);
}

void AdvanceLive(Variable& v, std::int64_t now) {
  LiveBehaviour& l = v.live;
  // Function variables are left out because their value belongs to StartFunction and
  // AdvanceFunctions.
  if (l.kind == LiveBehaviour::Kind::None || !IsNumeric(v.type) || v.type == kFunction) return;
  // At least 1, since the period is a divisor below.
  const std::int64_t period = std::max<std::int64_t>(1, l.periodMs);
  if (l.kind == LiveBehaviour::Kind::Sine) {
    // Computed from the start time, not from the previous value, so it does not matter how often
    // it is called. With offset 20, amplitude 5 and period 1000, the value is 25 at 250 ms.
    double phase = 2 * std::numbers::pi * static_cast<double>(now - l.startMs) / period;
    v.value = EncodeNumber(v.type, l.offset + l.amplitude * std::sin(phase));
    return;
  }
  std::int64_t steps = (now - l.lastStepMs) / period;
  if (steps <= 0) return;
  // Moves on by whole periods only, so the remainder counts towards the next step: with period
  // 1000 and the last step at 0, a call at 2500 makes 2 steps and stores 2000.
  l.lastStepMs += steps * period;
  double value = DecodeNumber(v.type, v.value);
  if (l.kind == LiveBehaviour::Kind::Counter) {
    value += l.step * static_cast<double>(steps);
  } else {
    std::uniform_real_distribution<double> delta(-l.step, l.step);
    // The cap bounds the work after a long pause; steps beyond it are dropped, as lastStepMs has
    // already passed them. Clamping after each step keeps the walk within its bounds throughout.
    for (std::int64_t i = 0; i < std::min<std::int64_t>(steps, 100000); ++i)
      value = std::clamp(value + delta(l.rng), l.min, l.max);
  }
  v.value = EncodeNumber(v.type, value);
}

void AdvanceFunctions(ControllerState& s, std::int64_t now) {
  for (auto& [id, f] : s.functions) {
    // A stage is over at endMs itself. Functions that are not running are skipped, so their
    // variables are not overwritten.
    if (f.running && now >= f.endMs) {
      f.running = false;
      Variable& var = s.variables[id];
      var.value = {0};
    }
  }
}

std::uint32_t ClockNow(const ControllerState& s, std::int64_t now) {
  // Whole seconds only: a clock set to 1000 at 5000 ms reads 1002 at 7999 ms. A time before the
  // setting counts as no time elapsed.
  std::int64_t elapsed = now - s.clockSetMs;
  return s.clockBase + static_cast<std::uint32_t>(elapsed >= 0 ? elapsed / 1000 : 0);
}

void SetClock(ControllerState& s, std::uint32_t seconds, std::int64_t now) {
  s.clockBase = seconds;
  s.clockSetMs = now;
}

Bytes EncodeAlarm(const Alarm& a) {
  Bytes out;
  PutLe16(out, a.number);
  out.push_back(a.alarmClass);
  out.push_back(a.state);
  out.insert(out.end(), 12, 0);  // reserved
  PutLe32(out, a.time1);
  PutLe32(out, a.time2);
  PutLe32(out, a.time3);
  return out;
}

Reply HandleRequest(ControllerState& s, const Bytes& req, std::int64_t now) {
  // Too short to hold the header fields the handlers rely on, so it gets silence, not an
  // exception.
  if (req.size() < 4) return Reply{true, {}, "too short"};
  for (auto& [id, v] : s.variables) AdvanceLive(v, now);
  AdvanceFunctions(s, now);
  const std::uint16_t code = RequestCode(req);
  switch (code) {
    case 0x2B0E:
      return ReadIdentification(s, req);
    case 0x4101:
      return ReadVariable(s, req);
    case 0x4104:
      return ReadVariableList(s, req);
    case 0x4201:
      return WriteVariable(s, req, now);
    case 0x4401:
      return ExecuteFunction(s, req, now);
    case 0x4802:
      return FileWriteBlock(s, req);
    case 0x4804:
      return FileControl(s, req);
    case 0x6406: {
      if (req.size() != 6) return Refuse(req, kIllegalValue, "reboot: length");
      // Only the deadline is stored here; this request itself is still answered. With bootMs 2000,
      // a reboot at 10000 sets it to 12000.
      s.bootUntilMs = now + s.bootMs;
      ++s.reboots;
      for (auto& [id, f] : s.functions) f.running = false;
      AdvanceFunctions(s, now);
      // AdvanceFunctions resets running functions only, and these have just been stopped, so their
      // variables are set to 0 here.
      for (auto& [id, f] : s.functions) s.variables[id].value = {0};
      DropFileReceptions(s);
      return Answer(Header(req), "rebooting");
    }
    case 0x6407: {
      if (req.size() != 8) return Refuse(req, kIllegalValue, "acknowledge: length");
      const std::uint16_t number = Be16(req, 4);
      auto it = std::find_if(s.pending.begin(), s.pending.end(),
                             [&](const Alarm& a) { return a.number == number; });
      if (it == s.pending.end()) return Refuse(req, kIllegalAddress, "acknowledge: no such alarm");
      // Acknowledging again is answered normally but keeps the first acknowledgement time; a
      // cleared alarm does not go back to state 2.
      if (it->state == 1) {
        it->state = 2;
        it->time2 = ClockNow(s, now);
      }
      Bytes out = Header(req);
      PutBe16(out, number);
      return Answer(out);
    }
    case 0x6409:
      if (req.size() != 6) return Refuse(req, kIllegalValue, "acknowledge all: length");
      for (Alarm& a : s.pending) {
        if (a.state == 1) {
          a.state = 2;
          a.time2 = ClockNow(s, now);
        }
      }
      return Answer(Header(req));
    case 0x640A:
      if (req.size() != 6) return Refuse(req, kIllegalValue, "delete alarms: length");
      s.historical.clear();
      return Answer(Header(req));
    case 0x640B: {
      Bytes out = Header(req);
      PutLe32(out, ClockNow(s, now));
      return ExpectLength(req, 6, Answer(out));
    }
    case 0x640C:
      if (req.size() != 10) return Refuse(req, kIllegalValue, "write clock: length");
      SetClock(s, Le32(req, 4), now);
      return Answer(Header(req));
    case 0x6503:
      return ReadAlarmPage(s, req, s.pending);
    case 0x6504:
      return ReadAlarmPage(s, req, s.historical);
    default:
      // The cases above compare both code bytes; this function is recognised by its first alone,
      // whatever sub-function follows.
      if (req[1] == 0x6E) return Tunnel(s, req, now);
      return Refuse(req, kIllegalFunction, "unknown request " + Hex(code));
  }
}

}  // namespace qmxsim
