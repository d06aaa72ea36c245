/*
 * Plays the far end of a serial line from a script. A thread gathers bytes into requests, hands
 * each to the next step, and writes that step's answer in pieces with the delays it asks for; once
 * the steps are used up, a fallback answers if one is set. The mutex guards the script, the
 * counters and the logs shared with the test, and the condition variable wakes both waiting tests
 * and a pausing thread. Frame helpers build the answers, intact or deliberately damaged.
 */
#include "scripted_responder.h"

#include <chrono>
#include <cstdio>

#include "core/crc16.h"

namespace qmxtest {

Bytes Hex(std::string_view text) {
  Bytes bytes;
  // -1 means no first digit is held. Other characters are skipped, and a single digit left at the
  // end is dropped: "F7 4" gives only F7.
  int high = -1;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
    text += piece;
  }
  return text;
}

Bytes WithCrc(Bytes frame) {
  std::uint16_t crc = qmx::Crc16Modbus(frame.data(), frame.size());
  // Low byte first, as Modbus sends its CRC: 0x1234 goes out as 34 12.
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

Bytes ExceptionAnswer(std::uint8_t address, std::uint8_t function, std::uint8_t code) {
  // The top bit marks an exception, so function 0x41 is answered as 0xC1.
  return WithCrc({address, static_cast<std::uint8_t>(function | 0x80), code});
}

Bytes Corrupted(Bytes frame) {
  // XOR with a nonzero value always changes the byte, so a frame that ended in its right CRC no
  // longer checks.
  if (!frame.empty()) frame.back() ^= 0x5A;
  return frame;
}

Bytes FromAddress(Bytes frame, std::uint8_t address) {
  if (frame.size() < 2) return frame;
  // The old CRC covered the old address, so it is cut off and computed anew.
  frame.resize(frame.size() - 2);
  frame[0] = address;
  return WithCrc(std::move(frame));
}

Step Reply(Bytes expect, Bytes answer, int delayMs) {
  return Step{std::move(expect), {std::move(answer)}, delayMs, 0};
}

Step Pieces(Bytes expect, std::vector<Bytes> pieces, int gapMs) {
  return Step{std::move(expect), std::move(pieces), 0, gapMs};
}

Step Silent(Bytes expect) {
  return Step{std::move(expect), {}, 0, 0};
}

ScriptedResponder::ScriptedResponder(const std::string& comDir, unsigned port)
    : endpoint_(comDir, port) {
  if (endpoint_.ok()) thread_ = std::thread([this] { Serve(); });
}

ScriptedResponder::~ScriptedResponder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a Pause between its test and its sleep cannot miss the wake-up.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScriptedResponder::Add(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back(std::move(step));
}

void ScriptedResponder::SetFallback(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

bool ScriptedResponder::WaitDone(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With no steps added, this is true at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return played_ >= steps_.size(); });
}

bool ScriptedResponder::WaitReceived(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return received_.size() >= count; });
}

std::vector<Bytes> ScriptedResponder::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> ScriptedResponder::Mismatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatches_;
}

::testing::AssertionResult ScriptedResponder::Met() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The library may have its answer before this thread has counted the step
  // as played: a step whose answer is being written is waited for briefly.
  changed_.wait_for(lock, std::chrono::milliseconds(500),
                    [this] { return !mismatches_.empty() || played_ >= steps_.size(); });
  if (mismatches_.empty() && played_ >= steps_.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << played_ << " of " << steps_.size() << " steps played";
  for (const std::string& line : mismatches_) failure << "\n  " << line;
  return failure;
}

bool ScriptedResponder::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Sleeps on the condition variable, so the destructor can cut a long delay short; false tells
  // the caller to write nothing more.
  if (ms > 0) changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
  return !stop_;
}

void ScriptedResponder::Serve() {
  Bytes pending;
  std::uint8_t buffer[512];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    // An idle line is polled every 10 ms to notice a stop; after a partial request, 30 ms of
    // silence ends it.
    std::size_t got = endpoint_.Read(buffer, sizeof buffer, pending.empty() ? 10 : 30);
    if (got == 0) {
      // The line went quiet on an incomplete request: take it as it is.
      if (!pending.empty()) {
        Handle(pending);
        pending.clear();
      }
      continue;
    }
    pending.insert(pending.end(), buffer, buffer + got);
    // A CRC run over a frame together with its own CRC gives 0, so the end of a request is found
    // without knowing its length.
    if (pending.size() >= 5 && qmx::Crc16Modbus(pending.data(), pending.size()) == 0) {
      Handle(pending);
      pending.clear();
    }
  }
}

void ScriptedResponder::Handle(const Bytes& request) {
  Step step;
  bool scripted = false;
  Handler fallback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(request);
    if (nextStep_ < steps_.size()) {
      step = steps_[nextStep_++];
      scripted = true;
      // An empty expectation accepts any request. After a mismatch the step is still played, so
      // the exchange goes on and Met reports the difference.
      if (!step.expect.empty() && step.expect != request) {
        mismatches_.push_back("request " + std::to_string(received_.size()) + ": expected " +
                              ToHex(step.expect) + ", got " + ToHex(request));
      }
    } else if (fallback_) {
      // The handler is copied here and called after the lock is released, so it may use this
      // object's locking methods without a deadlock.
      fallback = fallback_;
    } else {
      mismatches_.push_back("request " + std::to_string(received_.size()) +
                            " beyond the script: " + ToHex(request));
    }
  }
  // Wakes WaitReceived before any answer goes out, so a test can act while the step's delay runs.
  changed_.notify_all();
  if (!scripted) {
    if (fallback) {
      Bytes answer = fallback(request);
      if (!answer.empty()) endpoint_.Write(answer.data(), answer.size());
    }
    return;
  }
  bool running = Pause(step.delayMs);
  for (std::size_t index = 0; running && index < step.pieces.size(); ++index) {
    if (index > 0) running = Pause(step.gapMs);
    if (running) endpoint_.Write(step.pieces[index].data(), step.pieces[index].size());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted only after the last piece is written, so WaitDone does not return while an answer is
    // still going out. A silent step has no pieces and counts after its delay.
    ++played_;
  }
  changed_.notify_all();
}

}  // namespace qmxtest
