// Link statistics: counters and a small round-trip histogram, all atomics,
// so that the worker and host threads count without a lock.
#include "link/link_statistics.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "link/link.h"

namespace qmx {
namespace {

// Round trips in buckets a quarter octave wide: bucket b holds times below
// 2^((b+1)/4) us, so a percentile is known within 19 %. 128 buckets reach
// past an hour.
constexpr std::size_t kBuckets = 128;

// One set serves the whole process: nothing here is kept per port, so exchanges on different ports
// add to the same numbers. A counter added here also needs its line in ResetLinkStatistics and, to
// be reported, in LinkStatisticsText.
struct Counters {
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> crcErrors{0};
  std::atomic<std::uint64_t> wrongAddress{0};
  std::atomic<std::uint64_t> discarded{0};
  std::atomic<std::uint64_t> echoes{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> exceptions{0};
  std::array<std::atomic<std::uint64_t>, 256> exceptionByCode{};
  std::atomic<std::uint64_t> reopenAttempts{0};
  std::atomic<std::uint64_t> reopens{0};
  std::array<std::atomic<std::uint64_t>, kBuckets> rtt{};
  std::atomic<std::uint64_t> rttMax{0};
};

Counters g_counters;

// The upper bound of bucket b in microseconds: 2^((b+1)/4), rounded up.
std::uint64_t BucketBound(std::size_t bucket) {
  // Built once, at the first call; C++ makes that initialisation thread-safe, so concurrent first
  // callers need no lock.
  static const std::array<std::uint64_t, kBuckets> bounds = [] {
    std::array<std::uint64_t, kBuckets> made{};
    // 2^(k/4) for k = 0..3, times a power of two.
    constexpr double kQuarter[4] = {1.0, 1.189207115002721, 1.414213562373095, 1.681792830507429};
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t k = b + 1;
      const double value =
          kQuarter[k % 4] * static_cast<double>(std::uint64_t{1} << (k / 4 < 63 ? k / 4 : 63));
      // Adding just under 1 before the cut rounds up but leaves whole powers of two alone: 1.189
      // becomes 2, and 2.0 stays 2.
      made[b] = static_cast<std::uint64_t>(value + 0.999999);
    }
    return made;
  }();
  return bounds[bucket < kBuckets ? bucket : kBuckets - 1];
}

// Rounding gives the lowest buckets equal bounds (2, 2, 2, 2, 3, 3, 4, 4), and the search passes
// every bound not above the time. So 0 and 1 us land in bucket 0, 2 us in bucket 4 and 3 us in
// bucket 6; the buckets between stay empty. The last bucket takes whatever is longer than the
// bound before it.
std::size_t BucketOf(std::uint64_t microseconds) {
  std::size_t bucket = 0;
  while (bucket + 1 < kBuckets && microseconds >= BucketBound(bucket)) ++bucket;
  return bucket;
}

// The smallest bucket bound below which at least `percent` of the round
// trips lie, never above the largest one seen; 0 without any.
std::uint64_t Percentile(unsigned percent) {
  // The buckets are copied first because other threads may go on counting: total then matches the
  // very counts walked below.
  std::array<std::uint64_t, kBuckets> counts{};
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    counts[b] = g_counters.rtt[b].load(std::memory_order_relaxed);
    total += counts[b];
  }
  if (total == 0) return 0;
  // Rounded up to a whole trip: for 3 trips and 50 percent, (150 + 99) / 100 gives 2. A single
  // trip gives 1, so empty leading buckets never satisfy the test below.
  const std::uint64_t wanted = (total * percent + 99) / 100;
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    seen += counts[b];
    if (seen >= wanted) {
      // A bucket's bound can exceed every time in it: trips of 1000 us all fall below the bound
      // 1024, and the cap reports 1000 instead.
      const std::uint64_t max = g_counters.rttMax.load(std::memory_order_relaxed);
      const std::uint64_t bound = BucketBound(b);
      return bound < max ? bound : max;
    }
  }
  return g_counters.rttMax.load(std::memory_order_relaxed);
}

// Relaxed order is enough since each counter stands alone; no other data is published through it.
void Add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

void CountExchange() {
  Add(g_counters.exchanges);
}

// Each attempt adds to exactly one of the four end counters. The switch has no default, so a new
// AttemptEnd needs its own case or it shows up in attempts alone.
void CountAttempt(AttemptEnd end, std::uint16_t discarded) {
  Add(g_counters.attempts);
  if (discarded) Add(g_counters.discarded, discarded);
  switch (end) {
    case AttemptEnd::kAnswer:
      Add(g_counters.answers);
      break;
    case AttemptEnd::kTimeout:
      Add(g_counters.timeouts);
      break;
    case AttemptEnd::kBadFrame:
      Add(g_counters.crcErrors);
      break;
    case AttemptEnd::kWrongAddress:
      Add(g_counters.wrongAddress);
      break;
  }
}

// The code indexes the array directly: 256 entries cover every value of a std::uint8_t.
void CountException(std::uint8_t code) {
  Add(g_counters.exceptions);
  Add(g_counters.exceptionByCode[code]);
}

void CountEchoes(std::uint16_t echoes) {
  if (echoes) Add(g_counters.echoes, echoes);
}

void CountLateAnswer() {
  Add(g_counters.late);
}

void CountRoundTrip(std::uint64_t microseconds) {
  Add(g_counters.rtt[BucketOf(microseconds)]);
  // A failed exchange reloads max with the stored value, so the loop ends once this time is stored
  // or another thread has stored one at least as long.
  std::uint64_t max = g_counters.rttMax.load(std::memory_order_relaxed);
  while (microseconds > max &&
         !g_counters.rttMax.compare_exchange_weak(max, microseconds, std::memory_order_relaxed)) {
  }
}

void CountReopenAttempt(bool success) {
  Add(g_counters.reopenAttempts);
  if (success) Add(g_counters.reopens);
}

// Counters are cleared one after another, not as a single step: a count made meanwhile on another
// thread may survive in one counter and be wiped from another.
void ResetLinkStatistics() {
  auto zero = [](std::atomic<std::uint64_t>& counter) { counter.store(0); };
  zero(g_counters.exchanges);
  zero(g_counters.attempts);
  zero(g_counters.answers);
  zero(g_counters.timeouts);
  zero(g_counters.crcErrors);
  zero(g_counters.wrongAddress);
  zero(g_counters.discarded);
  zero(g_counters.echoes);
  zero(g_counters.late);
  zero(g_counters.exceptions);
  for (auto& counter : g_counters.exceptionByCode) zero(counter);
  zero(g_counters.reopenAttempts);
  zero(g_counters.reopens);
  for (auto& counter : g_counters.rtt) zero(counter);
  zero(g_counters.rttMax);
}

// Every value is loaded on its own, so totals may differ slightly from their parts while an
// exchange is being counted.
std::string LinkStatisticsText() {
  auto value = [](const std::atomic<std::uint64_t>& counter) {
    return std::to_string(counter.load(std::memory_order_relaxed));
  };
  std::string text = "exchanges=" + value(g_counters.exchanges);
  text += ";attempts=" + value(g_counters.attempts);
  text += ";answers=" + value(g_counters.answers);
  text += ";timeouts=" + value(g_counters.timeouts);
  text += ";crc_errors=" + value(g_counters.crcErrors);
  text += ";wrong_address=" + value(g_counters.wrongAddress);
  text += ";discarded=" + value(g_counters.discarded);
  text += ";echoes=" + value(g_counters.echoes);
  text += ";late=" + value(g_counters.late);
  text += ";exceptions=" + value(g_counters.exceptions);
  for (std::size_t code = 0; code < g_counters.exceptionByCode.size(); ++code) {
    // Only codes that occurred get an entry: code 2 seen three times adds ";exception_2=3".
    if (g_counters.exceptionByCode[code].load(std::memory_order_relaxed) == 0) continue;
    text += ";exception_" + std::to_string(code) + "=" + value(g_counters.exceptionByCode[code]);
  }
  text += ";reopen_attempts=" + value(g_counters.reopenAttempts);
  text += ";reopens=" + value(g_counters.reopens);
  text += ";rtt_p50_us=" + std::to_string(Percentile(50));
  text += ";rtt_p90_us=" + std::to_string(Percentile(90));
  text += ";rtt_max_us=" + value(g_counters.rttMax);
  return text;
}

}  // namespace qmx
