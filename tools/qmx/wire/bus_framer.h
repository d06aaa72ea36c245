// A listener's view of a Modbus RTU line: the bytes both sides put on it,
// with the time each came, cut into frames and paired. A frame ends where the
// layout of its function says (the standard codes and the controller's), or,
// where no layout can say, at a valid checksum followed by 3.5 characters of
// silence or by the next frame. Whether a frame is a request or an answer is
// not on the line: a frame right after a request, from its address and
// function, that fits an answer layout is its answer (also when it repeats the
// request byte for byte, as FC05, FC06 and the controller's 0x4401 do); any
// other frame closes that request as unanswered. Bytes that make no frame are
// a CRC error (a whole frame between silences whose checksum fails) or noise.
// Pure: the caller says which bytes came when, and when the line was quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wire/modbus_functions.h"

namespace qmxcli {

struct BusEvent {
  enum class Kind { Request, Answer, Exception, Unanswered, CrcError, Noise };
  Kind kind = Kind::Request;
  Bytes bytes;                     // the frame; Unanswered: the request
  double startMs = 0;              // its first byte (Unanswered: when that became clear)
  double atMs = 0;                 // its last byte (Unanswered: as startMs)
  double rttMs = -1;               // answers and unanswered: since the request's last byte
  int attempt = 1;                 // requests: 2 and more repeat a request left unanswered
  bool paired = true;              // answers: false when their request was not seen
  FrameMeaning meaning;            // requests, answers, exceptions, unanswered
  std::vector<std::string> flags;  // "gap 0.4 ms < t3.5", "inner gap 2.1 ms > t1.5"
};

const char* BusEventKindName(BusEvent::Kind kind);
// "   1.234 tx 1 FC03 read holding registers 100, quantity 2"; with raw the
// bytes in hex.
std::string BusEventText(const BusEvent& event, bool raw);
// {"time_ms", "kind", "dir", "unit", "function", "name", "meaning",
//  "fields", "rtt_ms", "attempt", "flags", "bytes", ...}
nlohmann::ordered_json BusEventJson(const BusEvent& event);

struct LineTiming {
  unsigned baud = 115200;
  unsigned bitsPerCharacter = 11;  // 8E1; 10 for 8N1
};

class BusFramer {
 public:
  // answerTimeoutMs: how long a request waits for its answer before it counts
  // as unanswered when nothing else comes (the next frame ends it sooner).
  explicit BusFramer(LineTiming timing, double answerTimeoutMs = 2500);

  // Bytes that came at atMs (ms since listening began, never decreasing). A
  // reader that gets a chunk stamps all its bytes alike; a replay stamps each.
  std::vector<BusEvent> Feed(const std::uint8_t* bytes, std::size_t count, double atMs);
  // Nothing came until nowMs: frames end after the silence, requests go
  // unanswered after the time-out, and held bytes become noise.
  std::vector<BusEvent> Idle(double nowMs);
  // The end of the stream: everything held is settled.
  std::vector<BusEvent> Finish(double nowMs);

  double t15Ms() const { return t15Ms_; }
  double t35Ms() const { return t35Ms_; }

 private:
  enum class Taken { Request, Answer, AnswerAlone };
  // quietMs: how long the line has been quiet after the last byte held.
  void Resolve(double quietMs, std::vector<BusEvent>& out);
  // The silence before byte i (its stamp less the one before and one character).
  double SilenceBefore(std::size_t i) const;
  bool FrameCompleteAt(std::size_t start, std::size_t end) const;
  bool KnownFrameAt(std::size_t start) const;
  void Emit(std::size_t length, Taken taken, std::vector<BusEvent>& out);
  void EmitJunk(std::size_t count, std::vector<BusEvent>& out);
  void CloseUnanswered(double atMs, std::vector<BusEvent>& out);
  void Flag(BusEvent& event, std::size_t length);
  void Expire(double nowMs, std::vector<BusEvent>& out);

  double t15Ms_;
  double t35Ms_;
  double characterMs_;
  double holdMs_;  // how long a frame whose layout wants more bytes is waited for
  double answerTimeoutMs_;
  Bytes buffer_;
  std::vector<double> stamps_;
  double lastEndMs_ = -1;  // the last byte of the last frame, CRC error or noise
  bool havePending_ = false;
  Bytes pending_;  // the request waiting for its answer
  double pendingEndMs_ = 0;
  Bytes lastUnanswered_;  // to count the attempts of a repeated request
  int attempt_ = 1;
};

// One line of a time-stamped byte file: "TIME_US [>|<] HEX HEX ..." (blank
// lines and lines from '#' on are nothing). False for a line that is neither.
struct StampedChunk {
  double atMs = 0;
  Bytes bytes;
};
bool ParseStampedLine(const std::string& line, StampedChunk* chunk, bool* empty);

}  // namespace qmxcli
