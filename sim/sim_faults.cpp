/*
 * Decides for each request which faults strike, and damages the finished answer where a fault
 * changes its bytes. FaultPlan::Decide runs the request through the rules in order and merges the
 * strikes into one FaultDecision. SpoilAnswer applies just two of its fields, the wrong address
 * and the spoilt checksum; the others are for the caller to act on. Rules keep their own counters
 * between requests, so the outcome depends on request order as well as on the seed.
 */
#include "sim_faults.h"

#include <algorithm>

#include "sim_model.h"

namespace qmxsim {

namespace {

struct NamedAction {
  const char* name;
  FaultRule::Action action;
};

constexpr NamedAction kActions[] = {
    {"ignore", FaultRule::Action::Ignore},
    {"noAnswer", FaultRule::Action::NoAnswer},
    {"corruptCrc", FaultRule::Action::CorruptCrc},
    {"wrongAddress", FaultRule::Action::WrongAddress},
    {"split", FaultRule::Action::Split},
    {"delay", FaultRule::Action::Delay},
    {"exception", FaultRule::Action::Exception},
    {"lineDown", FaultRule::Action::LineDown},
};

bool Matches(const FaultRule& rule, const Bytes& request) {
  if (rule.requestCode >= 0 && RequestCode(request) != rule.requestCode) return false;
  if (rule.functionCode >= 0 && (request.size() < 2 || request[1] != rule.functionCode))
    return false;
  if (rule.id >= 0) {
    auto ids = RequestIds(request);
    if (std::find(ids.begin(), ids.end(), rule.id) == ids.end()) return false;
  }
  return true;
}

}  // namespace

const char* ActionName(FaultRule::Action action) {
  for (const auto& a : kActions)
    if (a.action == action) return a.name;
  return "";
}

bool ActionFromName(const std::string& name, FaultRule::Action* action) {
  for (const auto& a : kActions) {
    if (name == a.name) {
      *action = a.action;
      return true;
    }
  }
  return false;
}

FaultDecision FaultPlan::Decide(const Bytes& request) {
  FaultDecision d;
  for (FaultRule& rule : rules_) {
    // A spent rule (count 0) no longer counts matches either, so its seen stands still.
    if (rule.count == 0 || !Matches(rule, request)) continue;
    ++rule.seen;
    // With everyNth 3 the rule passes at seen 3, 6 and 9; 0 and 1 let each match through.
    if (rule.everyNth > 1 && rule.seen % static_cast<std::uint64_t>(rule.everyNth) != 0) continue;
    if (rule.probability < 1.0) {
      std::uniform_real_distribution<double> chance(0.0, 1.0);
      if (chance(rng_) >= rule.probability) continue;
    }
    // Reached by real strikes only, so a lost chance uses nothing up; a negative count stays
    // unlimited.
    if (rule.count > 0) --rule.count;
    if (!d.note.empty()) d.note += ",";
    d.note += ActionName(rule.action);
    // Delays of several rules add up, while for the other parameters the later rule overwrites the
    // earlier.
    switch (rule.action) {
      case FaultRule::Action::Ignore:
        d.ignore = true;
        break;
      case FaultRule::Action::NoAnswer:
        d.noAnswer = true;
        break;
      case FaultRule::Action::CorruptCrc:
        d.corruptCrc = true;
        break;
      case FaultRule::Action::WrongAddress:
        d.wrongAddress = true;
        break;
      case FaultRule::Action::Split:
        d.pieces = std::max(2, rule.pieces);
        d.pauseMs = std::max(0, rule.pauseMs);
        break;
      case FaultRule::Action::Delay:
        d.delayMs += std::max(0, rule.delayMs);
        break;
      case FaultRule::Action::Exception:
        d.exception = rule.exception;
        break;
      case FaultRule::Action::LineDown:
        d.lineDownMs = std::max(1, rule.lineDownMs);
        break;
    }
  }
  return d;
}

void SpoilAnswer(const FaultDecision& d, Bytes& frame) {
  if (frame.size() < 3) return;
  // The new address needs a fresh checksum, and this must precede the corruption below, which
  // AppendCrc would otherwise undo.
  if (d.wrongAddress) {
    frame.resize(frame.size() - 2);
    frame[0] = static_cast<std::uint8_t>(frame[0] + 1);
    AppendCrc(frame);
  }
  if (d.corruptCrc) frame.back() ^= 0x5A;
}

}  // namespace qmxsim
