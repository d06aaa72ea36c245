#include "sim_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "sim_values.h"

namespace qmxsim {

namespace {

constexpr std::size_t kMaxAnswer = 256;  // whole frame, checksum included

std::uint16_t Be16(const Bytes& f, std::size_t at) {
  return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}
std::uint32_t Be32(const Bytes& f, std::size_t at) {
  return (static_cast<std::uint32_t>(f[at]) << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) |
         f[at + 3];
}
std::uint32_t Le32(const Bytes& f, std::size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) |
         (static_cast<std::uint32_t>(f[at + 3]) << 24);
}
void PutBe16(Bytes& f, std::uint32_t v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}
void PutBe32(Bytes& f, std::uint32_t v) {
  PutBe16(f, v >> 16);
  PutBe16(f, v & 0xFFFF);
}
void PutLe16(Bytes& f, std::uint32_t v) {
  f.push_back(static_cast<std::uint8_t>(v));
  f.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutLe32(Bytes& f, std::uint32_t v) {
  PutLe16(f, v & 0xFFFF);
  PutLe16(f, v >> 16);
}

// Answers to the device's own codes begin with the request's four header
// bytes (address, function, sub-function, device id).
Bytes Header(const Bytes& req) {
  return Bytes(req.begin(), req.begin() + 4);
}

Reply Answer(Bytes frame, std::string note = {}) {
  return Reply{false, std::move(frame), std::move(note)};
}

Reply Refuse(const Bytes& req, std::uint8_t code, std::string note) {
  return Reply{false, ExceptionFrame(req, code), std::move(note)};
}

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
  std::vector<IdentObject> objects = s.identification;
  std::stable_sort(objects.begin(), objects.end(),
                   [](const IdentObject& a, const IdentObject& b) { return a.id < b.id; });
  const unsigned last = readCode == 1 ? 0x02 : readCode == 2 ? 0x7F : 0xFF;
  std::erase_if(objects, [&](const IdentObject& o) { return o.id > last; });

  Bytes out{req[0], 0x2B, 0x0E, readCode, 0x83, 0x00, 0x00, 0x00};
  auto append = [&out](const IdentObject& o) {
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
    if (full && out[7] > 0) break;
    append(o);
    ++index;
  }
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
  for (std::size_t at = 4; at + 2 < req.size(); at += 2) {
    const std::uint16_t id = Be16(req, at);
    PutBe16(out, id);
    Variable* v = FindVariable(s, id);
    if (!v || !v->readable) {
      out.push_back(0);  // type 0: cannot be read
      out.push_back(0);
    } else {
      AppendRecord(out, *v);
    }
  }
  if (out.size() + 2 > kMaxAnswer) return Refuse(req, kIllegalValue, "list: answer too long");
  return Answer(out);
}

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
  f.endMs = now + (it != f.stageMs.end() ? it->second : f.durationMs);
  var.value = {stage};
  AdvanceFunctions(s, now);  // a zero duration finishes at once
}

Reply WriteVariable(ControllerState& s, const Bytes& req, std::int64_t now) {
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
  if (!v->writable) return Refuse(req, kDeviceFailure, "write: read-only " + Hex(id));
  Bytes value(req.begin() + 8, req.begin() + 8 + len);
  if (type == kFunction) {
    auto f = s.functions.find(id);
    if (f != s.functions.end()) {
      StartFunction(s, f->second, value[0], now);
    } else {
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
  auto f = s.functions.find(id);
  if (f == s.functions.end())
    return Refuse(req, kIllegalAddress, "function: unknown id " + Hex(id));
  StartFunction(s, f->second, req[6], now);
  Bytes out = Header(req);
  PutBe16(out, id);
  out.push_back(req[6]);
  return Answer(out, "function " + Hex(id) + " stage " + std::to_string(req[6]));
}

// ---- files ----------------------------------------------------------------

void KeepFile(ControllerState& s, ReceivedFile file) {
  SaveReceivedFile(s, file);
  s.files.push_back(std::move(file));
}

void DropDirect(ControllerState& s) {
  if (s.direct.open && s.direct.anyBlock)
    KeepFile(s, ReceivedFile{s.direct.fileId, false, "", 0, s.direct.data, false});
  s.direct = DirectReception{};
}

void DropTunnel(ControllerState& s) {
  if (s.tunnel.open && !s.tunnel.data.empty())
    KeepFile(s, ReceivedFile{s.tunnel.fileId, true, s.tunnel.name, s.tunnel.totalSize,
                             s.tunnel.data, false});
  s.tunnel = TunnelReception{};
}

Reply FileControl(ControllerState& s, const Bytes& req) {
  if (req.size() != 9) return Refuse(req, kIllegalValue, "file control: length");
  const std::uint16_t fileId = Be16(req, 4);
  const std::uint8_t op = req[6];
  Bytes out = Header(req);
  PutBe16(out, fileId);
  out.push_back(op);
  DirectReception& d = s.direct;
  switch (op) {
    case 0:
      if (d.open && d.lastBlockSeen && d.fileId == fileId) {
        KeepFile(s, ReceivedFile{fileId, false, "", 0, d.data, true});
        d = DirectReception{};
        return Answer(out, "file " + std::to_string(fileId) + " received");
      }
      DropDirect(s);
      d.open = true;
      d.fileId = fileId;
      d.busyLeft = s.busyPolls;
      return Answer(out, "file " + std::to_string(fileId) + " opened");
    case 1:
      DropDirect(s);
      return Answer(out, "file reception dropped");
    case 2:
      if (!d.open || d.fileId != fileId) return Refuse(req, kIllegalValue, "file: not opened");
      if (d.busyLeft > 0) {
        --d.busyLeft;
        return Refuse(req, s.busyCode, "file: busy");
      }
      d.ready = true;
      return Answer(out, "file: ready");
    default:
      return Refuse(req, kIllegalValue, "file control: operation");
  }
}

Reply FileWriteBlock(ControllerState& s, const Bytes& req) {
  if (req.size() < 14 || req.size() != req[11] + 14u)
    return Refuse(req, kIllegalValue, "block: length");
  const std::uint16_t fileId = Be16(req, 4);
  const bool more = req[6] == 0xFF;
  const std::uint32_t offset = Be32(req, 7);
  const std::uint8_t len = req[11];
  DirectReception& d = s.direct;
  if (!d.open) return Refuse(req, kIllegalValue, "block: no file opened");
  if (d.fileId != fileId) return Refuse(req, kIllegalAddress, "block: other file id");
  if (d.busyLeft > 0) return Refuse(req, s.busyCode, "block: busy");
  Bytes out = Header(req);
  PutBe16(out, fileId);
  PutBe32(out, offset);
  const auto block = req.begin() + 12;
  // The host repeats a block whose answer it missed: take it once.
  if (d.anyBlock && offset == d.lastOffset && len == d.lastLength &&
      offset + len == d.data.size() && std::equal(block, block + len, d.data.begin() + offset))
    return Answer(out, "block repeated");
  if (d.lastBlockSeen) return Refuse(req, kIllegalValue, "block: after the last block");
  if (offset != d.data.size())
    return Refuse(
        req, kIllegalValue,
        "block: offset " + std::to_string(offset) + ", expected " + std::to_string(d.data.size()));
  d.data.insert(d.data.end(), block, block + len);
  d.anyBlock = true;
  d.lastOffset = offset;
  d.lastLength = len;
  d.lastBlockSeen = !more;
  return Answer(out);
}

// ---- tunnel ---------------------------------------------------------------

Bytes TunnelAnswer(const Bytes& req, std::uint8_t command) {
  Bytes out{req[0], 0x6E, 0x01};
  Bytes inner{0x01, command, 0x00, 0x01, 0x00};
  AppendCrc(inner);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

Reply RegisterWrite(ControllerState& s, const Bytes& req, std::int64_t now) {
  Bytes inner(req.begin() + 3, req.end() - 2);
  if (inner.size() < 9 || !CrcValid(inner) || inner[0] != 0x01)
    return Refuse(req, kIllegalValue, "tunnel: register frame");
  const std::uint16_t first = Be16(inner, 2);
  const std::uint16_t count = Be16(inner, 4);
  if (inner[6] != 2 * count || inner.size() != 9u + inner[6])
    return Refuse(req, kIllegalValue, "tunnel: register frame");
  std::string note = "tunnel: registers written";
  if (first == 0x0800 && count >= 1 && Be16(inner, 7) == 0x0001) {
    s.unitInBootMode = true;
    s.unitBootUntilMs = now + s.unitBootMs;
    note = "tunnel: unit to boot mode";
  }
  Bytes out{req[0], 0x6E, 0x01};
  Bytes echo(inner.begin(), inner.begin() + 6);
  AppendCrc(echo);
  out.insert(out.end(), echo.begin(), echo.end());
  return Answer(out, note);
}

Reply Tunnel(ControllerState& s, const Bytes& req, std::int64_t now) {
  if (req.size() < 6) return Refuse(req, kIllegalValue, "tunnel: length");
  if (req[2] != 0x01) return Refuse(req, kIllegalAddress, "tunnel: no such unit");
  if (req.size() > 4 && req[4] == 0x10) return RegisterWrite(s, req, now);
  if (req.size() < 11) return Refuse(req, kIllegalValue, "tunnel: length");
  const std::size_t n = Be16(req, 5);
  if (req.size() != n + 11) return Refuse(req, kIllegalValue, "tunnel: inner length");
  Bytes inner(req.begin() + 3, req.end() - 2);
  if (!CrcValid(inner)) return Refuse(req, kIllegalValue, "tunnel: inner checksum");
  if (inner[0] != 0x01) return Refuse(req, kIllegalAddress, "tunnel: no such unit");
  if (now < s.unitBootUntilMs) return Refuse(req, kBusy, "tunnel: unit booting");
  const std::uint8_t command = inner[1];
  const Bytes payload(inner.begin() + 4, inner.begin() + 4 + n);
  TunnelReception& t = s.tunnel;
  switch (command) {
    case 0x42: {
      if (payload.size() < 6) return Refuse(req, kIllegalValue, "tunnel open: payload");
      DropTunnel(s);
      t.open = true;
      t.fileId = payload[0];
      t.totalSize = Be32(payload, 1);
      auto nul = std::find(payload.begin() + 5, payload.end(), 0);
      t.name.assign(payload.begin() + 5, nul);
      return Answer(TunnelAnswer(req, command), "tunnel: open " + t.name);
    }
    case 0x43: {
      if (payload.empty()) return Refuse(req, kIllegalValue, "tunnel block: payload");
      if (!t.open) return Refuse(req, kIllegalValue, "tunnel block: no file opened");
      const std::uint8_t number = payload[0] & 0x7F;
      const bool last = (payload[0] & 0x80) != 0;
      const std::size_t len = payload.size() - 1;
      if (static_cast<int>(number) == t.lastBlock && len <= t.data.size() &&
          std::equal(payload.begin() + 1, payload.end(), t.data.end() - len))
        return Answer(TunnelAnswer(req, command), "tunnel block repeated");
      if (t.lastBlockSeen) return Refuse(req, kIllegalValue, "tunnel block: after the last block");
      if (number != t.expectedBlock)
        return Refuse(req, kIllegalValue,
                      "tunnel block: number " + std::to_string(number) + ", expected " +
                          std::to_string(t.expectedBlock));
      if (t.data.size() + len > t.totalSize)
        return Refuse(req, kIllegalValue, "tunnel block: beyond the announced size");
      t.data.insert(t.data.end(), payload.begin() + 1, payload.end());
      t.lastBlock = number;
      t.expectedBlock = (number + 1) & 0x7F;
      t.lastBlockSeen = last;
      return Answer(TunnelAnswer(req, command));
    }
    case 0x44: {
      if (payload.size() != 1) return Refuse(req, kIllegalValue, "tunnel close: payload");
      if (!t.open) return Refuse(req, kIllegalValue, "tunnel close: no file opened");
      if (payload[0] != t.fileId)
        return Refuse(req, kIllegalAddress, "tunnel close: other file id");
      const bool complete = t.lastBlockSeen && t.data.size() == t.totalSize;
      KeepFile(s, ReceivedFile{t.fileId, true, t.name, t.totalSize, t.data, complete});
      t = TunnelReception{};
      if (!complete) return Refuse(req, kIllegalValue, "tunnel close: file incomplete");
      return Answer(TunnelAnswer(req, command), "tunnel: file received");
    }
    default:
      return Refuse(req, kIllegalFunction, "tunnel: unknown command");
  }
}

// ---- clock, reboot, alarms -------------------------------------------------

Reply ReadAlarmPage(ControllerState& s, const Bytes& req, const std::vector<Alarm>& list) {
  if (req.size() != 8) return Refuse(req, kIllegalValue, "alarms: length");
  const std::size_t start = Be16(req, 4);
  if (start > list.size()) return Refuse(req, kIllegalAddress, "alarms: index");
  const std::size_t page = static_cast<std::size_t>(std::clamp(s.alarmPageSize, 1, 8));
  const std::size_t end = std::min(list.size(), start + page);
  Bytes out = Header(req);
  const bool more = end < list.size();
  out.push_back(more ? 0xFF : 0x00);
  PutBe16(out, more ? static_cast<std::uint32_t>(end) : 0xFFFF);
  out.push_back(static_cast<std::uint8_t>(end - start));
  for (std::size_t i = start; i < end; ++i) {
    Bytes entry = EncodeAlarm(list[i]);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return Answer(out);
}

Reply ExpectLength(const Bytes& req, std::size_t length, Reply ok) {
  if (req.size() != length) return Refuse(req, kIllegalValue, "length");
  return ok;
}

}  // namespace

Bytes ExceptionFrame(const Bytes& request, std::uint8_t code) {
  return Bytes{request[0], static_cast<std::uint8_t>(request[1] | 0x80), code};
}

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
      for (std::size_t at = 4; at + 3 < f.size(); at += 2) ids.push_back(Be16(f, at));
      break;
    default:
      break;
  }
  return ids;
}

void StartLive(Variable& v, std::int64_t now) {
  v.live.startMs = now;
  v.live.lastStepMs = now;
  v.live.rng.seed(v.live.seed);
}

void AdvanceLive(Variable& v, std::int64_t now) {
  LiveBehaviour& l = v.live;
  if (l.kind == LiveBehaviour::Kind::None || !IsNumeric(v.type) || v.type == kFunction) return;
  const std::int64_t period = std::max<std::int64_t>(1, l.periodMs);
  if (l.kind == LiveBehaviour::Kind::Sine) {
    double phase = 2 * std::numbers::pi * static_cast<double>(now - l.startMs) / period;
    v.value = EncodeNumber(v.type, l.offset + l.amplitude * std::sin(phase));
    return;
  }
  std::int64_t steps = (now - l.lastStepMs) / period;
  if (steps <= 0) return;
  l.lastStepMs += steps * period;
  double value = DecodeNumber(v.type, v.value);
  if (l.kind == LiveBehaviour::Kind::Counter) {
    value += l.step * static_cast<double>(steps);
  } else {
    std::uniform_real_distribution<double> delta(-l.step, l.step);
    for (std::int64_t i = 0; i < std::min<std::int64_t>(steps, 100000); ++i)
      value = std::clamp(value + delta(l.rng), l.min, l.max);
  }
  v.value = EncodeNumber(v.type, value);
}

void AdvanceFunctions(ControllerState& s, std::int64_t now) {
  for (auto& [id, f] : s.functions) {
    if (f.running && now >= f.endMs) {
      f.running = false;
      Variable& var = s.variables[id];
      var.value = {0};
    }
  }
}

std::uint32_t ClockNow(const ControllerState& s, std::int64_t now) {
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

void SaveReceivedFile(const ControllerState& s, const ReceivedFile& file) {
  if (s.saveDir.empty()) return;
  std::string name = file.name;
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    name = "file-" + std::to_string(file.fileId) + ".bin";
  if (!file.complete) name += ".partial";
  std::ofstream out(s.saveDir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data.data()),
            static_cast<std::streamsize>(file.data.size()));
}

Reply HandleRequest(ControllerState& s, const Bytes& req, std::int64_t now) {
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
      s.bootUntilMs = now + s.bootMs;
      ++s.reboots;
      for (auto& [id, f] : s.functions) f.running = false;
      AdvanceFunctions(s, now);
      for (auto& [id, f] : s.functions) s.variables[id].value = {0};
      DropDirect(s);
      DropTunnel(s);
      return Answer(Header(req), "rebooting");
    }
    case 0x6407: {
      if (req.size() != 8) return Refuse(req, kIllegalValue, "acknowledge: length");
      const std::uint16_t number = Be16(req, 4);
      auto it = std::find_if(s.pending.begin(), s.pending.end(),
                             [&](const Alarm& a) { return a.number == number; });
      if (it == s.pending.end()) return Refuse(req, kIllegalAddress, "acknowledge: no such alarm");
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
      if (req[1] == 0x6E) return Tunnel(s, req, now);
      return Refuse(req, kIllegalFunction, "unknown request " + Hex(code));
  }
}

}  // namespace qmxsim
