// The fault layer between the controller model and the line: rules that pick
// requests (by request code, function code, id, every n-th match, a seeded
// chance, a number of times) and spoil what happens to them.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim_frame.h"

namespace qmxsim {

struct FaultRule {
  enum class Action {
    Ignore,        // the request is lost: not processed, not answered
    NoAnswer,      // processed, but the answer is lost
    CorruptCrc,    // the answer's checksum is wrong
    WrongAddress,  // the answer comes from another address (valid checksum)
    Split,         // the answer in `pieces` parts with `pauseMs` between them
    Delay,         // the answer `delayMs` late (for instance after the host's time-out)
    Exception,     // answered with exception `exception`, not processed
    LineDown,      // the terminal goes away for `lineDownMs`, then comes back
  };
  Action action = Action::NoAnswer;

  // Which requests: -1 = any.
  int requestCode = -1;      // function << 8 | sub-function, e.g. 0x4101
  int functionCode = -1;     // byte 1 only, e.g. 0x6E for every tunnel frame
  int id = -1;               // a variable/function/alarm/object/file id the request carries
  int everyNth = 0;          // only every n-th matching request (n, 2n, ...); 0 = each
  double probability = 1.0;  // chance per (n-th) match, from the plan's seeded generator
  int count = -1;            // how many times it may still strike; -1 = no limit

  // Parameters.
  int delayMs = 0;
  int pieces = 2;
  int pauseMs = 20;
  std::uint8_t exception = 4;
  int lineDownMs = 500;

  // Matching requests seen so far (for everyNth).
  std::uint64_t seen = 0;
};

const char* ActionName(FaultRule::Action action);
bool ActionFromName(const std::string& name, FaultRule::Action* action);

// What happens to one request, after every rule had its say.
struct FaultDecision {
  bool ignore = false;
  bool noAnswer = false;
  bool corruptCrc = false;
  bool wrongAddress = false;
  int exception = -1;  // answer this exception instead of processing
  int delayMs = 0;
  int pieces = 1;
  int pauseMs = 0;
  int lineDownMs = 0;
  std::string note;  // the rules that struck, for the frame log
  bool any() const { return !note.empty(); }
};

class FaultPlan {
 public:
  explicit FaultPlan(std::uint32_t seed = 1) : rng_(seed) {}
  void Seed(std::uint32_t seed) { rng_.seed(seed); }
  void Add(const FaultRule& rule) { rules_.push_back(rule); }
  void Clear() { rules_.clear(); }
  const std::vector<FaultRule>& rules() const { return rules_; }

  // Applies every rule to one request (counting matches as it goes).
  FaultDecision Decide(const Bytes& request);

 private:
  std::vector<FaultRule> rules_;
  std::mt19937 rng_;
};

// Applies the decision's changes to an answer frame that carries its checksum.
void SpoilAnswer(const FaultDecision& decision, Bytes& frame);

}  // namespace qmxsim
