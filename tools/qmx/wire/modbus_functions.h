// The layouts of Modbus RTU frames on any line: the standard function codes
// (01-06, 07, 08, 0B, 0C, 0F, 10, 11, 14-18, 2B/0E, 2B/0D, exceptions) and
// the controller's own codes, as requests and as answers, and what their
// fields mean ("read holding registers 100, quantity 2"). Lengths count the
// whole frame, address and checksum included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qmxcli {

using Bytes = std::vector<std::uint8_t>;

struct FrameLength {
  enum class Kind {
    Known,     // the layout gives the length (bytes)
    NeedMore,  // the bytes that tell the length have not all come
    NoLayout,  // no layout tells the length: the checksum and the silence must
  };
  Kind kind = Kind::NoLayout;
  std::size_t bytes = 0;
};

// A function code this framer knows the layouts of (standard or the controller's).
bool KnownFunction(std::uint8_t function);
bool StandardFunction(std::uint8_t function);

// The length of the request that starts with prefix.
FrameLength RequestLength(const Bytes& prefix);
// The length of the answer to request that starts with prefix (an exception
// is 5 bytes); NoLayout when prefix is not from request's address and function.
FrameLength AnswerLength(const Bytes& request, const Bytes& prefix);
// The length of a standard answer without its request (a listener that came
// in between a request and its answer).
FrameLength AnswerLengthAlone(const Bytes& prefix);
// Whether a whole answer frame agrees with its request beyond its length:
// echoes repeat the request, counts match the quantity asked for.
bool AnswerAgrees(const Bytes& request, const Bytes& answer);
// Whether the first bytes of an answer show it to be the answer to request
// before it is whole: the byte count of a standard read is that of the
// quantity asked for. False where the first bytes say nothing of the kind.
bool AnswerPrefixAgrees(const Bytes& request, const Bytes& prefix);
// Whether a whole request frame keeps the standard's limits: quantities
// within range, byte counts that match them, a coil written on or off.
bool RequestAgrees(const Bytes& request);

struct FrameMeaning {
  std::string function;  // "FC03", "FC2B/0E", or the controller's "0x4101"
  std::string name;      // "read holding registers", "read variable"
  std::string text;      // "read holding registers 100, quantity 2"
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

// A request frame (checksum valid).
FrameMeaning DescribeRequest(const Bytes& request);
// An answer or exception frame; request may be empty (not seen).
FrameMeaning DescribeAnswer(const Bytes& request, const Bytes& answer);

}  // namespace qmxcli
