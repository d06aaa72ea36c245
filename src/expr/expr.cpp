#include "expr/expr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error_text.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/transact.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"

namespace qmx {
namespace {

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal number after a "V": optional white space and sign, digits.
// Returns the end of the digits, or nullptr when there are none. The value
// is the saturating signed reading taken as unsigned, the same number that
// QMX_FindVarInExpr and QMX_GetVarsInExpr see.
const char* ReadReferenceNumber(const char* text, std::uint32_t* number) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (!IsDigit(*p)) return nullptr;
  while (IsDigit(*p)) ++p;
  *number = static_cast<std::uint32_t>(ParseDecimal(text));
  return p;
}

// "0x" and hexadecimal digits (lower-case x only); too many digits saturate.
const char* ReadHexNumber(const char* text, double* value) {
  if (text[0] != '0' || text[1] != 'x' || HexDigitValue(text[2]) < 0) return nullptr;
  std::uint64_t number = 0;
  const char* p = text + 2;
  for (int digit; (digit = HexDigitValue(*p)) >= 0; ++p) {
    number = (number << 4) | static_cast<unsigned>(digit);
    if (number > 0xFFFFFFFFu) number = 0xFFFFFFFFu;
  }
  *value = static_cast<double>(number);
  return p;
}

// White space, optional sign, digits with an optional "." and fraction (at
// least one digit in all), an optional exponent that has digits. Only this
// form: infinities, NaN and hexadecimal floating-point are not numbers here.
// The extent matches what ParseDecimalDouble reads.
const char* ReadDecimalNumber(const char* text, double* value) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  bool anyDigit = false;
  while (IsDigit(*p)) ++p, anyDigit = true;
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) ++p, anyDigit = true;
  }
  if (!anyDigit) return nullptr;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (IsDigit(*q)) {
      while (IsDigit(*q)) ++q;
      p = q;
    }
  }
  *value = ParseDecimalDouble(text);
  return p;
}

struct OperatorText {
  const char* text;
  std::int32_t id;
};
// Two-character operators first, so ">=" is never ">" and "=".
constexpr OperatorText kOperators[] = {
    {"==", kOpEqual},  {"!=", kOpNotEqual}, {">=", kOpGreaterEqual}, {"<=", kOpLessEqual},
    {"&&", kOpAnd},    {"||", kOpOr},       {">", kOpGreater},       {"<", kOpLess},
    {"&", kOpBitTest}, {"|", kOpEitherSet}, {"^", kOpDiffer},        {"!", kOpNoCommonBit},
    {"+", kOpPlus},    {"-", kOpMinus},     {"*", kOpTimes},         {"/", kOpDivide},
    {"%", kOpModulo},  {"(", kOpOpen},      {")", kOpClose},
};

// The value of variable id: the decimal number its text begins with (0 when
// there is none). The text area holds every text form (kValueTextCapacity),
// so a long String or Binary is read whole and never written past the area.
double VariableValue(Evaluator& e, std::uint16_t id) {
  char text[kValueTextCapacity] = {};
  if (e.onlineMode && e.reads == OnlineReads::kCollect) {
    if (e.references) e.references->push_back(id);
    return 0;
  }
  if (e.onlineMode && e.reads == OnlineReads::kFromList) {
    for (const ListedValue& value : *e.listed) {
      if (value.id == id) return ParseDecimalDouble(value.text.c_str());
    }
    return 0;  // not in the answers: as a failed read
  }
  if (e.onlineMode && Library().currentPort.load() != 0) {
    char logText[32];
    std::snprintf(logText, sizeof logText, "Read var 0x%04X", static_cast<unsigned>(id));
    const TransactResult read =
        ReadVariable(DeviceFrameContext(HostResponseTimeout()), logText, id, text);
    e.readAny = true;
    e.lastRead = read;
    // A failed read leaves no text: the variable then counts as 0.
    if (!read.ok()) text[0] = '\0';
  } else {
    std::uint16_t type = 0;
    VariableText(id, text, sizeof text, &type);
  }
  text[sizeof text - 1] = '\0';
  return ParseDecimalDouble(text);
}

// Low 32 bits of the value truncated to a 64-bit integer. A NaN or a value
// outside the 64-bit range gives the integer 0x8000000000000000 (low bits 0),
// as the processor's conversion does, without undefined behaviour.
std::uint32_t Low32Bits(double value) {
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void Abort(Evaluator& e) {
  e.aborted = true;
  e.current = Token{};
}

void Push(Evaluator& e, double value) {
  if (!e.stack.Push(value)) Abort(e);
}

}  // namespace

bool ValueStack::Push(double value) {
  if (top >= kValueStackSize) return false;
  values[top++] = value;
  return true;
}

double ValueStack::Pop() {
  return top == 0 ? 0.0 : values[--top];
}

std::int32_t TruncateToInt32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

double ApplyOperator(std::int32_t op, double l, double r) {
  switch (op) {
    case kOpEqual:
      return l == r ? 1 : 0;
    case kOpNotEqual:
      return l == r ? 0 : 1;
    case kOpLess:
      return l < r ? 1 : 0;
    case kOpLessEqual:
      return l <= r ? 1 : 0;
    case kOpGreater:
      return l > r ? 1 : 0;
    case kOpGreaterEqual:
      return l >= r ? 1 : 0;
    case kOpBitTest:
      return (Low32Bits(l) & Low32Bits(r)) != 0 ? 1 : 0;
    case kOpEitherSet:
      return (Low32Bits(l) != 0 || Low32Bits(r) != 0) ? 1 : 0;
    case kOpDiffer:
      return Low32Bits(l) != Low32Bits(r) ? 1 : 0;
    case kOpNoCommonBit:
      return (Low32Bits(l) & Low32Bits(r)) == 0 ? 1 : 0;
    case kOpAnd:
      return static_cast<double>(TruncateToInt32(l) & TruncateToInt32(r));
    case kOpOr:
      return static_cast<double>(TruncateToInt32(l) | TruncateToInt32(r));
    default:
      return 0;
  }
}

void NextToken(Evaluator& e) {
  e.current = Token{};
  if (e.aborted) return;
  const char* p = e.position;
  double value = 0;
  std::uint32_t number = 0;
  if (p[0] == 'V') {
    if (const char* end = ReadReferenceNumber(p + 1, &number)) {
      const auto id = static_cast<std::uint16_t>(number);
      e.current = {VariableValue(e, id), static_cast<std::int32_t>(number), kTokenVariable};
      e.position = end;
      return;
    }
  }
  if (const char* end = ReadHexNumber(p, &value)) {
    e.current = {value, 0, kTokenNumber};
    e.position = end;
    return;
  }
  if (const char* end = ReadDecimalNumber(p, &value)) {
    e.current = {value, 0, kTokenNumber};
    e.position = end;
    return;
  }
  for (const auto& op : kOperators) {
    const std::size_t length = std::strlen(op.text);
    if (std::strncmp(p, op.text, length) == 0) {
      e.current = {0, op.id, kTokenOperator};
      e.position = p + length;
      return;
    }
  }
}

int ParsePrimary(Evaluator& e) {
  if (e.aborted) return 0;
  if (e.current.kind == kTokenVariable || e.current.kind == kTokenNumber) {
    Push(e, e.current.value);
    NextToken(e);
    return 1;
  }
  if (e.current.kind == kTokenOperator && e.current.id == kOpOpen) {
    if (e.depth >= kMaxParenDepth) {
      Abort(e);
      return 0;
    }
    ++e.depth;
    NextToken(e);
    // "(" without an operand: as if 0 stood there.
    if (!ParseLogical(e)) Push(e, 0);
    if (e.current.kind == kTokenOperator && e.current.id == kOpClose) NextToken(e);
    --e.depth;
    return 1;  // a missing ")" is tolerated
  }
  return 0;
}

int ParseComparison(Evaluator& e) {
  if (!ParsePrimary(e)) return 0;
  while (!e.aborted && e.current.kind == kTokenOperator && e.current.id >= kOpEqual &&
         e.current.id <= kOpNoCommonBit) {
    const std::int32_t op = e.current.id;
    NextToken(e);
    if (!ParsePrimary(e)) Push(e, 0);  // a missing right operand counts as 0
    const double r = e.stack.Pop();
    const double l = e.stack.Pop();
    Push(e, ApplyOperator(op, l, r));
  }
  return e.aborted ? 0 : 1;
}

int ParseLogical(Evaluator& e) {
  if (!ParseComparison(e)) return 0;
  while (!e.aborted && e.current.kind == kTokenOperator &&
         (e.current.id == kOpAnd || e.current.id == kOpOr)) {
    const std::int32_t op = e.current.id;
    NextToken(e);
    if (!ParseComparison(e)) Push(e, 0);
    const double r = e.stack.Pop();
    const double l = e.stack.Pop();
    Push(e, ApplyOperator(op, l, r));
  }
  return e.aborted ? 0 : 1;
}

namespace {

// Room for the records of one 0x4104 answer: the frame less its 4 header
// bytes and its checksum.
constexpr std::size_t kListAnswerRoom = kFrameCapacity - 6;
// At most this many ids a request, as the bulk read sends them.
constexpr std::size_t kListBatchIds = 31;
// A variable the table does not know is expected with a value of this size.
constexpr std::size_t kUnknownValueBytes = 4;
constexpr std::size_t kListFirstRecord = 4;
constexpr std::size_t kListRecordHeader = 4;

// The answer bytes a variable's record is expected to take.
std::size_t ExpectedRecordBytes(std::uint16_t id) {
  VariableEntry entry;
  const std::size_t value =
      GetEntryById(id, &entry) && entry.capacity != 0 ? entry.capacity : kUnknownValueBytes;
  return kListRecordHeader + value;
}

// Adds the records of a 0x4104 answer as value texts, formatted as a 0x4101
// read formats them; an id marked unreadable gets the empty text.
void TakeListAnswer(std::span<const std::uint8_t> answer, ListedTexts* listed) {
  if (answer.size() < 2) return;
  const std::size_t end = answer.size() - 2;
  std::size_t offset = kListFirstRecord;
  char text[kValueTextCapacity];
  while (offset + kListRecordHeader <= end &&
         offset + kListRecordHeader + answer[offset + 3] <= end) {
    const auto id = static_cast<std::uint16_t>((answer[offset] << 8) | answer[offset + 1]);
    const std::uint8_t type = answer[offset + 2];
    text[0] = '\0';
    if (type != 0) FormatRawValues(text, type, answer.data() + offset + kListRecordHeader, 1);
    text[sizeof text - 1] = '\0';
    listed->push_back(ListedValue{id, type != 0, text});
    offset += kListRecordHeader + answer[offset + 3];
  }
}

// Reads every distinct reference with 0x4104 requests, in batches whose
// answers fit one frame. False when a request failed (the caller then reads
// each reference on its own); *status is the last request's status.
bool ReadListed(const std::vector<std::uint16_t>& references, ListedTexts* listed,
                ExchangeOutcome* status) {
  std::vector<std::uint16_t> ids;
  for (std::uint16_t id : references) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::size_t next = 0;
  bool first = true;
  while (next < ids.size()) {
    std::uint8_t request[2 * kListBatchIds];
    std::size_t taken = 0;
    std::size_t answerBytes = 0;
    while (next < ids.size() && taken < kListBatchIds) {
      const std::size_t record = ExpectedRecordBytes(ids[next]);
      if (taken != 0 && answerBytes + record > kListAnswerRoom) break;
      answerBytes += record;
      StoreBigEndian16(request + 2 * taken, ids[next]);
      ++taken;
      ++next;
    }
    char logText[48];
    std::snprintf(logText, sizeof logText, "Read %u vars (Expression)",
                  static_cast<unsigned>(ids.size()));
    const TransactResult read =
        ReadVariableList(DeviceFrameContext(HostResponseTimeout()), first ? logText : nullptr,
                         request, static_cast<std::uint16_t>(2 * taken));
    first = false;
    *status = read;
    if (!read.ok()) return false;
    TakeListAnswer(read.answer.view(), listed);
  }
  return true;
}

// QMX_GetLastError tells how the read of the last reference went, as it
// does when each reference is read on its own: when the list marked that one
// unreadable (or left it out), it is read alone, and its own read decides
// the status (and its value, should it have become readable).
void ReadLastOnItsOwn(std::uint16_t id, ListedTexts* listed, ExchangeOutcome* status) {
  auto found = std::find_if(listed->begin(), listed->end(),
                            [id](const ListedValue& value) { return value.id == id; });
  if (found != listed->end() && found->readable) return;
  char logText[32];
  std::snprintf(logText, sizeof logText, "Read var 0x%04X", static_cast<unsigned>(id));
  char text[kValueTextCapacity] = {};
  const TransactResult read =
      ReadVariable(DeviceFrameContext(HostResponseTimeout()), logText, id, text);
  *status = read;
  text[sizeof text - 1] = '\0';
  ListedValue value{id, read.ok(), read.ok() ? text : ""};
  if (found != listed->end()) {
    *found = value;
  } else {
    listed->push_back(value);
  }
}

}  // namespace

std::vector<std::uint16_t> ReferencesRead(const char* text) {
  std::vector<std::uint16_t> references;
  if (!text || text[0] == '\0') return references;
  Evaluator e;
  e.position = text;
  e.onlineMode = true;
  e.reads = OnlineReads::kCollect;
  e.references = &references;
  NextToken(e);
  ParseLogical(e);
  return references;
}

Outcome EvaluateExpression(const char* text, bool online) {
  if (!text || text[0] == '\0') return Outcome::Of(1);
  Evaluator e;
  e.position = text;
  e.onlineMode = online;
  // Online with a controller that reads lists (or has not shown that it
  // does not): every reference in as few requests as their answers allow.
  ListedTexts listed;
  if (online && Library().currentPort.load() != 0 && ListReadSupport() != ListReads::kRefused) {
    const std::vector<std::uint16_t> references = ReferencesRead(text);
    ExchangeOutcome status;
    if (!references.empty() && ReadListed(references, &listed, &status)) {
      e.reads = OnlineReads::kFromList;
      e.listed = &listed;
      e.readAny = true;
      e.lastRead = status;
      ReadLastOnItsOwn(references.back(), &listed, &e.lastRead);
    }
  }
  NextToken(e);
  const bool parsed = ParseLogical(e) && !e.aborted;
  // QMX_GetLastError tells how the last read from the controller went.
  const std::int32_t value = parsed ? TruncateToInt32(e.stack.Pop()) : 0;
  return e.readAny ? Outcome::Of(value, e.lastRead) : Outcome::Of(value);
}

namespace {

// Calls visit(number) for every "V" of the text and the number after it (no
// digits give 0), until visit returns false. After a "V" the search goes on
// from the second character after it. Returns the number of "V" visited.
template <typename Visit>
std::int32_t ForEachReference(const char* text, Visit visit) {
  std::int32_t count = 0;
  if (!text) return 0;
  for (const char* p = std::strchr(text, 'V'); p; p = std::strchr(p + 2, 'V')) {
    ++count;
    if (!visit(static_cast<std::uint32_t>(ParseDecimal(p + 1)))) break;
    if (p[1] == '\0') break;  // the text ends before the next search would start
  }
  return count;
}

}  // namespace

bool ExpressionNamesVariable(std::int32_t id, const char* text) {
  const auto wanted = static_cast<std::uint16_t>(id);
  bool found = false;
  ForEachReference(text, [&](std::uint32_t number) {
    found = static_cast<std::uint16_t>(number) == wanted;
    return !found;
  });
  return found;
}

std::int32_t ListExpressionVariables(const char* text, char* out) {
  std::string list;
  const std::int32_t count = ForEachReference(text, [&](std::uint32_t number) {
    char item[16];
    std::snprintf(item, sizeof item, "%s%u", list.empty() ? "" : "|", number);
    list += item;
    return true;
  });
  std::memcpy(out, list.c_str(), list.size() + 1);
  return count;
}

}  // namespace qmx
