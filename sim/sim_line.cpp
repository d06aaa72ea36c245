/*
 * Gathers received bytes in held_ until a chunk fills or the latency counted from its first byte
 * runs out; zero latency bypasses both. Arrive hands out an overdue remainder before adding new
 * bytes, which keeps the stream in order, and TakeDue releases a partial chunk once dueUs is
 * reached.
 */
#include "sim_line.h"

#include <algorithm>

namespace qmxsim {

void UsbReceiver::Configure(int latencyMs, int chunk) {
  latencyUs_ = std::max(0, latencyMs) * 1000ll;
  chunk_ = static_cast<std::size_t>(std::max(1, chunk));
}

std::vector<Bytes> UsbReceiver::Arrive(std::int64_t nowUs, std::span<const std::uint8_t> bytes) {
  std::vector<Bytes> out;
  if (passThrough()) {
    if (!held_.empty()) out.push_back(std::move(held_));
    held_.clear();
    if (!bytes.empty()) out.emplace_back(bytes.begin(), bytes.end());
    return out;
  }
  if (Bytes due = TakeDue(nowUs); !due.empty()) out.push_back(std::move(due));
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (held_.empty()) firstUs_ = nowUs;
    // The inner min keeps the unsigned subtraction from wrapping after Configure made the chunk
    // smaller than what is held: with 10 bytes held and a chunk of 4, take is 0 and the 10 bytes
    // go out together.
    const std::size_t take = std::min(chunk_ - std::min(chunk_, held_.size()), bytes.size() - at);
    held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    if (held_.size() >= chunk_) {
      out.push_back(std::move(held_));
      held_.clear();
    }
  }
  return out;
}

Bytes UsbReceiver::TakeDue(std::int64_t nowUs) {
  if (held_.empty() || nowUs < dueUs()) return {};
  Bytes due = std::move(held_);
  held_.clear();
  return due;
}

}  // namespace qmxsim
