// A listener's view of a Modbus RTU line: the bytes both sides put on it,
// cut into frames (a valid checksum at a frame's end; the silence between
// frames settles frames whose length their header does not tell), requests
// paired with their answers, and bytes that make no frame reported as noise.
// Pure: the caller reads the line and says when bytes came and when it was quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frame_decode.h"

namespace qmxcli {

struct BusEvent {
  enum class Kind { Frame, Noise };
  Kind kind = Kind::Frame;
  FrameEvent frame;  // Frame: a request, an answer, an exception or a time-out
  Bytes noise;       // Noise: bytes that made no frame
  double atMs = 0;   // when it was seen (for a frame, its last byte)
};

// "   1.234 noise, 3 bytes" or the frame's EventText; with raw the bytes in hex.
std::string BusEventText(const BusEvent& event, bool raw);
// The frame's EventJson, or {"time_ms", "kind": "noise", "count", "bytes"}.
nlohmann::ordered_json BusEventJson(const BusEvent& event);

// The silence that ends a frame: 3.5 character times of 11 bits, at least
// 1.75 ms (the fixed value above 19200 baud).
double FrameGapMs(unsigned baud);

class BusFramer {
 public:
  // answerTimeoutMs: how long a request waits for its answer before it counts
  // as unanswered (it also ends when the next request comes).
  explicit BusFramer(unsigned baud, double answerTimeoutMs = 2500);

  // Bytes read at atMs (ms since listening began, never decreasing).
  std::vector<BusEvent> Feed(const std::uint8_t* bytes, std::size_t count, double atMs);
  // Nothing came until nowMs: frames end after the silence, requests time out,
  // and bytes held long without making a frame become noise.
  std::vector<BusEvent> Idle(double nowMs);
  // The end of the stream: everything held is settled.
  std::vector<BusEvent> Finish(double nowMs);

  double gapMs() const { return gapMs_; }

 private:
  enum class Shape { None, Loose, Exact };
  Shape FrameShape(const Bytes& frame) const;
  // The length of the first frame that starts at offset start, or 0.
  std::size_t FrameAt(std::size_t start, bool allowLoose) const;
  void Resolve(bool atGap, double atMs, std::vector<BusEvent>& out);
  void Emit(Bytes frame, double atMs, std::vector<BusEvent>& out);
  void EmitNoise(std::size_t count, double atMs, std::vector<BusEvent>& out);
  void TimeOut(double atMs, std::vector<BusEvent>& out);

  double gapMs_;
  double holdMs_;  // bytes that make no frame for this long are noise
  double answerTimeoutMs_;
  Bytes buffer_;
  double lastByteMs_ = -1;
  std::optional<Bytes> pending_;  // the request waiting for its answer
  double pendingAtMs_ = 0;
  FrameDecoder decoder_;
};

}  // namespace qmxcli
