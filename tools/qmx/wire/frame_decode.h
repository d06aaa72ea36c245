// Decoding of the frames the library exchanges with the controller into
// events people read ("tx 0x4101 read 0x1104", "rx 0x4101 0x1104 UInt16 300
// (412 us)"), from the library's frame tap or from a capture of the line.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qmxlib.h"
#include "qmxlib_protocol.h"

namespace qmxcli {

using Bytes = std::vector<std::uint8_t>;

// The Modbus name of an exception code: "illegal data address" for 2;
// "unknown exception" for a code without a name.
std::string ExceptionName(int code);
// "exception 2, illegal data address (0x8002)"
std::string ExceptionText(int code);
// The library's name of a request code: "ReadVariable" for 0x4101.
std::string RequestName(std::uint16_t code);

// "F7 41 01": the bytes in hex, separated by blanks.
std::string BytesHex(const Bytes& bytes);

struct FrameEvent {
  enum class Kind {
    Request,    // a request sent
    Answer,     // a valid answer
    Exception,  // a valid exception answer
    Timeout,    // no valid answer within the time-out
    Invalid,    // bytes that are no answer to the request (address, checksum, length)
  };
  Kind kind = Kind::Request;
  double atMs = -1;         // since the start of the trace; -1 when unknown
  std::uint16_t code = 0;   // the request code (0x4101); for an answer, its request's
  std::string meaning;      // "read 0x1104", "0x1104 UInt16 300"
  int attempt = 1;          // requests: 2 and 3 are retries of the same request
  int exception = 0;        // Exception: the Modbus exception code
  double rttMs = -1;        // answers and time-outs: time since the request
  std::int64_t rttUs = -1;  // the same in microseconds, when the frame tap measured it
  std::string dropped;      // frames the library dropped: "crc", "echo", "other request", ...
  Bytes bytes;

  bool tx() const { return kind == Kind::Request; }
};

// "   0.012 tx 0x4101 read 0x1104" (the time only when known).
std::string EventText(const FrameEvent& event);
nlohmann::ordered_json EventJson(const FrameEvent& event);

// The meaning of one request frame, without state: code and text.
FrameEvent DecodeRequest(const Bytes& request);
// The meaning of an answer to request (an empty answer is a time-out).
FrameEvent DecodeAnswer(const Bytes& request, const Bytes& answer);

// Pairs requests with their answers and recognises retries: a request that
// repeats the one before it after a time-out is its next attempt.
class FrameDecoder {
 public:
  FrameEvent Request(const Bytes& request, double atMs);
  // An empty answer is a time-out.
  FrameEvent Answer(const Bytes& answer, double atMs);

 private:
  Bytes lastRequest_;
  double lastRequestAt_ = -1;
  bool lastFailed_ = false;
  int attempt_ = 0;
};

// Decodes the library's frame tap (QMX_ReadFrames) entry by entry: each
// request, and each answer, time-out, echo or dropped frame against the
// request before it, with the round trip from the tap's own time stamps.
class TapDecoder {
 public:
  // Times count from startUs (0: from the first entry fed).
  explicit TapDecoder(std::uint64_t startUs = 0);
  std::optional<FrameEvent> Feed(const QMX_FRAME& entry);

 private:
  std::uint64_t startUs_ = 0;
  Bytes request_;
  std::uint64_t requestUs_ = 0;
};

}  // namespace qmxcli
