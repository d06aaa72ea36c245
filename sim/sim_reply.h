// Pieces the request handlers of the controller model share (sim_model.cpp,
// sim_files.cpp): fields of a request frame and the making of an answer or a
// refusal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sim_model.h"

namespace qmxsim::detail {

inline std::uint16_t Be16(const Bytes& f, std::size_t at) {
  return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}
inline std::uint32_t Be32(const Bytes& f, std::size_t at) {
  return (static_cast<std::uint32_t>(f[at]) << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) |
         f[at + 3];
}
inline std::uint32_t Le32(const Bytes& f, std::size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) |
         (static_cast<std::uint32_t>(f[at + 3]) << 24);
}
inline void PutBe16(Bytes& f, std::uint32_t v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}
inline void PutBe32(Bytes& f, std::uint32_t v) {
  PutBe16(f, v >> 16);
  PutBe16(f, v & 0xFFFF);
}
inline void PutLe16(Bytes& f, std::uint32_t v) {
  f.push_back(static_cast<std::uint8_t>(v));
  f.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& f, std::uint32_t v) {
  PutLe16(f, v & 0xFFFF);
  PutLe16(f, v >> 16);
}

// Answers to the device's own codes begin with the request's four header
// bytes (address, function, sub-function, device id).
inline Bytes Header(const Bytes& req) {
  return Bytes(req.begin(), req.begin() + 4);
}

inline Reply Answer(Bytes frame, std::string note = {}) {
  return Reply{false, std::move(frame), std::move(note)};
}

inline Reply Refuse(const Bytes& req, std::uint8_t code, std::string note) {
  return Reply{false, ExceptionFrame(req, code), std::move(note)};
}

}  // namespace qmxsim::detail
