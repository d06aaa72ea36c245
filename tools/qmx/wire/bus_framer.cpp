#include "wire/bus_framer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "qmxlib_protocol.h"
#include "wire/frame_decode.h"

namespace qmxcli {

namespace {

// More than this without a frame: the oldest bytes go as noise.
constexpr std::size_t kMostHeld = 2 * QMX_PROTOCOL_FRAME_CAPACITY;
// The shortest frame: FC07 and FC11 requests, address, function and checksum.
constexpr std::size_t kShortestFrame = 4;
// Time stamps are doubles in ms: compare silences with this much slack.
constexpr double kSlackMs = 1e-6;

std::string TimeText(double atMs) {
  char text[32];
  std::snprintf(text, sizeof text, "%8.3f ", atMs / 1000.0);
  return text;
}

// "0.4 ms", with more digits where one would round up to the limit.
std::string MsText(double ms, double limitMs) {
  char text[32];
  for (int digits = 1; digits <= 3; ++digits) {
    std::snprintf(text, sizeof text, "%.*f", digits, ms);
    const double shown = std::strtod(text, nullptr);
    if ((ms < limitMs) == (shown < limitMs) && shown != limitMs) break;
  }
  return std::string(text) + " ms";
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

}  // namespace

const char* BusEventKindName(BusEvent::Kind kind) {
  switch (kind) {
    case BusEvent::Kind::Request:
      return "request";
    case BusEvent::Kind::Answer:
      return "answer";
    case BusEvent::Kind::Exception:
      return "exception";
    case BusEvent::Kind::Unanswered:
      return "unanswered";
    case BusEvent::Kind::CrcError:
      return "crc_error";
    case BusEvent::Kind::Noise:
      return "noise";
  }
  return "";
}

std::string BusEventText(const BusEvent& event, bool raw) {
  std::string text = TimeText(event.atMs);
  const std::size_t count = event.bytes.size();
  switch (event.kind) {
    case BusEvent::Kind::Noise:
    case BusEvent::Kind::CrcError:
      text += std::string(event.kind == BusEvent::Kind::Noise ? "noise, " : "crc error, ") +
              std::to_string(count) + (count == 1 ? " byte" : " bytes");
      break;
    default: {
      const bool tx = event.kind == BusEvent::Kind::Request;
      text += tx ? "tx " : "rx ";
      if (!event.bytes.empty()) text += std::to_string(event.bytes[0]) + " ";
      if (!event.meaning.function.empty()) text += event.meaning.function + " ";
      text += event.kind == BusEvent::Kind::Unanswered ? "no answer" : event.meaning.text;
      if (tx && event.attempt > 1) text += " (retry " + std::to_string(event.attempt - 1) + ")";
      if (!tx && event.rttMs >= 0) {
        char rtt[32];
        std::snprintf(rtt, sizeof rtt, " (%.1f ms)", event.rttMs);
        text += rtt;
      }
      if (!tx && !event.paired) text += " (request not seen)";
      break;
    }
  }
  for (std::size_t i = 0; i < event.flags.size(); ++i) {
    text += (i == 0 ? "  ! " : ", ") + event.flags[i];
  }
  if (raw && !event.bytes.empty()) text += "  [" + BytesHex(event.bytes) + "]";
  return text;
}

nlohmann::ordered_json BusEventJson(const BusEvent& event) {
  nlohmann::ordered_json json;
  json["time_ms"] = std::round(event.atMs * 1000) / 1000;
  json["kind"] = BusEventKindName(event.kind);
  const bool frame = event.kind != BusEvent::Kind::Noise && event.kind != BusEvent::Kind::CrcError;
  if (frame) {
    json["dir"] = event.kind == BusEvent::Kind::Request ? "tx" : "rx";
    if (!event.bytes.empty()) json["unit"] = event.bytes[0];
    json["function"] = event.meaning.function;
    json["name"] = event.meaning.name;
    json["meaning"] = event.meaning.text;
    if (!event.meaning.fields.empty()) json["fields"] = event.meaning.fields;
    if (event.kind == BusEvent::Kind::Request) json["attempt"] = event.attempt;
    if (event.kind == BusEvent::Kind::Exception && event.bytes.size() > 2) {
      json["exception"] = event.bytes[2];
      json["exception_name"] = ExceptionName(event.bytes[2]);
    }
    if (event.rttMs >= 0) json["rtt_ms"] = std::round(event.rttMs * 1000) / 1000;
    if (!event.paired) json["paired"] = false;
  }
  if (!event.flags.empty()) json["flags"] = event.flags;
  json["count"] = event.bytes.size();
  json["bytes"] = BytesHex(event.bytes);
  return json;
}

BusFramer::BusFramer(LineTiming timing, double answerTimeoutMs)
    : t15Ms_(qmx_t15_us(timing.baud, timing.bitsPerCharacter) / 1000.0),
      t35Ms_(qmx_t35_us(timing.baud, timing.bitsPerCharacter) / 1000.0),
      characterMs_(qmx_wire_time_us(timing.baud, timing.bitsPerCharacter, 1) / 1000.0),
      holdMs_(std::max(100.0, 30 * t35Ms_)),
      answerTimeoutMs_(answerTimeoutMs) {}

double BusFramer::SilenceBefore(std::size_t i) const {
  return std::max(0.0, stamps_[i] - stamps_[i - 1] - characterMs_);
}

bool BusFramer::FrameCompleteAt(std::size_t start, std::size_t end) const {
  return end - start >= kShortestFrame && qmx_frame_crc_ok(buffer_.data() + start, end - start);
}

// Whether a frame by its layout starts at start and is all there: a
// request, an answer to the bytes before it, or an answer of its own.
bool BusFramer::KnownFrameAt(std::size_t start) const {
  const Bytes rest = Slice(buffer_, start, buffer_.size());
  const Bytes before = Slice(buffer_, 0, start);
  const FrameLength lengths[] = {RequestLength(rest), AnswerLength(before, rest),
                                 AnswerLengthAlone(rest),
                                 havePending_ ? AnswerLength(pending_, rest) : FrameLength{}};
  for (const FrameLength& length : lengths) {
    if (length.kind == FrameLength::Kind::Known && length.bytes <= rest.size() &&
        FrameCompleteAt(start, start + length.bytes)) {
      return true;
    }
  }
  return false;
}

void BusFramer::Resolve(double quietMs, std::vector<BusEvent>& out) {
  while (!buffer_.empty()) {
    const std::size_t n = buffer_.size();
    if (havePending_ && stamps_[0] - pendingEndMs_ > answerTimeoutMs_) {
      CloseUnanswered(pendingEndMs_ + answerTimeoutMs_, out);
    }
    // The first silence of 3.5 characters among the bytes held; n when none.
    std::size_t gap = n;
    for (std::size_t i = 1; i < n && gap == n; ++i) {
      if (SilenceBefore(i) >= t35Ms_ - kSlackMs) gap = i;
    }
    const bool quiet = quietMs >= t35Ms_ - kSlackMs;
    const bool bounded = gap < n || quiet;

    // The layouts decide first: the answer to the request waiting, a request,
    // an answer whose request was not seen.
    struct Candidate {
      FrameLength length;
      Taken taken;
    };
    Candidate candidates[3];
    std::size_t count = 0;
    if (havePending_) candidates[count++] = {AnswerLength(pending_, buffer_), Taken::Answer};
    candidates[count++] = {RequestLength(buffer_), Taken::Request};
    candidates[count++] = {AnswerLengthAlone(buffer_), Taken::AnswerAlone};
    bool waiting = false;
    bool taken = false;
    for (std::size_t c = 0; c < count && !taken; ++c) {
      const FrameLength& length = candidates[c].length;
      if (length.kind == FrameLength::Kind::NeedMore ||
          (length.kind == FrameLength::Kind::Known && length.bytes > n)) {
        waiting = true;
        // An answer that agrees with its request so far is waited for: its
        // first bytes may also make a request by chance.
        if (candidates[c].taken == Taken::Answer && AnswerPrefixAgrees(pending_, buffer_)) break;
        continue;
      }
      if (length.kind != FrameLength::Kind::Known || !FrameCompleteAt(0, length.bytes)) continue;
      if (buffer_[0] > 247) continue;
      const Bytes frame = Slice(buffer_, 0, length.bytes);
      if (candidates[c].taken == Taken::Answer && !AnswerAgrees(pending_, frame)) continue;
      if (candidates[c].taken == Taken::Request && !RequestAgrees(frame)) continue;
      Emit(length.bytes, candidates[c].taken, out);
      taken = true;
    }
    if (taken) continue;
    // A frame whose layout wants more bytes is waited for, across a pause in
    // it too, until the line stays quiet.
    if (waiting && (!bounded || quietMs < holdMs_)) return;

    // No layout: a valid checksum where the silence follows, or the next
    // frame (a request and its answer without a pause between them).
    std::size_t end = 0;
    for (std::size_t p = kShortestFrame; p <= n && !end; ++p) {
      const bool silence = p == n ? quiet : SilenceBefore(p) >= t35Ms_ - kSlackMs;
      if (!silence && (p == n || buffer_[p] != buffer_[0])) continue;
      if (!FrameCompleteAt(0, p)) continue;
      if (silence || KnownFrameAt(p)) end = p;
    }
    if (end && buffer_[0] <= 247) {
      // The answer to the request waiting, unless that answer has a layout
      // (which this frame did not fit).
      const bool answer =
          havePending_ && buffer_[0] == pending_[0] && (buffer_[1] & 0x7F) == pending_[1] &&
          AnswerLength(pending_, Slice(buffer_, 0, end)).kind == FrameLength::Kind::NoLayout;
      Emit(end, answer ? Taken::Answer : Taken::Request, out);
      continue;
    }

    // Bytes of a layout's length that fail the checksum and are followed by
    // silence: a frame damaged on the way, whatever pauses came inside it.
    std::size_t damagedEnd = 0;
    bool damagedUnclear = false;
    for (std::size_t c = 0; c < count && !damagedEnd; ++c) {
      const FrameLength& length = candidates[c].length;
      if (length.kind != FrameLength::Kind::Known || length.bytes < kShortestFrame ||
          length.bytes > n) {
        continue;
      }
      if (length.bytes == n) {
        if (quiet) damagedEnd = n;
        damagedUnclear = !quiet;
      } else if (SilenceBefore(length.bytes) >= t35Ms_ - kSlackMs) {
        damagedEnd = length.bytes;
      }
    }
    if (damagedEnd) {
      EmitJunk(damagedEnd, out);
      continue;
    }
    if (damagedUnclear) return;  // until the silence after it shows
    // A frame that may still end where its checksum fits is waited for;
    // bytes that begin no frame are searched for the next one at once.
    const bool plausible = n >= 2 && buffer_[0] <= 247 && KnownFunction(buffer_[1] & 0x7F);
    if (!bounded && (n < 2 || plausible) && n <= kMostHeld) return;
    // Bytes that make no frame: up to a frame further on, or up to the silence.
    const std::size_t limit = bounded ? gap : n;
    std::size_t next = 0;
    for (std::size_t s = 1; s + kShortestFrame <= limit && !next; ++s) {
      if (KnownFrameAt(s) || (bounded && FrameCompleteAt(s, gap))) next = s;
    }
    if (next) {
      EmitJunk(next, out);
      continue;
    }
    if (bounded) {
      EmitJunk(gap, out);
      continue;
    }
    if (n > kMostHeld) {
      EmitJunk(n - kMostHeld / 2, out);
      continue;
    }
    return;
  }
}

void BusFramer::Flag(BusEvent& event, std::size_t length) {
  double inner = 0;
  for (std::size_t i = 1; i < length; ++i) inner = std::max(inner, SilenceBefore(i));
  if (lastEndMs_ >= 0) {
    const double gap = std::max(0.0, stamps_[0] - lastEndMs_ - characterMs_);
    if (gap < t35Ms_ - kSlackMs) event.flags.push_back("gap " + MsText(gap, t35Ms_) + " < t3.5");
  }
  if (inner > t15Ms_ + kSlackMs) {
    event.flags.push_back("inner gap " + MsText(inner, t15Ms_) + " > t1.5");
  }
}

void BusFramer::Emit(std::size_t length, Taken taken, std::vector<BusEvent>& out) {
  BusEvent event;
  event.bytes = Slice(buffer_, 0, length);
  event.startMs = stamps_[0];
  event.atMs = stamps_[length - 1];
  Flag(event, length);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
  stamps_.erase(stamps_.begin(), stamps_.begin() + static_cast<long>(length));
  lastEndMs_ = event.atMs;
  const bool exception = (event.bytes[1] & 0x80) != 0;
  switch (taken) {
    case Taken::Answer:
      event.kind = exception ? BusEvent::Kind::Exception : BusEvent::Kind::Answer;
      event.meaning = DescribeAnswer(pending_, event.bytes);
      event.rttMs = event.atMs - pendingEndMs_;
      havePending_ = false;
      lastUnanswered_.clear();
      break;
    case Taken::AnswerAlone:
      if (havePending_) CloseUnanswered(event.startMs, out);
      event.kind = exception ? BusEvent::Kind::Exception : BusEvent::Kind::Answer;
      event.meaning = DescribeAnswer({}, event.bytes);
      event.paired = false;
      break;
    case Taken::Request:
      if (havePending_) CloseUnanswered(event.startMs, out);
      event.kind = BusEvent::Kind::Request;
      event.meaning = DescribeRequest(event.bytes);
      event.attempt = event.bytes == lastUnanswered_ ? attempt_ + 1 : 1;
      attempt_ = event.attempt;
      lastUnanswered_.clear();
      // Nobody answers a broadcast.
      if (event.bytes[0] != 0) {
        havePending_ = true;
        pending_ = event.bytes;
        pendingEndMs_ = event.atMs;
      }
      break;
  }
  out.push_back(std::move(event));
}

void BusFramer::EmitJunk(std::size_t count, std::vector<BusEvent>& out) {
  BusEvent event;
  // A frame's worth of bytes between silences is a frame damaged on the way.
  const bool wholeRun = count == buffer_.size() || SilenceBefore(count) >= t35Ms_ - kSlackMs;
  event.kind =
      count >= kShortestFrame && wholeRun ? BusEvent::Kind::CrcError : BusEvent::Kind::Noise;
  event.bytes = Slice(buffer_, 0, count);
  event.startMs = stamps_[0];
  event.atMs = stamps_[count - 1];
  if (event.kind == BusEvent::Kind::CrcError) Flag(event, count);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(count));
  stamps_.erase(stamps_.begin(), stamps_.begin() + static_cast<long>(count));
  lastEndMs_ = event.atMs;
  out.push_back(std::move(event));
}

void BusFramer::CloseUnanswered(double atMs, std::vector<BusEvent>& out) {
  BusEvent event;
  event.kind = BusEvent::Kind::Unanswered;
  event.bytes = pending_;
  event.meaning = DescribeRequest(pending_);
  event.startMs = event.atMs = atMs;
  event.rttMs = atMs - pendingEndMs_;
  havePending_ = false;
  lastUnanswered_ = pending_;
  out.push_back(std::move(event));
}

void BusFramer::Expire(double nowMs, std::vector<BusEvent>& out) {
  if (havePending_ && buffer_.empty() && nowMs - pendingEndMs_ >= answerTimeoutMs_) {
    CloseUnanswered(pendingEndMs_ + answerTimeoutMs_, out);
  }
}

std::vector<BusEvent> BusFramer::Feed(const std::uint8_t* bytes, std::size_t count, double atMs) {
  std::vector<BusEvent> out;
  if (count == 0) return out;
  if (buffer_.empty()) Expire(atMs, out);
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  stamps_.insert(stamps_.end(), count, atMs);
  Resolve(0, out);
  return out;
}

std::vector<BusEvent> BusFramer::Idle(double nowMs) {
  std::vector<BusEvent> out;
  if (!buffer_.empty()) Resolve(nowMs - stamps_.back(), out);
  Expire(nowMs, out);
  return out;
}

std::vector<BusEvent> BusFramer::Finish(double nowMs) {
  std::vector<BusEvent> out;
  Resolve(std::numeric_limits<double>::infinity(), out);
  if (!buffer_.empty()) EmitJunk(buffer_.size(), out);
  if (havePending_) CloseUnanswered(std::max(nowMs, pendingEndMs_), out);
  return out;
}

bool ParseStampedLine(const std::string& line, StampedChunk* chunk, bool* empty) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::string token;
  *empty = false;
  if (!(in >> token)) {
    *empty = true;
    return true;
  }
  char* end = nullptr;
  const double us = std::strtod(token.c_str(), &end);
  if (end == token.c_str() || *end != '\0' || !(us >= 0)) return false;
  chunk->atMs = us / 1000.0;
  chunk->bytes.clear();
  bool first = true;
  while (in >> token) {
    if (first && (token == ">" || token == "<")) {  // the direction a relay saw; not needed
      first = false;
      continue;
    }
    first = false;
    if (token.size() > 2) return false;
    const long value = std::strtol(token.c_str(), &end, 16);
    if (*end != '\0') return false;
    chunk->bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return !chunk->bytes.empty();
}

}  // namespace qmxcli
