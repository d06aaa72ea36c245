// The one way text from outside (an MQTT payload, an HTTP body) becomes
// JSON, and the one way controller texts become UTF-8.
//
// Outside text is refused, with a reason for people, before the parser sees
// it when it is too long, nested too deep (the parser and every copy of the
// document recurse once a level) or not UTF-8; a number beyond a double is a
// bad value. No exception of the JSON library leaves ParseOutsideJson.
//
// Controller texts (String values, identification, alarm texts) are bytes:
// they are read as Latin-1, so that every byte is one character and the same
// String reads the same on the page, on MQTT and in the Python binding.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "values/value_check.h"

namespace qmxcli {

inline constexpr std::size_t kOutsideTextLimit = 64 * 1024;
inline constexpr int kOutsideDepthLimit = 32;
// What a refusal repeats of what was sent, in characters.
inline constexpr std::size_t kEchoLimit = 100;

enum class OutsideRefusal { None, TooLarge, TooDeep, NotUtf8, BadNumber, NotJson };

// Checks size, UTF-8 and nesting depth (brackets outside strings); the
// reason is "" when the text may go to the parser.
OutsideRefusal CheckOutsideText(std::string_view text, std::string* reason,
                                std::size_t maxBytes = kOutsideTextLimit,
                                int maxDepth = kOutsideDepthLimit);

template <class JsonT>
struct OutsideJson {
  OutsideRefusal refusal = OutsideRefusal::None;
  std::string reason;  // for people; "" when parsed
  JsonT value;
  bool ok() const { return refusal == OutsideRefusal::None; }
};

namespace detail {
// The parser's own words for a text that passed the checks.
OutsideRefusal ParseFailure(const std::exception& error, std::string_view text,
                            std::string* reason);
}  // namespace detail

template <class JsonT = nlohmann::json>
OutsideJson<JsonT> ParseOutsideJson(std::string_view text, std::size_t maxBytes = kOutsideTextLimit,
                                    int maxDepth = kOutsideDepthLimit) {
  OutsideJson<JsonT> out;
  out.refusal = CheckOutsideText(text, &out.reason, maxBytes, maxDepth);
  if (!out.ok()) return out;
  try {
    out.value = JsonT::parse(text.begin(), text.end());
  } catch (const std::exception& error) {
    out.value = JsonT();
    out.refusal = detail::ParseFailure(error, text, &out.reason);
  }
  return out;
}

bool IsUtf8(std::string_view text);
// Every byte one character (U+0000..U+00FF).
std::string Latin1ToUtf8(std::string_view bytes);
inline std::string ControllerText(const char* bytes) {
  return Latin1ToUtf8(bytes ? std::string_view(bytes) : std::string_view());
}
// UTF-8 into Latin-1 bytes; false (out untouched) for text that is not UTF-8
// or holds a character above U+00FF.
bool Utf8ToLatin1(std::string_view text, std::string* out);
// A text of the user's own (a label file): UTF-8 when it is, else Latin-1.
std::string UserText(std::string_view bytes);

// At most limit characters of what was sent, as UTF-8 (bytes that are not
// taken as Latin-1), with "... (N bytes)" when cut.
std::string Echo(std::string_view sent, std::size_t limit = kEchoLimit);

// A value text of the library (controller bytes) as the one JSON form every
// output gives a value of the type: integers (Int*, UInt*, Enum, Function)
// as JSON integers, Bool as true/false, Float32/Float64 as numbers with NaN
// and the infinities as the texts "nan", "inf" and "-inf" (JSON has none),
// String as text read as Latin-1, Binary as its hexadecimal digits. A text
// that does not read as its type stays text.
nlohmann::ordered_json TypedValue(int type, std::string_view bytes);

// A value text already made UTF-8 (by ControllerText) in the same form.
nlohmann::ordered_json TypedValueOfText(int type, std::string_view utf8Text);

// QMX_GetTransferStatus as {"state": "idle"|"running"|"complete"|"error"|
// "aborted", "step": "bulk read" (while running), "percent"}.
nlohmann::ordered_json JobProgressJson(int state, int percent);

// A document as text; a string that is not UTF-8 (which none should be by
// now) shows replacement characters instead of ending the process.
template <class JsonT>
std::string SafeDump(const JsonT& document) {
  return document.dump(-1, ' ', false, JsonT::error_handler_t::replace);
}

// A value text from outside (UTF-8) checked for the type and made into the
// bytes the controller keeps: the one check the bridge's set/ and the page's
// write go through.
inline CheckedValue CheckOutsideValue(int type, const std::string& utf8Text) {
  std::string bytes;
  if (!Utf8ToLatin1(utf8Text, &bytes)) {
    CheckedValue refused;
    refused.error = "value " + Echo(utf8Text) +
                    " holds a character the controller cannot keep (its texts are Latin-1)";
    return refused;
  }
  CheckedValue checked = CheckValue(type, bytes);
  // The check names the value; a long one is not repeated whole.
  if (!checked.ok) checked.error = Echo(checked.error, 2 * kEchoLimit);
  return checked;
}

}  // namespace qmxcli
