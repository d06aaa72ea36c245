// A scripted controller on the far end of a pseudo-terminal published as
// COM<n> in a COM folder (QMX_COM_DIR), for tests and benchmarks.
//
// The script is a queue of steps. Each request the library sends consumes
// one step: the responder compares the request with the step's expected
// bytes (exact, CRC included) and then plays the step's answer back: whole,
// in pieces with pauses, late (a delay longer than the host's time-out),
// corrupted, from another address, an exception, or nothing at all. Every
// request is recorded. A request arrives complete when at least 5 bytes
// carry a valid CRC (or when the line stays quiet for 30 ms).
//
// Typical use:
//
//   qmxtest::ComDir dir;                                // sets QMX_COM_DIR
//   qmxtest::ScriptedResponder peer(dir.path(), 1);      // COM1
//   peer.Add(qmxtest::Reply(qmxtest::Hex("F7 41 01 00 12 34 25 D8"),
//                           qmxtest::WithCrc(qmxtest::Hex("F7 41 01 00 12 34 03 01 2A"))));
//   peer.Add(qmxtest::Silent(qmxtest::Hex("F7 2B 0E 03 00 B9 02")));
//   ... QMX_Open("COM1:115200") and the calls under test ...
//   EXPECT_TRUE(peer.Met());          // every step played, no request differed
//   EXPECT_EQ(peer.Received().size(), 2u);
//
// Retries are requests too: a request that gets no answer is sent again by
// the library, so "no answer" for a request with three attempts is three
// Silent steps. Requests that arrive while a step is still pausing wait in
// the line and are taken by the next steps in order.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty_endpoint.h"

namespace qmxtest {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hexadecimal text: "F7 41 01" or "F74101".
Bytes Hex(std::string_view text);
// "F7 41 01", upper case, one blank between bytes.
std::string ToHex(const Bytes& bytes);
// The frame with its CRC-16/MODBUS appended, low byte first.
Bytes WithCrc(Bytes frame);
// A Modbus exception answer: address, function | 0x80, code, CRC.
Bytes ExceptionAnswer(std::uint8_t address, std::uint8_t function, std::uint8_t code);
// The frame with its last byte changed, so that its checksum fails.
Bytes Corrupted(Bytes frame);
// The frame with another address byte and a CRC that is valid for it.
Bytes FromAddress(Bytes frame, std::uint8_t address);

// One step of a script.
struct Step {
  Bytes expect;               // exact request expected; empty accepts any request
  std::vector<Bytes> pieces;  // answer, written piece by piece; none: stay silent
  int delayMs = 0;            // pause before the first piece
  int gapMs = 0;              // pause between pieces
};

// Answer the request with one write, after delayMs (late when longer than
// the host's response time-out).
Step Reply(Bytes expect, Bytes answer, int delayMs = 0);
// Answer the request in pieces, gapMs apart.
Step Pieces(Bytes expect, std::vector<Bytes> pieces, int gapMs);
// Take the request and answer nothing.
Step Silent(Bytes expect);

class ScriptedResponder {
 public:
  // Answers a request that finds the script used up; an empty result is
  // silence.
  using Handler = std::function<Bytes(const Bytes& request)>;

  // Publishes comDir/COM<port> and starts serving it on a thread of its own.
  ScriptedResponder(const std::string& comDir, unsigned port);
  ~ScriptedResponder();
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  bool ok() const { return endpoint_.ok(); }
  qmxsim::PtyEndpoint& endpoint() { return endpoint_; }
  // The baud rate the library set on its side of the line.
  std::uint32_t HostBaud() const { return endpoint_.HostBaud(); }

  // Appends a step (also while the library is already talking).
  void Add(Step step);
  // Serves requests beyond the script (without it they count as mismatches).
  void SetFallback(Handler handler);

  // Waits until every step has been played, its answer written; false when
  // that did not happen within timeoutMs.
  bool WaitDone(int timeoutMs = 5000);
  // Waits until at least count requests have arrived.
  bool WaitReceived(std::size_t count, int timeoutMs = 5000);

  // Every request received so far, in order.
  std::vector<Bytes> Received() const;
  // Requests that differed from their step, or came with no step and no
  // fallback, as readable lines.
  std::vector<std::string> Mismatches() const;
  // Success when every step has been played and nothing mismatched; a step
  // whose answer is still being written is waited for (at most 500 ms).
  ::testing::AssertionResult Met() const;

 private:
  void Serve();
  void Handle(const Bytes& request);
  // Sleeps up to ms; false when the responder is stopping.
  bool Pause(int ms);

  qmxsim::PtyEndpoint endpoint_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Step> steps_;
  std::size_t nextStep_ = 0;
  std::size_t played_ = 0;
  Handler fallback_;
  std::vector<Bytes> received_;
  std::vector<std::string> mismatches_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qmxtest
