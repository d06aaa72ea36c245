/*
 * Stands between raw bytes and JSON in both directions: it vets outside text before parsing, words
 * the refusals, and gives controller values their JSON form. The UTF-8 work rests on one helper
 * that measures the sequence at a position; the validity check, the conversion to Latin-1 and the
 * echo step through a text by its result. Outside text meets the checks first and ParseFailure
 * only if the parser throws. Controller values are typed from their Latin-1 bytes, so a text
 * already made UTF-8 is converted back first. No state is kept between calls.
 */
#include "values/safe_json.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace qmxcli {

namespace {

// The length of the UTF-8 sequence at text[at], 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read without a bounds check: callers must pass at below text.size().
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  // Leads 0xC0 and 0xC1 are left out because they could only encode overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte needs a narrower range. After 0xE0 or 0xF0 a low one would be overlong,
    // after 0xED a high one would be a surrogate, and after 0xF4 a high one would pass U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the bytes after the lead are read; a sequence cut off by the end of the text
  // counts as invalid.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void AppendLatin1(std::string* out, unsigned char byte) {
  if (byte < 0x80) {
    out->push_back(static_cast<char>(byte));
  } else {
    // The top two bits go into the first byte and the low six into the second: 0xE9 becomes 0xC3
    // 0xA9.
    out->push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out->push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) AppendLatin1(&out, static_cast<unsigned char>(c));
  return out;
}

bool Utf8ToLatin1(std::string_view text, std::string* out) {
  // Collected apart so that out keeps its old content when a later character fails.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, at);
    if (length == 0) return false;
    if (length == 1) {
      bytes.push_back(text[at]);
    } else if (length == 2) {
      // Joins five bits of the lead with six of the next byte: 0xC3 0xA9 gives 3 * 64 + 0x29 =
      // 0xE9. Two bytes can reach U+07FF, hence the check that follows.
      const unsigned code = ((static_cast<unsigned char>(text[at]) & 0x1Fu) << 6) |
                            (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
      if (code > 0xFF) return false;
      bytes.push_back(static_cast<char>(code));
    } else {
      // Sequences of three or four bytes start at U+0800, beyond Latin-1.
      return false;
    }
    at += length;
  }
  *out = std::move(bytes);
  return true;
}

std::string UserText(std::string_view bytes) {
  return IsUtf8(bytes) ? std::string(bytes) : Latin1ToUtf8(bytes);
}

std::string Echo(std::string_view sent, std::size_t limit) {
  std::string out;
  // characters is held against the limit while at moves in bytes, so a sequence is never split and
  // the result may be longer in bytes than limit.
  std::size_t characters = 0, at = 0;
  while (at < sent.size() && characters < limit) {
    const std::size_t length = Utf8SequenceAt(sent, at);
    if (length == 0) {
      AppendLatin1(&out, static_cast<unsigned char>(sent[at]));
      ++at;
    } else {
      out.append(sent.substr(at, length));
      at += length;
    }
    ++characters;
  }
  // The note comes on top of the limit and gives the full size: 150 ASCII bytes with a limit of
  // 100 yield 100 characters and "... (150 bytes)".
  if (at < sent.size()) out += "... (" + std::to_string(sent.size()) + " bytes)";
  return out;
}

OutsideRefusal CheckOutsideText(std::string_view text, std::string* reason, std::size_t maxBytes,
                                int maxDepth) {
  reason->clear();
  // The size check comes first because it costs nothing, and it bounds the scans below.
  if (text.size() > maxBytes) {
    *reason = "the text is too long (" + std::to_string(text.size()) + " bytes; at most " +
              std::to_string(maxBytes) + ")";
    return OutsideRefusal::TooLarge;
  }
  if (!IsUtf8(text)) {
    *reason = "the text is not UTF-8";
    return OutsideRefusal::NotUtf8;
  }
  // Brackets outside strings; the parser says what else is wrong.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 32, the 32nd open bracket passes and the 33rd is refused.
      if (++depth > maxDepth) {
        *reason = "the JSON is nested deeper than " + std::to_string(maxDepth) + " levels";
        return OutsideRefusal::TooDeep;
      }
    } else if (c == ']' || c == '}') {
      // Can go below zero on a stray closer. The parser fails at that closer, so brackets after it
      // do not make it recurse.
      --depth;
    }
  }
  return OutsideRefusal::None;
}

namespace detail {

// Called with the exception ParseOutsideJson caught. The type of the exception picks the refusal,
// and the reason quotes the start of the text instead of the library's message.
OutsideRefusal ParseFailure(const std::exception& error, std::string_view text,
                            std::string* reason) {
  // out_of_range.406: a number beyond a double ("1e400").
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&error) != nullptr) {
    *reason = "a number is out of range: " + Echo(text);
    return OutsideRefusal::BadNumber;
  }
  *reason = "not JSON: " + Echo(text);
  return OutsideRefusal::NotJson;
}

}  // namespace detail

// Each case returns when the text reads as its type and otherwise breaks out to the last line,
// which yields the text itself. Bad input therefore changes the JSON type of the result but raises
// no error.
nlohmann::ordered_json TypedValue(int type, std::string_view bytes) {
  std::string text(bytes);
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  switch (type) {
    case QMX_TYPE_BOOL:
      if (lower == "true" || lower == "t" || lower == "1") return true;
      if (lower == "false" || lower == "f" || lower == "0") return false;
      break;
    case QMX_TYPE_INT8:
    case QMX_TYPE_UINT8:
    case QMX_TYPE_INT16:
    case QMX_TYPE_UINT16:
    case QMX_TYPE_INT32:
    case QMX_TYPE_UINT32:
    case QMX_TYPE_ENUM:
    case QMX_TYPE_FUNCTION: {
      long long number = 0;
      if (ParseWholeInteger(text, &number)) return number;
      break;
    }
    case QMX_TYPE_FLOAT32:
    case QMX_TYPE_FLOAT64: {
      // Special values are matched by spelling first, which also covers "#nan#", a form strtod
      // does not know. Only a leading plus is dropped, so "+inf" and "inf" meet in one comparison.
      std::string bare = lower;
      if (!bare.empty() && bare[0] == '+') bare.erase(0, 1);
      if (bare == "nan" || bare == "#nan#" || bare == "-nan") return "nan";
      if (bare == "inf" || bare == "infinity") return "inf";
      if (bare == "-inf" || bare == "-infinity") return "-inf";
      char* end = nullptr;
      const double number = std::strtod(text.c_str(), &end);
      // The number must use up the whole text. The empty text is excluded by itself, because
      // strtod then leaves end on the terminator and would seem to have succeeded.
      if (!text.empty() && end && *end == '\0') {
        if (std::isnan(number)) return "nan";
        // strtod also gives infinity on overflow, so "1e400" comes out as "inf".
        if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
        return number;
      }
      break;
    }
    case QMX_TYPE_BINARY: {
      // Hexadecimal digits, two a byte, without blanks.
      std::string digits;
      for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
          // Digits are made upper case, so "0a ff" becomes "0AFF"; any character other than a
          // digit or a blank returns the original text instead.
          digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (c != ' ') {
          return Latin1ToUtf8(text);
        }
      }
      return digits;
    }
    default:
      break;
  }
  return Latin1ToUtf8(text);
}

nlohmann::ordered_json TypedValueOfText(int type, std::string_view utf8Text) {
  std::string bytes;
  // Text that has no Latin-1 form cannot be turned back into controller bytes, so it is passed on
  // unchanged, as a string whatever the type.
  if (!Utf8ToLatin1(utf8Text, &bytes)) return std::string(utf8Text);
  return TypedValue(type, bytes);
}

nlohmann::ordered_json JobProgressJson(int state, int percent) {
  nlohmann::ordered_json job;
  switch (state) {
    case QMX_JOB_IDLE:
      job["state"] = "idle";
      break;
    case QMX_JOB_COMPLETE:
      job["state"] = "complete";
      break;
    case QMX_JOB_ERROR:
      job["state"] = "error";
      break;
    case QMX_JOB_ABORTED:
      job["state"] = "aborted";
      break;
    default: {
      job["state"] = "running";
      // Stays null when no entry of QMX_JOB_STATES matches; the step is then the number, such as
      // "state 42". The macro below makes one comparison out of each entry of that list.
      const char* step = nullptr;
#define QMX_STEP_NAME(code, name, words) \
  if (state == (code)) step = words;
      QMX_JOB_STATES(QMX_STEP_NAME)
#undef QMX_STEP_NAME
      job["step"] = step ? step : "state " + std::to_string(state);
    }
  }
  // Clamped to 0..100: -1 is reported as 0 and 130 as 100.
  job["percent"] = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  return job;
}

}  // namespace qmxcli
