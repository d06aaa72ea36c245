/*
 * Turns the library's tapped frames into sorted results by pairing each received frame with the
 * request sent last. Drain decodes the new frames and hands each event to Take, which remembers a
 * sent request and files its outcome by function code. EndOfJob has to follow a job's last
 * request, because a list with no outcome is otherwise noticed only when the next request goes
 * out.
 */
#include "snapshot/trace_capture.h"

#include "live/frame_feed.h"

namespace qmxcli {

void TraceCapture::Drain() {
  for (const QMX_FRAME& entry : TakeNewFrames()) {
    if (std::optional<FrameEvent> event = decoder_.Feed(entry)) Take(*event);
  }
}

void TraceCapture::Forget() {
  // Frames still waiting are taken first, so that they are cleared here too and do not turn up
  // after the reset. Values, unreadable ids and refusedIds stay.
  Drain();
  identAnswers.clear();
  alarmPages.clear();
  refusedLists.clear();
  unansweredLists.clear();
}

void TraceCapture::EndOfJob() {
  Drain();
  CheckAnswered();
}

void TraceCapture::CheckAnswered() {
  if (!answered_ && request_.size() >= 6 && request_[1] == 0x41 && request_[2] == 0x04) {
    refusedLists.push_back(ListIds(request_));
  }
  answered_ = true;
}

std::vector<std::uint16_t> TraceCapture::ListIds(const Bytes& request) {
  std::vector<std::uint16_t> ids;
  // Ids start at byte 4 and the last two bytes are left out: a 10-byte request gives the ids at 4
  // and 6.
  for (std::size_t at = 4; at + 4 <= request.size(); at += 2) {
    ids.push_back(static_cast<std::uint16_t>(Be16(request, at)));
  }
  return ids;
}

void TraceCapture::Take(const FrameEvent& event) {
  if (event.tx()) {
    CheckAnswered();
    request_ = event.bytes;
    answered_ = false;
    return;
  }
  // Echoes and dropped frames are not the request's answer; its answer or
  // time-out follows.
  if (event.kind == FrameEvent::Kind::Invalid) return;
  answered_ = true;
  if (request_.size() < 6) return;
  const std::uint16_t code = static_cast<std::uint16_t>(request_[1] << 8 | request_[2]);
  const Bytes& a = event.bytes;
  if (event.kind == FrameEvent::Kind::Exception) {
    if (code == 0x4104) refusedLists.push_back(ListIds(request_));
    if (code == 0x4101) {
      const auto id = static_cast<std::uint16_t>(Be16(request_, 4));
      refusedIds[id] = event.exception;
      // Unknown or unreadable: the controller keeps no value to play back.
      if (event.exception == 2) unreadable.insert(id);
    }
    return;
  }
  if (event.kind == FrameEvent::Kind::Timeout) {
    if (code == 0x4104) unansweredLists.push_back(ListIds(request_));
    return;
  }
  if (event.kind != FrameEvent::Kind::Answer) return;
  const std::size_t end = a.size() - 2;
  switch (code) {
    case 0x4101:
      if (a.size() >= 10 && 8u + a[7] <= end) {
        const auto id = static_cast<std::uint16_t>(Be16(request_, 4));
        if (a[6] == 0) {
          unreadable.insert(id);
        } else {
          values[id] = {a[6], Bytes(a.begin() + 8, a.begin() + 8 + a[7])};
        }
      }
      break;
    case 0x4104:
      // A record is id, type, length and data, so one at 4 with 4 data bytes puts the next at 12.
      // A record that would run past end stops the loop; those before it are kept.
      for (std::size_t at = 4; at + 4 <= end && at + 4 + a[at + 3] <= end; at += 4 + a[at + 3]) {
        const auto id = static_cast<std::uint16_t>(Be16(a, at));
        if (a[at + 2] == 0) {
          unreadable.insert(id);
        } else {
          values[id] = {a[at + 2], Bytes(a.begin() + static_cast<long>(at) + 4,
                                         a.begin() + static_cast<long>(at) + 4 + a[at + 3])};
        }
      }
      break;
    case 0x2B0E:
      identAnswers.push_back(a);
      break;
    case 0x6503:
    case 0x6504:
      alarmPages.push_back(a);
      break;
    default:
      break;
  }
}

}  // namespace qmxcli
