// File reception: direct files (0x4804 control, 0x4802 blocks), the tunnel
// to the unit behind the controller (0x6E frames) and the saving of what
// arrived.
#include "sim_files.h"

#include <algorithm>
#include <fstream>

#include "sim_reply.h"

namespace qmxsim {

using namespace detail;

namespace {

// Saving comes first because the move empties the record.
void KeepFile(ControllerState& s, ReceivedFile file) {
  SaveReceivedFile(s, file);
  s.files.push_back(std::move(file));
}

// Ends a direct reception early. One that took a block, even an empty one, is kept as incomplete;
// one that was merely opened leaves no record.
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

// Builds the unit's reply: the outer three bytes, then an inner frame with a payload length of 1,
// a zero byte and its own checksum. The outer checksum is not added here.
Bytes TunnelAnswer(const Bytes& req, std::uint8_t command) {
  Bytes out{req[0], 0x6E, 0x01};
  Bytes inner{0x01, command, 0x00, 0x01, 0x00};
  AppendCrc(inner);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// Takes a register write for the unit. The caller must have checked that the request has at least
// 6 bytes, or the inner range would be invalid. The inner frame is 7 header bytes, the data and 2
// checksum bytes: two registers give a byte count of 4, 13 inner bytes and 18 in the whole
// request.
Reply RegisterWrite(ControllerState& s, const Bytes& req, std::int64_t now) {
  Bytes inner(req.begin() + 3, req.end() - 2);
  if (inner.size() < 9 || !CrcValid(inner) || inner[0] != 0x01)
    return Refuse(req, kIllegalValue, "tunnel: register frame");
  const std::uint16_t first = Be16(inner, 2);
  const std::uint16_t count = Be16(inner, 4);
  if (inner[6] != 2 * count || inner.size() != 9u + inner[6])
    return Refuse(req, kIllegalValue, "tunnel: register frame");
  std::string note = "tunnel: registers written";
  // The count test matters: with no registers, bytes 7 and 8 would be the checksum, not a value.
  // Until the boot time has passed, Tunnel answers file commands with busy, but register writes
  // still get through.
  if (first == 0x0800 && count >= 1 && Be16(inner, 7) == 0x0001) {
    s.unitInBootMode = true;
    s.unitBootUntilMs = now + s.unitBootMs;
    note = "tunnel: unit to boot mode";
  }
  Bytes out{req[0], 0x6E, 0x01};
  // The answer repeats unit, function, first register and count, without the data, so it needs a
  // checksum of its own.
  Bytes echo(inner.begin(), inner.begin() + 6);
  AppendCrc(echo);
  out.insert(out.end(), echo.begin(), echo.end());
  return Answer(out, note);
}

}  // namespace

// ---- direct files ---------------------------------------------------------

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
      // Operation 0 both opens and finishes. It finishes only when the same file id is open and
      // its last block has arrived; otherwise it drops what was under way and starts anew.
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
      // Only these polls count the busy state down. With busyPolls 2, two polls are refused and
      // the third reports ready; blocks sent meanwhile are refused without shortening the wait.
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
  // Twelve bytes precede the data and two checksum bytes follow, so a 128-byte block makes a
  // request of 142. The size test comes first so that byte 11 exists when it is read.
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
  // This check and the next must follow the repeat test. After a first block of 128 bytes at
  // offset 0, the same block again is acknowledged without being stored, while a new one must
  // start at 128. A repeated final block would otherwise be refused here.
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

Reply Tunnel(ControllerState& s, const Bytes& req, std::int64_t now) {
  if (req.size() < 6) return Refuse(req, kIllegalValue, "tunnel: length");
  if (req[2] != 0x01) return Refuse(req, kIllegalAddress, "tunnel: no such unit");
  // Register writes branch off before the length field is read, since their bytes 5 and 6 hold the
  // first register instead.
  if (req.size() > 4 && req[4] == 0x10) return RegisterWrite(s, req, now);
  if (req.size() < 11) return Refuse(req, kIllegalValue, "tunnel: length");
  // The 11 bytes around the payload are 3 outer, 4 of inner header and two checksums of 2 each.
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
      // Runs before the new fields are set, because it resets the reception that t refers to.
      DropTunnel(s);
      t.open = true;
      t.fileId = payload[0];
      t.totalSize = Be32(payload, 1);
      // Byte 0 is the id, 1 to 4 the size, and the name runs from 5 to the first zero or, without
      // one, to the payload's end.
      auto nul = std::find(payload.begin() + 5, payload.end(), 0);
      t.name.assign(payload.begin() + 5, nul);
      return Answer(TunnelAnswer(req, command), "tunnel: open " + t.name);
    }
    case 0x43: {
      if (payload.empty()) return Refuse(req, kIllegalValue, "tunnel block: payload");
      if (!t.open) return Refuse(req, kIllegalValue, "tunnel block: no file opened");
      // The top bit marks the last block and the lower seven carry the number: 0x85 is block 5 and
      // the last.
      const std::uint8_t number = payload[0] & 0x7F;
      const bool last = (payload[0] & 0x80) != 0;
      const std::size_t len = payload.size() - 1;
      // A repeat needs the same number and the same bytes at the end of the data; the length test
      // keeps the subtraction inside the buffer.
      if (static_cast<int>(number) == t.lastBlock && len <= t.data.size() &&
          std::equal(payload.begin() + 1, payload.end(), t.data.end() - len))
        return Answer(TunnelAnswer(req, command), "tunnel block repeated");
      if (t.lastBlockSeen) return Refuse(req, kIllegalValue, "tunnel block: after the last block");
      if (number != t.expectedBlock)
        return Refuse(req, kIllegalValue,
                      "tunnel block: number " + std::to_string(number) + ", expected " +
                          std::to_string(t.expectedBlock));
      // Refused before anything is stored, so the data never outgrows the size given at opening.
      if (t.data.size() + len > t.totalSize)
        return Refuse(req, kIllegalValue, "tunnel block: beyond the announced size");
      t.data.insert(t.data.end(), payload.begin() + 1, payload.end());
      t.lastBlock = number;
      // Numbers wrap, so block 127 is followed by 0.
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
      // The reception ends here even when the close is refused as incomplete, so the host has to
      // open the file again; what arrived is kept, marked incomplete.
      KeepFile(s, ReceivedFile{t.fileId, true, t.name, t.totalSize, t.data, complete});
      t = TunnelReception{};
      if (!complete) return Refuse(req, kIllegalValue, "tunnel close: file incomplete");
      return Answer(TunnelAnswer(req, command), "tunnel: file received");
    }
    default:
      return Refuse(req, kIllegalFunction, "tunnel: unknown command");
  }
}

void DropFileReceptions(ControllerState& s) {
  DropDirect(s);
  DropTunnel(s);
}

void SaveReceivedFile(const ControllerState& s, const ReceivedFile& file) {
  if (s.saveDir.empty()) return;
  std::string name = file.name;
  // Cuts at the last slash of either kind, so a name from the host cannot lead into another
  // folder: "a/b.bin" becomes "b.bin".
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Direct files arrive without a name, so an incomplete one with id 7 becomes file-7.bin.partial.
  if (name.empty() || name == "." || name == "..")
    name = "file-" + std::to_string(file.fileId) + ".bin";
  if (!file.complete) name += ".partial";
  // An earlier file of the same name is overwritten.
  std::ofstream out(s.saveDir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data.data()),
            static_cast<std::streamsize>(file.data.size()));
}

}  // namespace qmxsim
