/*
 * Keeps a bounded list of failed write items, pairs of an id and a status, and renders it as text
 * on request. Clearing, appending and formatting take the same mutex in one function-local state,
 * so a reader sees whole entries while another thread records. Once the list is full, further
 * failures are dropped.
 */
#include "worker/write_errors.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

struct WriteError {
  std::uint16_t id;
  std::uint16_t status;
};

// The worker records, a host thread reads: under a small lock of their own.
struct WriteErrorState {
  platform::Mutex* mutex = platform::MutexCreate();
  WriteError items[kWriteErrorCapacity] = {};
  std::size_t count = 0;
};

WriteErrorState& State() {
  static WriteErrorState state;
  return state;
}

}  // namespace

void ClearWriteErrors() {
  WriteErrorState& state = State();
  platform::TimedLock guard(state.mutex, platform::kWaitForever);
  state.count = 0;
}

void RecordWriteError(std::uint16_t id, std::uint16_t status) {
  WriteErrorState& state = State();
  platform::TimedLock guard(state.mutex, platform::kWaitForever);
  if (state.count < kWriteErrorCapacity) state.items[state.count++] = {id, status};
}

std::int32_t FormatWriteErrors(char* text, std::size_t capacity) {
  if (!text || capacity == 0) return 0;
  text[0] = '\0';
  WriteErrorState& state = State();
  platform::TimedLock guard(state.mutex, platform::kWaitForever);
  std::size_t used = 0;
  std::int32_t listed = 0;
  for (std::size_t i = 0; i < state.count; ++i) {
    char item[16];
    const int length = std::snprintf(item, sizeof item, "%s0x%04X;0x%04X", i ? "|" : "",
                                     state.items[i].id, state.items[i].status);
    // The + 1 is the NUL: the first item takes 13 characters and later ones 14 with their bar, so
    // capacity 14 holds one item and 28 holds two (13 + 14 + 1).
    if (length < 0 || used + static_cast<std::size_t>(length) + 1 > capacity) break;
    std::memcpy(text + used, item, static_cast<std::size_t>(length) + 1);
    used += static_cast<std::size_t>(length);
    ++listed;
  }
  return listed;
}

}  // namespace qmx
