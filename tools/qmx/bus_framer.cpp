/*
 * Cuts a stream of serial bytes into requests, answers and noise, using the checksum, the silence
 * between bytes and the request still waiting for its answer. Feed and Idle watch the clock,
 * Resolve finds frames in the held bytes through FrameAt and FrameShape, and Emit decides whether
 * a frame answers pending_ or opens a new exchange before the decoder gets it. Times are the
 * caller's milliseconds and must not run backwards, as gaps are plain differences. Finish settles
 * what is left at the end.
 */
#include "bus_framer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qmxcli {

namespace {

std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  return crc;
}

// The shortest frame: address, function, exception code and checksum.
constexpr std::size_t kShortestFrame = 5;
// More than this without a frame: the oldest bytes go as noise.
constexpr std::size_t kMostHeld = 512;

std::string TimeText(double atMs) {
  char text[32];
  std::snprintf(text, sizeof text, "%8.3f ", atMs / 1000.0);
  return text;
}

}  // namespace

// The silence that ends a frame: 3.5 characters of 11 bits, about 4.01 ms at 9600 baud. Above
// 19200 baud, or with no rate given, it is a fixed 1.75 ms.
double FrameGapMs(unsigned baud) {
  if (baud == 0 || baud > 19200) return 1.75;
  return 3.5 * 11 * 1000.0 / baud;
}

std::string BusEventText(const BusEvent& event, bool raw) {
  if (event.kind == BusEvent::Kind::Noise) {
    std::string text = TimeText(event.atMs) + "noise, " + std::to_string(event.noise.size()) +
                       (event.noise.size() == 1 ? " byte" : " bytes");
    if (raw) text += "  [" + BytesHex(event.noise) + "]";
    return text;
  }
  std::string text = EventText(event.frame);
  if (raw && !event.frame.bytes.empty()) text += "  [" + BytesHex(event.frame.bytes) + "]";
  return text;
}

nlohmann::ordered_json BusEventJson(const BusEvent& event) {
  if (event.kind == BusEvent::Kind::Frame) return EventJson(event.frame);
  nlohmann::ordered_json json;
  // Rounded to a tenth of a millisecond: 1234.56 becomes 1234.6.
  json["time_ms"] = std::round(event.atMs * 10) / 10;
  json["kind"] = "noise";
  json["count"] = event.noise.size();
  json["bytes"] = BytesHex(event.noise);
  return json;
}

BusFramer::BusFramer(unsigned baud, double answerTimeoutMs)
    : gapMs_(FrameGapMs(baud)),
      holdMs_(std::max(100.0, 30 * FrameGapMs(baud))),
      answerTimeoutMs_(answerTimeoutMs) {}

// Judges bytes whose checksum already fits. Exact means that the layout confirms the length, Loose
// that nothing contradicts it. An exact answer to the pending request is tried first, then a whole
// request.
BusFramer::Shape BusFramer::FrameShape(const Bytes& frame) const {
  if (frame[0] > 247) return Shape::None;
  AnswerShape answer = AnswerShape::No;
  if (pending_ && frame != *pending_) answer = AnswerFits(*pending_, frame);
  if (answer == AnswerShape::Exact) return Shape::Exact;
  const std::size_t length = RequestFrameLength(frame);
  if (length == frame.size()) return Shape::Exact;
  if (answer == AnswerShape::Loose) return Shape::Loose;
  // A request whose header names another length is no frame at this length.
  return length == 0 ? Shape::Loose : Shape::None;
}

std::size_t BusFramer::FrameAt(std::size_t start, bool allowLoose) const {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t end = start; end < buffer_.size(); ++end) {
    crc = CrcStep(crc, buffer_[end]);
    const std::size_t length = end + 1 - start;
    // Running the checksum over a frame and its own two checksum bytes gives 0, so each 0 marks a
    // possible end. It can also occur by chance, hence the check of the shape.
    if (length < kShortestFrame || crc != 0) continue;
    const Bytes frame(buffer_.begin() + static_cast<long>(start),
                      buffer_.begin() + static_cast<long>(end + 1));
    const Shape shape = FrameShape(frame);
    if (shape == Shape::Exact) return length;
    // Without a silence a loose frame might still be growing, so it is left for a later call.
    if (shape != Shape::Loose || !allowLoose) continue;
    // A frame whose length its header does not tell ends at the silence, or
    // where its answer begins (the two came without a pause between them).
    if (end + 1 == buffer_.size()) return length;
    std::uint16_t next = 0xFFFF;
    for (std::size_t at = end + 1; at < buffer_.size(); ++at) {
      next = CrcStep(next, buffer_[at]);
      if (next != 0 || at - end < kShortestFrame) continue;
      const Bytes answer(buffer_.begin() + static_cast<long>(end + 1),
                         buffer_.begin() + static_cast<long>(at + 1));
      if (AnswerFits(frame, answer) == AnswerShape::Exact) return length;
    }
  }
  return 0;
}

void BusFramer::Resolve(bool atGap, double atMs, std::vector<BusEvent>& out) {
  while (!buffer_.empty()) {
    if (std::size_t length = FrameAt(0, atGap)) {
      Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
      Emit(std::move(frame), atMs, out);
      continue;
    }
    // A frame further on: the bytes before it can no longer become one.
    std::size_t found = 0;
    // With 3 stray bytes before an 8-byte frame, start 3 is the first that fits: the 3 bytes go as
    // noise and the next round takes the frame.
    for (std::size_t start = 1; start + kShortestFrame <= buffer_.size() && !found; ++start) {
      if (FrameAt(start, atGap)) found = start;
    }
    if (found) {
      EmitNoise(found, atMs, out);
      continue;
    }
    if (buffer_.size() > kMostHeld) {
      // Leaves the newest 256 bytes, where a frame may have begun: of 513 held bytes, 257 go.
      EmitNoise(buffer_.size() - kMostHeld / 2, atMs, out);
      continue;
    }
    return;
  }
}

void BusFramer::Emit(Bytes frame, double atMs, std::vector<BusEvent>& out) {
  if (pending_ && frame != *pending_) {
    const AnswerShape shape = AnswerFits(*pending_, frame);
    // A frame that is a whole request of its own is the next request, unless
    // its layout is exactly that of the answer.
    if (shape == AnswerShape::Exact ||
        (shape == AnswerShape::Loose && RequestFrameLength(frame) != frame.size())) {
      BusEvent event;
      event.atMs = atMs;
      event.frame = decoder_.Answer(frame, atMs);
      pending_.reset();
      out.push_back(std::move(event));
      return;
    }
  }
  // A new request while another waits means that the older one got no answer; the decoder has to
  // hear that before it sees the new one.
  if (pending_) TimeOut(atMs, out);
  BusEvent event;
  event.atMs = atMs;
  event.frame = decoder_.Request(frame, atMs);
  pending_ = std::move(frame);
  pendingAtMs_ = atMs;
  out.push_back(std::move(event));
}

// Leaves pending_ alone, so an answer can still be matched after noise.
void BusFramer::EmitNoise(std::size_t count, double atMs, std::vector<BusEvent>& out) {
  BusEvent event;
  event.kind = BusEvent::Kind::Noise;
  event.atMs = atMs;
  event.noise.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(count));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(count));
  out.push_back(std::move(event));
}

void BusFramer::TimeOut(double atMs, std::vector<BusEvent>& out) {
  BusEvent event;
  event.atMs = atMs;
  // An empty frame tells the decoder that no answer came.
  event.frame = decoder_.Answer({}, atMs);
  pending_.reset();
  out.push_back(std::move(event));
}

std::vector<BusEvent> BusFramer::Feed(const std::uint8_t* bytes, std::size_t count, double atMs) {
  std::vector<BusEvent> out;
  if (count == 0) return out;
  // Measured against the previous bytes, so it must come before the new ones are added; otherwise
  // frames on both sides of the silence would run together.
  if (!buffer_.empty() && atMs - lastByteMs_ >= gapMs_) Resolve(true, lastByteMs_, out);
  // Bytes held for long are not yet noise here: a reader that looked late
  // sees the rest of a frame only now. A frame found later settles them.
  if (pending_ && buffer_.empty() && atMs - pendingAtMs_ >= answerTimeoutMs_) {
    TimeOut(pendingAtMs_ + answerTimeoutMs_, out);
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  lastByteMs_ = atMs;
  Resolve(false, atMs, out);
  return out;
}

// To be called while the line is quiet: Feed notices a silence only when the next bytes arrive.
std::vector<BusEvent> BusFramer::Idle(double nowMs) {
  std::vector<BusEvent> out;
  if (!buffer_.empty() && nowMs - lastByteMs_ >= gapMs_) Resolve(true, lastByteMs_, out);
  // What is still no frame after the longer hold time goes as noise. That time is 30 gaps but at
  // least 100 ms: about 120 ms at 9600 baud.
  if (!buffer_.empty() && nowMs - lastByteMs_ >= holdMs_) {
    EmitNoise(buffer_.size(), lastByteMs_, out);
  }
  if (pending_ && buffer_.empty() && nowMs - pendingAtMs_ >= answerTimeoutMs_) {
    TimeOut(pendingAtMs_ + answerTimeoutMs_, out);
  }
  return out;
}

std::vector<BusEvent> BusFramer::Finish(double nowMs) {
  std::vector<BusEvent> out;
  if (!buffer_.empty()) {
    Resolve(true, lastByteMs_, out);
    if (!buffer_.empty()) EmitNoise(buffer_.size(), lastByteMs_, out);
  }
  // Does not wait for the answer timeout; the max keeps the event from being dated before its
  // request.
  if (pending_) TimeOut(std::max(nowMs, pendingAtMs_), out);
  return out;
}

}  // namespace qmxcli
