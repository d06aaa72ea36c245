/*
 * Plays the controller on a pseudo terminal. Start fills the state and launches one thread; Run
 * reads bytes, lets the framer cut them into frames and gives each accepted frame to Process,
 * which decides on the answer under the lock and passes it to Send. The public methods reach the
 * same state through mutex_, and changed_ wakes the thread for stopping and wakes callers that
 * wait for the line to go up or down. While the thread lives, it alone opens and closes the
 * terminal, so it may use the endpoint without the lock. Times are microseconds or milliseconds
 * since start_.
 */
#include "simulator.h"

#ifdef __linux__
#include <pthread.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "qmxlib_protocol.h"
#include "sim_values.h"

namespace qmxsim {

namespace {

constexpr int kBitsPerByte = 11;  // start, 8 data, parity, stop

// Live values and running functions are worked out for the moment of the call. Getters run this
// under the lock before they read, or they would return the state of an earlier moment.
void BringUpToDate(ControllerState& s, std::int64_t nowMs) {
  for (auto& [id, v] : s.variables) AdvanceLive(v, nowMs);
  AdvanceFunctions(s, nowMs);
}

}  // namespace

// Start sets start_ anew; the value given here lets NowUs work before that.
Simulator::Simulator() : start_(std::chrono::steady_clock::now()) {}

// Stop joins the thread. Destroying a std::thread that is still joinable would end the program.
Simulator::~Simulator() {
  Stop();
}

// The steady clock does not jump when the host's wall clock is set.
std::int64_t Simulator::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

// Eight bytes at 115200 baud are 88 bits and take 763 microseconds. The lower limit of 1 avoids a
// division by zero.
std::int64_t Simulator::WireUs(std::size_t bytes) const {
  const std::uint32_t baud = std::max<std::uint32_t>(1, state_.baud);
  return static_cast<std::int64_t>(bytes) * kBitsPerByte * 1000000 / baud;
}

// Everything the thread reads is set before it is launched. When the terminal cannot be opened, no
// thread is started, but the old state and log are already replaced.
bool Simulator::Start(const std::string& comDir, unsigned port, const Scenario& scenario) {
  if (running_.load()) {
    error_ = "already running";
    return false;
  }
  std::lock_guard lock(mutex_);
  // Zero of the simulator's time. It must come before the clock and the live values below, which
  // are set for time 0.
  start_ = std::chrono::steady_clock::now();
  comDir_ = comDir;
  port_ = port;
  state_ = scenario.controller;
  // The qualified name is needed because the member SetClock would hide the free function.
  if (scenario.clockFromHost)
    qmxsim::SetClock(state_, HostLocalSeconds(), 0);
  else
    state_.clockSetMs = 0;
  for (auto& [id, v] : state_.variables) StartLive(v, 0);
  faults_ = FaultPlan(scenario.faultSeed);
  for (const FaultRule& rule : scenario.faults) faults_.Add(rule);
  checkHostBaud_ = scenario.checkHostBaud;
  pace_ = scenario.pace;
  gapMs_ = scenario.gapMs;
  silent_ = false;
  log_.clear();
  wire_ = WireStats{};
  wantLineUp_ = true;
  lineDownUntilUs_ = -1;
  line_ = scenario.line;
  usb_.Reset();
  requestsHandled_ = 0;
  comeBackPort_ = 0;
  dropouts_ = 0;
  endpoint_ = std::make_unique<PtyEndpoint>(comDir, port, /*exclusive=*/true);
  if (!endpoint_->ok() || endpoint_->linkPath().empty()) {
    error_ = endpoint_->problem().empty()
                 ? "cannot publish a terminal as " + comDir + "/COM" + std::to_string(port)
                 : endpoint_->problem();
    endpoint_.reset();
    return false;
  }
  error_.clear();
  // Must be cleared before the launch; still set from an earlier Stop, it would end Run's loop at
  // once.
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The folder belongs to the simulator from here on. It is removed right away if Start fails, and
// otherwise by Stop, which looks at ownsComDir_.
bool Simulator::StartInTempDir(unsigned port, const Scenario& scenario) {
  std::string dir = MakeTempComDir();
  if (dir.empty()) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  if (!Start(dir, port, scenario)) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return false;
  }
  ownsComDir_ = true;
  return true;
}

// May be called without a Start and more than once. The lock is let go before the join, because
// the thread needs it to reach its end.
void Simulator::Stop() {
  {
    // Setting the flag under the lock closes the moment between a sleeper's test and its wait, in
    // which the wake-up would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  {
    // After the join, since the thread holds a plain pointer to the endpoint while it runs.
    std::lock_guard lock(mutex_);
    endpoint_.reset();
  }
  running_ = false;
  // Last, when the terminal published in the folder is gone.
  if (ownsComDir_) {
    std::error_code ignored;
    std::filesystem::remove_all(comDir_, ignored);
    ownsComDir_ = false;
  }
}

unsigned Simulator::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::string Simulator::LinkPath() const {
  std::lock_guard lock(mutex_);
  // Empty while the line is down.
  return endpoint_ ? endpoint_->linkPath() : std::string();
}

std::string Simulator::SlavePath() const {
  std::lock_guard lock(mutex_);
  return endpoint_ ? endpoint_->slavePath() : std::string();
}

// Returns true when the full time passed and false when the simulator is stopping.
bool Simulator::Sleep(std::int64_t ms) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return stopping_.load(); });
}

// Takes a point in time, not a duration, so a caller that is late does not wait longer for it. A
// point already past returns at once.
void Simulator::SleepUntilUs(std::int64_t us) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, start_ + std::chrono::microseconds(us),
                      [this] { return stopping_.load(); });
}

// Call with the lock held. A full log loses its oldest quarter and one more record in one go, so
// that the costly erase at the front is not repeated for each new record: with 1000 records, 251
// go.
void Simulator::Log(FrameRecord::Kind kind, const Bytes& bytes, std::string note) {
  if (log_.size() >= logLimit_)
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() / 4 + 1));
  log_.push_back(FrameRecord{kind, NowUs(), bytes, std::move(note)});
}

void Simulator::SetFrameLogLimit(std::size_t records) {
  std::lock_guard lock(mutex_);
  // With a limit of 0, Log would try to erase a record from an empty log.
  logLimit_ = std::max<std::size_t>(4, records);
}

void Simulator::BringLineUp() {
  // Called with the lock held by the simulator thread only.
  const bool want = wantLineUp_ && lineDownUntilUs_ < 0;
  if (!want && endpoint_) {
    endpoint_.reset();
    // DropOut compares this count, so it notices a loss even when the line is already back.
    ++linesLost_;
    changed_.notify_all();
  } else if (want && !endpoint_) {
    // A replugged adapter may come back under another name.
    const unsigned port = comeBackPort_ != 0 ? comeBackPort_ : port_;
    auto fresh = std::make_unique<PtyEndpoint>(comDir_, port);
    // On failure the endpoint stays empty and the port to come back under is kept, so the next
    // pass of Run tries again.
    if (fresh->ok()) {
      endpoint_ = std::move(fresh);
      port_ = port;
      comeBackPort_ = 0;
    }
    changed_.notify_all();
  }
}

// Records the dropout; BringLineUp closes the terminal on the thread's next pass. When two
// overlap, the later end counts, and a time below 1 ms becomes 1 ms.
void Simulator::StartDropout(std::int64_t downMs, unsigned port) {
  // Called with the lock held.
  lineDownUntilUs_ = std::max(lineDownUntilUs_, NowUs() + std::max<std::int64_t>(1, downMs) * 1000);
  // Zero leaves a port asked for earlier in place.
  if (port != 0) comeBackPort_ = port;
  ++dropouts_;
}

void Simulator::CheckDropouts(bool hostSent) {
  // Called with the lock held by the simulator thread only. A dropout after
  // n requests strikes when the host sends again, so that the n-th answer
  // reached it first (a closing terminal discards what is unread).
  const std::int64_t nowUs = NowUs();
  for (Dropout& d : line_.dropouts) {
    if (d.done) continue;
    const bool byTime = d.atMs >= 0 && nowUs >= d.atMs * 1000;
    // With afterRequests at 3, three requests are handled and the bytes the host sends next set it
    // off. Requests that were ignored do not count.
    const bool byCount = hostSent && d.afterRequests >= 0 &&
                         requestsHandled_ >= static_cast<std::uint64_t>(d.afterRequests);
    if (!byTime && !byCount) continue;
    // Marked so that it strikes once, not on each pass after its time.
    d.done = true;
    StartDropout(d.downMs, d.port);
  }
}

// Arrive returns the chunks that may go out now; the rest stays in usb_ until ReleaseDue. The time
// is taken before each write because Send uses the last one as the moment the answer's end went
// out.
void Simulator::ToHost(PtyEndpoint* ep, std::span<const std::uint8_t> bytes) {
  for (const Bytes& chunk : usb_.Arrive(NowUs(), bytes)) {
    lastWriteUs_ = NowUs();
    ep->Write(chunk.data(), chunk.size());
  }
}

void Simulator::ReleaseDue(PtyEndpoint* ep) {
  if (Bytes due = usb_.TakeDue(NowUs()); !due.empty()) {
    lastWriteUs_ = NowUs();
    ep->Write(due.data(), due.size());
  }
}

// Returns false when the simulator is stopping. The due time is asked for again after each
// release, since more may still be held; a negative one means nothing is.
bool Simulator::WaitOnLine(PtyEndpoint* ep, std::int64_t untilUs) {
  // Chunks the adapter holds go to the host when they fall due meanwhile.
  for (std::int64_t due = usb_.dueUs(); due >= 0 && due <= untilUs; due = usb_.dueUs()) {
    SleepUntilUs(due);
    if (stopping_.load()) return false;
    ReleaseDue(ep);
  }
  SleepUntilUs(untilUs);
  return !stopping_.load();
}

// At 115200 baud a slice is 10 bytes and lasts 954 microseconds. At 9600 the division gives 0, so
// single bytes of about 1.1 ms are sent.
bool Simulator::WireOut(PtyEndpoint* ep, std::span<const std::uint8_t> bytes, std::uint32_t baud) {
  // Slices of about a millisecond, each passed on once it would have arrived
  // on the wire.
  const std::size_t slice = std::max<std::size_t>(1, baud / (kBitsPerByte * 1000));
  // The waits below count from this one start, so that rounding and late wake-ups do not add up
  // over a long frame.
  const std::int64_t startUs = NowUs();
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    const std::size_t stop = std::min(bytes.size(), at + slice);
    if (!WaitOnLine(ep, startUs + static_cast<std::int64_t>(stop) * kBitsPerByte * 1000000 / baud))
      return false;
    ToHost(ep, bytes.subspan(at, stop - at));
  }
  return true;
}

void Simulator::Run() {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "qmx-sim");  // told apart in /proc (benchmarks)
#endif
  // A starting value; the address in the state is set on each pass before bytes are read.
  Framer framer(247);
  std::int64_t frameStartUs = 0;  // when the first byte of the pending frame came
  std::int64_t lastChunkUs = 0;
  std::int64_t innerGapUs = 0;  // the longest pause between its pieces
  while (!stopping_.load()) {
    PtyEndpoint* ep = nullptr;
    int gap = 0;
    bool echo = false;
    bool strict = false;
    bool pace = false;
    std::uint32_t baud = 1;
    {
      // The lock covers short steps and is free during the read, so that other threads can change
      // settings meanwhile.
      std::lock_guard lock(mutex_);
      // The order matters: a dropout that starts now closes the line in this same pass, and one
      // that has run out is cleared in time for BringLineUp to open it again.
      CheckDropouts(false);
      if (lineDownUntilUs_ >= 0 && NowUs() >= lineDownUntilUs_) lineDownUntilUs_ = -1;
      const bool hadLine = endpoint_ != nullptr;
      BringLineUp();
      // A half-received frame belongs to the lost line and must not be joined to bytes from the
      // next one.
      if (hadLine && !endpoint_) {
        framer = Framer(state_.address);
        usb_.Reset();  // what the adapter held is lost with it
      }
      ep = endpoint_.get();
      framer.SetAddress(state_.address);
      gap = gapMs_;
    }
    if (!ep) {
      // Nothing to read from; looks again after 2 ms.
      Sleep(2);
      continue;
    }
    ReleaseDue(ep);
    std::uint32_t lineBaud = 1;
    {
      std::lock_guard lock(mutex_);
      lineBaud = std::max<std::uint32_t>(1, state_.baud);
    }
    const std::int64_t t35Us = qmx_t35_us(lineBaud, kBitsPerByte);
    const std::int64_t t15Us = qmx_t15_us(lineBaud, kBitsPerByte);
    // With part of a frame at hand, the wait is the silence that ends it. With none, 10 ms just
    // limits how long a new setting or a stop goes unnoticed.
    std::int64_t waitUs = framer.pending() ? (gap > 0 ? gap * 1000ll : t35Us) : 10000;
    // Shortens the wait so that a held chunk goes out when it is due and not after the read.
    if (const std::int64_t due = usb_.dueUs(); due >= 0)
      waitUs = std::clamp<std::int64_t>(due - NowUs(), 0, waitUs);
    std::uint8_t buffer[512];
    const bool wasPending = framer.pending();
    const std::size_t got = ep->ReadMicroseconds(buffer, sizeof buffer, waitUs);
    const std::int64_t readUs = NowUs();
    if (got > 0) {
      // The first bytes of a frame fix its start. Later ones widen the longest inner pause, which
      // strict mode compares with t1.5.
      if (!wasPending) {
        frameStartUs = readUs;
        innerGapUs = 0;
      } else {
        innerGapUs = std::max(innerGapUs, readUs - lastChunkUs);
      }
      lastChunkUs = readUs;
    }
    {
      // Settings changed while waiting apply to these bytes already.
      std::lock_guard lock(mutex_);
      // Bytes from the host may set off a dropout that waits for a number of requests.
      if (got > 0) CheckDropouts(true);
      if (lineDownUntilUs_ >= 0) continue;  // gone: these bytes found no adapter
      echo = line_.echo;
      strict = line_.strict;
      pace = pace_;
      baud = std::max<std::uint32_t>(1, state_.baud);
      // Repeated on each pass, so that SetLine takes effect without a restart.
      usb_.Configure(line_.usbLatencyMs, line_.usbChunk);
    }
    if (got > 0 && echo) {
      // A two-wire converter hears the host's own bytes as they go out,
      // whatever the controller makes of them.
      const std::span<const std::uint8_t> sent(buffer, got);
      if (pace)
        WireOut(ep, sent, baud);
      else
        ToHost(ep, sent);
    }
    std::vector<Bytes> frames;
    bool framed = true;
    // No bytes while a frame is pending means silence, so the framer is told to close it. With
    // nothing pending there is nothing to frame.
    if (got > 0)
      frames = framer.Feed(std::span<const std::uint8_t>(buffer, got));
    else if (framer.pending())
      frames = framer.Gap();
    else
      framed = false;
    // The discarded bytes belong to the last Feed or Gap. Without the framed test an idle pass
    // would log the same bytes again.
    if (framed && !framer.lastDiscarded().empty()) {
      std::lock_guard lock(mutex_);
      Log(FrameRecord::Kind::Noise, framer.lastDiscarded(), "not a frame for us");
    }
    // Start of the first frame; for each further one it moves to where the frame before it ended.
    std::int64_t startUs = frameStartUs;
    for (const Bytes& frame : frames) {
      if (stopping_.load()) break;
      // Frames that came in one piece lie back to back on the wire.
      const std::int64_t gapBeforeUs = lineFreeUs_ < 0 ? t35Us : startUs - lineFreeUs_;
      // Paced, the frame ends after its computed wire time, which may lie ahead of the clock.
      // Unpaced, it ended when it was read.
      lineFreeUs_ = pace ? startUs + WireUs(frame.size()) : readUs;
      // The pause is charged to the first frame of the batch; those behind it came in the same
      // read and start from 0.
      const std::int64_t frameInnerGapUs = innerGapUs;
      innerGapUs = 0;
      startUs = lineFreeUs_;
      // A second frame from one read has no gap before it, so strict mode drops it.
      if (strict && (gapBeforeUs < t35Us || frameInnerGapUs > t15Us)) {
        char note[96];
        if (gapBeforeUs < t35Us)
          std::snprintf(note, sizeof note, "strict: gap %.2f ms < t3.5 %.2f ms",
                        gapBeforeUs / 1000.0, t35Us / 1000.0);
        else
          std::snprintf(note, sizeof note, "strict: gap %.2f ms inside > t1.5 %.2f ms",
                        frameInnerGapUs / 1000.0, t15Us / 1000.0);
        std::lock_guard lock(mutex_);
        ++strictDrops_;
        Log(FrameRecord::Kind::Ignored, frame, note);
        continue;
      }
      Process(frame, readUs);
    }
    // A pause measured in bytes that are now used up or discarded must not count against the next
    // frame.
    if (!framer.pending()) innerGapUs = 0;
  }
}

// Decides under the lock what becomes of the request and builds the answer, then releases the lock
// before Send, which may wait long.
void Simulator::Process(const Bytes& request, std::int64_t readUs) {
  Bytes answer;
  FaultDecision faults;
  std::int64_t receivedUs = 0;
  std::int64_t requestWireUs = 0;
  {
    std::lock_guard lock(mutex_);
    receivedUs = NowUs();
    const std::int64_t nowMs = receivedUs / 1000;
    const std::uint32_t hostBaud = endpoint_ ? endpoint_->HostBaud() : 0;
    if (request[0] != state_.address) {  // the address changed while the frame came in
      Log(FrameRecord::Kind::Noise, request, "not a frame for us");
      return;
    }
    std::string why;
    // The first reason that applies is the one logged. None of these requests reaches the model or
    // the fault plan.
    if (silent_)
      why = "silent";
    else if (nowMs < state_.bootUntilMs)
      why = "booting";
    else if (checkHostBaud_ && hostBaud != state_.baud)
      why = "host baud " + std::to_string(hostBaud);
    if (!why.empty()) {
      Log(FrameRecord::Kind::Ignored, request, why);
      return;
    }
    faults = faults_.Decide(request);
    if (faults.ignore || faults.lineDownMs > 0) {
      // Run sees the time on its next pass and closes the terminal; the request itself gets no
      // answer.
      if (faults.lineDownMs > 0) lineDownUntilUs_ = receivedUs + faults.lineDownMs * 1000ll;
      Log(FrameRecord::Kind::Ignored, request, "fault: " + faults.note);
      return;
    }
    Log(FrameRecord::Kind::Rx, request, "");
    ++requestsHandled_;
    // The record is made before the request is handled and gets its note afterwards. The index
    // stays right because the lock is held in between and nothing else is logged.
    const std::size_t rxIndex = log_.size() - 1;
    ++wire_.framesIn;
    wire_.bytesIn += request.size();
    requestWireUs = WireUs(request.size());
    // Counts the computed wire time, whether or not pacing is on.
    wire_.wireMs += requestWireUs / 1000.0;
    Reply reply;
    // A forced exception bypasses HandleRequest, so the request has no effect on the controller's
    // state.
    if (faults.exception >= 0) {
      reply.frame = ExceptionFrame(request, static_cast<std::uint8_t>(faults.exception));
    } else {
      reply = HandleRequest(state_, request, nowMs);
    }
    std::string note = reply.note;
    if (faults.any()) note += (note.empty() ? "fault: " : "; fault: ") + faults.note;
    log_[rxIndex].note = note;
    // With noAnswer the request has been carried out all the same; just the answer is lost.
    if (reply.silent || faults.noAnswer) return;
    answer = reply.frame;
    // The CRC comes before the spoiling; appended afterwards, it would match the damaged bytes and
    // hide the fault.
    AppendCrc(answer);
    SpoilAnswer(faults, answer);
  }
  Send(std::move(answer), faults, requestWireUs, readUs);
}

void Simulator::Send(Bytes frame, const FaultDecision& faults, std::int64_t requestWireUs,
                     std::int64_t readUs) {
  bool pace;
  PtyEndpoint* ep;
  std::uint32_t baud;
  {
    std::lock_guard lock(mutex_);
    pace = pace_;
    // Used below without the lock. This is the thread that would close the endpoint, and it is
    // busy here until Send returns.
    ep = endpoint_.get();
    baud = std::max<std::uint32_t>(1, state_.baud);
  }
  if (!ep) return;
  // The paced wait below counts from the time the request was read, so a fault delay longer than
  // it absorbs it instead of adding to it.
  if (faults.delayMs > 0 && !WaitOnLine(ep, NowUs() + faults.delayMs * 1000ll)) return;
  // On a real line the request's last byte arrives only after its wire time,
  // and a slave answers no earlier than 3.5 characters after it.
  if (pace && !WaitOnLine(ep, readUs + requestWireUs + qmx_t35_us(baud, kBitsPerByte))) return;
  {
    // Logged before the first byte is written, so a host that has the answer also finds its
    // record.
    std::lock_guard lock(mutex_);
    Log(FrameRecord::Kind::Tx, frame, faults.any() ? "fault: " + faults.note : "");
    ++wire_.framesOut;
    wire_.bytesOut += frame.size();
    wire_.wireMs += WireUs(frame.size()) / 1000.0;
  }
  // At least one piece, and no more than there are bytes.
  const std::size_t pieces = std::clamp<std::size_t>(faults.pieces, 1, frame.size());
  const std::span<const std::uint8_t> bytes(frame);
  std::size_t done = 0;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    // Ten bytes in three pieces end at 3, 6 and 10; the last piece takes what rounding left over.
    const std::size_t end =
        piece + 1 == pieces ? frame.size() : frame.size() * (piece + 1) / pieces;
    if (pace) {
      if (!WireOut(ep, bytes.subspan(done, end - done), baud)) return;
    } else {
      ToHost(ep, bytes.subspan(done, end - done));
    }
    done = end;
    // The pause lies between pieces, not after the last one.
    if (piece + 1 < pieces && faults.pauseMs > 0 &&
        !WaitOnLine(ep, NowUs() + faults.pauseMs * 1000ll))
      return;
  }
  // The adapter passes the answer's tail on after its latency; the next
  // request is taken only then, as from a host that waits for the answer.
  if (const std::int64_t due = usb_.dueUs(); due >= 0) WaitOnLine(ep, due);
  // When the last write began: the host cannot have seen the answer's end
  // earlier (a stamp after it would count a preemption as line time).
  lineFreeUs_ = lastWriteUs_;
}

// ---- line -------------------------------------------------------------------

void Simulator::SetAddress(std::uint8_t address) {
  // Run hands the new address to the framer on its next pass. Process checks again, for a frame
  // that was framed under the old one.
  std::lock_guard lock(mutex_);
  state_.address = address;
}

std::uint8_t Simulator::Address() const {
  std::lock_guard lock(mutex_);
  return state_.address;
}

// Changes the controller's side alone. A host still at the old rate gets no answer while
// checkHostBaud_ is set.
void Simulator::SetBaud(std::uint32_t baud) {
  std::lock_guard lock(mutex_);
  state_.baud = baud;
}

std::uint32_t Simulator::Baud() const {
  std::lock_guard lock(mutex_);
  return state_.baud;
}

std::uint32_t Simulator::HostBaud() const {
  std::lock_guard lock(mutex_);
  return endpoint_ ? endpoint_->HostBaud() : 0;
}

void Simulator::SetCheckHostBaud(bool check) {
  std::lock_guard lock(mutex_);
  checkHostBaud_ = check;
}

void Simulator::SetPacing(bool pace) {
  std::lock_guard lock(mutex_);
  pace_ = pace;
}

// Also ends a timed dropout that is under way. The thread does the opening or closing, and the
// call waits up to 2 seconds for it; without a running thread the terminal can only be released
// here, not opened.
void Simulator::SetLineUp(bool up) {
  std::unique_lock lock(mutex_);
  wantLineUp_ = up;
  lineDownUntilUs_ = -1;
  if (!running_.load()) {
    if (!up) endpoint_.reset();
    return;
  }
  changed_.wait_for(lock, std::chrono::seconds(2),
                    [&] { return (endpoint_ != nullptr) == up || stopping_.load(); });
}

// Replaces the whole model, including the marks of dropouts that have struck.
void Simulator::SetLine(const LineModel& line) {
  std::lock_guard lock(mutex_);
  line_ = line;
}

LineModel Simulator::Line() const {
  std::lock_guard lock(mutex_);
  return line_;
}

// Returns once the line is gone, not when it is back, and at once if it is already down. It
// watches the count of losses because a short dropout could be over before this caller wakes.
void Simulator::DropOut(std::int64_t downMs, unsigned port) {
  std::unique_lock lock(mutex_);
  const std::uint64_t lost = linesLost_;
  StartDropout(downMs, port);
  if (!running_.load() || !endpoint_) return;
  changed_.wait_for(lock, std::chrono::seconds(2),
                    [&] { return linesLost_ != lost || stopping_.load(); });
}

std::uint32_t Simulator::Dropouts() const {
  std::lock_guard lock(mutex_);
  return dropouts_;
}

bool Simulator::LineUp() const {
  std::lock_guard lock(mutex_);
  return endpoint_ != nullptr;
}

void Simulator::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

// ---- state ------------------------------------------------------------------

void Simulator::Modify(const std::function<void(ControllerState&, std::int64_t)>& fn) {
  // fn runs under the lock, so no request is handled until it returns.
  std::lock_guard lock(mutex_);
  fn(state_, NowMsLocked());
}

// Brings the state up to date and copies it under one lock, so the parts of the copy belong to the
// same moment.
ControllerState Simulator::Snapshot() const {
  std::lock_guard lock(mutex_);
  BringUpToDate(state_, NowMsLocked());
  return state_;
}

// Replaces an existing variable as a whole, then starts its live behaviour from now, as Start does
// for time 0.
void Simulator::SetVariable(const Variable& variable) {
  std::lock_guard lock(mutex_);
  Variable& v = state_.variables[variable.id];
  v = variable;
  StartLive(v, NowMsLocked());
}

// The function of the same id goes too, so that none is left without its variable. The result
// tells whether there was a variable.
bool Simulator::RemoveVariable(std::uint16_t id) {
  std::lock_guard lock(mutex_);
  state_.functions.erase(id);
  return state_.variables.erase(id) > 0;
}

std::optional<Variable> Simulator::FindVariable(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  BringUpToDate(state_, NowMsLocked());
  auto it = state_.variables.find(id);
  if (it == state_.variables.end()) return std::nullopt;
  return it->second;
}

// Fails for an unknown id and for String or Binary. Integers wrap to their width, as in
// EncodeNumber.
bool Simulator::SetNumber(std::uint16_t id, double value) {
  std::lock_guard lock(mutex_);
  auto it = state_.variables.find(id);
  if (it == state_.variables.end() || !IsNumeric(it->second.type)) return false;
  it->second.value = EncodeNumber(it->second.type, value);
  StartLive(it->second, NowMsLocked());
  return true;
}

std::optional<double> Simulator::Number(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  BringUpToDate(state_, NowMsLocked());
  auto it = state_.variables.find(id);
  if (it == state_.variables.end() || !IsNumeric(it->second.type)) return std::nullopt;
  return DecodeNumber(it->second.type, it->second.value);
}

bool Simulator::SetText(std::uint16_t id, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = state_.variables.find(id);
  if (it == state_.variables.end()) return false;
  // Encoded before anything is changed, so a text that does not fit leaves the old value.
  auto bytes = EncodeText(it->second.type, text);
  if (!bytes) return false;
  it->second.value = *bytes;
  StartLive(it->second, NowMsLocked());
  return true;
}

std::optional<std::string> Simulator::Text(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  BringUpToDate(state_, NowMsLocked());
  auto it = state_.variables.find(id);
  if (it == state_.variables.end()) return std::nullopt;
  return FormatValue(it->second.type, it->second.value);
}

void Simulator::SetAccess(std::uint16_t id, bool readable, bool writable) {
  std::lock_guard lock(mutex_);
  auto it = state_.variables.find(id);
  if (it == state_.variables.end()) return;
  it->second.readable = readable;
  it->second.writable = writable;
}

// An existing variable of this id becomes a Function and keeps its access flags; ParseScenario
// would refuse such a clash.
void Simulator::SetFunction(const DeviceFunction& function) {
  std::lock_guard lock(mutex_);
  state_.functions[function.id] = function;
  Variable& var = state_.variables[function.id];
  var.id = function.id;
  var.type = kFunction;
  var.value = {0};
}

bool Simulator::FunctionRunning(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  // Without this a function whose time has run out could still show as running.
  BringUpToDate(state_, NowMsLocked());
  auto it = state_.functions.find(id);
  return it != state_.functions.end() && it->second.running;
}

std::vector<std::uint8_t> Simulator::FunctionStages(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  auto it = state_.functions.find(id);
  return it == state_.functions.end() ? std::vector<std::uint8_t>{} : it->second.stagesStarted;
}

void Simulator::SetIdentification(const std::vector<IdentObject>& objects, int perAnswer) {
  std::lock_guard lock(mutex_);
  state_.identification = objects;
  state_.identPerAnswer = perAnswer;
}

void Simulator::SetClock(std::uint32_t seconds) {
  std::lock_guard lock(mutex_);
  qmxsim::SetClock(state_, seconds, NowMsLocked());
}

std::uint32_t Simulator::Clock() const {
  std::lock_guard lock(mutex_);
  return ClockNow(state_, NowMsLocked());
}

void Simulator::SetBootMs(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  state_.bootMs = ms;
}

std::uint32_t Simulator::Reboots() const {
  std::lock_guard lock(mutex_);
  return state_.reboots;
}

bool Simulator::Booting() const {
  std::lock_guard lock(mutex_);
  // The same test as in Process: at bootUntilMs itself the controller answers again.
  return NowMsLocked() < state_.bootUntilMs;
}

void Simulator::RaiseAlarm(std::uint16_t number, std::uint8_t alarmClass) {
  std::lock_guard lock(mutex_);
  // The values follow the order of Alarm's fields: state 1, the time of occurrence now, and 0 for
  // acknowledged and cleared.
  state_.pending.push_back(Alarm{number, alarmClass, 1, ClockNow(state_, NowMsLocked()), 0, 0});
}

// Moves the first pending alarm with this number to the historical list, with state 3 and the time
// of clearing. Others with the same number stay pending.
bool Simulator::ClearAlarm(std::uint16_t number) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(state_.pending.begin(), state_.pending.end(),
                         [&](const Alarm& a) { return a.number == number; });
  if (it == state_.pending.end()) return false;
  // Copied first, because erase makes the iterator invalid.
  Alarm cleared = *it;
  cleared.state = 3;
  cleared.time3 = ClockNow(state_, NowMsLocked());
  state_.pending.erase(it);
  state_.historical.push_back(cleared);
  return true;
}

void Simulator::SetAlarms(const std::vector<Alarm>& pending, const std::vector<Alarm>& historical) {
  std::lock_guard lock(mutex_);
  state_.pending = pending;
  state_.historical = historical;
}

std::vector<Alarm> Simulator::PendingAlarms() const {
  std::lock_guard lock(mutex_);
  return state_.pending;
}

std::vector<Alarm> Simulator::HistoricalAlarms() const {
  std::lock_guard lock(mutex_);
  return state_.historical;
}

void Simulator::SetAlarmPageSize(int entries) {
  std::lock_guard lock(mutex_);
  state_.alarmPageSize = std::clamp(entries, 1, 8);
}

void Simulator::SetFileBusy(int polls, std::uint8_t code) {
  std::lock_guard lock(mutex_);
  state_.busyPolls = polls;
  state_.busyCode = code;
}

void Simulator::SetFileSaveDir(const std::string& dir) {
  std::lock_guard lock(mutex_);
  state_.saveDir = dir;
}

void Simulator::SetTunnelBootMs(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  state_.unitBootMs = ms;
}

bool Simulator::TunnelUnitInBootMode() const {
  std::lock_guard lock(mutex_);
  return state_.unitInBootMode;
}

std::vector<ReceivedFile> Simulator::ReceivedFiles() const {
  std::lock_guard lock(mutex_);
  return state_.files;
}

void Simulator::ClearReceivedFiles() {
  std::lock_guard lock(mutex_);
  state_.files.clear();
}

// ---- faults -----------------------------------------------------------------

void Simulator::AddFault(const FaultRule& rule) {
  std::lock_guard lock(mutex_);
  faults_.Add(rule);
}

void Simulator::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.Clear();
}

void Simulator::SeedFaults(std::uint32_t seed) {
  std::lock_guard lock(mutex_);
  faults_.Seed(seed);
}

// ---- observation -------------------------------------------------------------

std::vector<FrameRecord> Simulator::FrameLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// The wire counters start again with the log; the count of strict drops goes on.
void Simulator::ClearFrameLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
  wire_ = WireStats{};
}

// Takes requests that were accepted, not the ignored ones, and any code when requestCode is
// negative. Records that Log has already dropped are missing.
std::vector<Bytes> Simulator::Requests(int requestCode) const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  for (const FrameRecord& r : log_)
    if (r.kind == FrameRecord::Kind::Rx && (requestCode < 0 || RequestCode(r.bytes) == requestCode))
      out.push_back(r.bytes);
  return out;
}

std::size_t Simulator::RequestCount(int requestCode) const {
  return Requests(requestCode).size();
}

// Counts what the log holds, so requests from before the call are included unless the log was
// cleared. The lock is taken just for each count and is free during the 2 ms sleep, or the thread
// could not add records. A count of 0 succeeds at once.
bool Simulator::WaitForRequests(std::size_t count, int requestCode, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (RequestCount(requestCode) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::uint64_t Simulator::StrictDrops() const {
  std::lock_guard lock(mutex_);
  return strictDrops_;
}

WireStats Simulator::Wire() const {
  std::lock_guard lock(mutex_);
  return wire_;
}

}  // namespace qmxsim
