/*
 * Rewords what the CLI11 parser shows to users, on two separate paths. For help, PlainFormatter
 * builds the text after an option's name and has PlainTypeLabel shorten the type. For errors,
 * PlainParseError tries the range message first, then a table of patterns, and finally just strips
 * validator labels. The patterns follow the parser's exact wording, so a message worded
 * differently falls through to that last step nearly unchanged.
 */
#include "app/help_text.h"

#include <regex>
#include <sstream>

namespace qmxcli {

// A path check outranks the base type, so "TEXT:FILE" is a FILE, while "TEXT" with any other check
// stays "TEXT". Only the part after the first colon is searched for checks.
std::string PlainTypeLabel(const std::string& typeName) {
  const std::size_t colon = typeName.find(':');
  if (colon == std::string::npos) return typeName;
  const std::string base = typeName.substr(0, colon);
  const std::string checks = typeName.substr(colon + 1);
  if (checks.find("DIR") != std::string::npos) return "DIR";
  if (checks.find("FILE") != std::string::npos || checks.find("PATH") != std::string::npos)
    return "FILE";
  if (base == "FLOAT") return "NUMBER";
  if (base == "UINT" || base == "INT") return "N";
  return base;
}

std::string PlainFormatter::make_option_opts(const CLI::Option* option) const {
  std::stringstream out;
  // A text set on the option replaces everything else, including the default and the "(required)"
  // mark.
  if (!option->get_option_text().empty()) {
    out << " " << option->get_option_text();
  } else if (option->get_type_size() != 0) {
    if (!option->get_type_name().empty()) out << " " << PlainTypeLabel(option->get_type_name());
    if (!option->get_default_str().empty()) out << "=" << option->get_default_str();
    // CLI11 uses this maximum for an option without an upper count, shown as " ..."; a fixed count
    // of 3 shows as " x 3".
    if (option->get_expected_max() == CLI::detail::expected_max_vector_size) {
      out << " ...";
    } else if (option->get_expected_min() > 1) {
      out << " x " << option->get_expected();
    }
    if (option->get_required()) out << " (required)";
  }
  return out.str();
}

namespace {

// "0.000000" -> "0", "2.500000" -> "2.5"
std::string ShortNumber(const std::string& text) {
  // Without a point the zeros count: trimming would turn "100" into "1".
  if (text.find('.') == std::string::npos) return text;
  std::string trimmed = text.substr(0, text.find_last_not_of('0') + 1);
  // Zeros go first, then the point they leave bare: "0.000000" becomes "0." and then "0".
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  return trimmed;
}

// Accepts "5.", ".5" and "-1e3"; refuses "0x10" and an empty text.
bool IsNumber(const std::string& text) {
  static const std::regex number("^[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?$");
  return std::regex_match(text, number);
}

// "--seconds: Value -1 not in range 0.000000 to 1.797e308" in words.
bool RangeError(const std::string& message, std::string* plain) {
  static const std::regex range("^(.*): Value (.*) not in range (.*) to (.*)$");
  std::smatch parts;
  // On false *plain is untouched, and the caller goes on to its table.
  if (!std::regex_match(message, parts, range)) return false;
  const std::string name = parts[1], value = parts[2];
  const std::string low = ShortNumber(parts[3]), high = ShortNumber(parts[4]);
  // A value that is no number is reported as such before any limit is mentioned. An upper limit of
  // more than 15 characters counts as no limit, so -1 against 0.000000 reads "-1 is too small (at
  // least 0)"; with limits 1 and 247, 300 reads "300 is out of range (1 to 247)".
  if (!IsNumber(value)) {
    *plain = name + ": \"" + value + "\" is not a number";
  } else if (high.size() > 15) {
    *plain = name + ": " + value + " is too small (at least " + low + ")";
  } else {
    *plain = name + ": " + value + " is out of range (" + low + " to " + high + ")";
  }
  return true;
}

}  // namespace

std::string PlainParseError(const std::string& message) {
  std::string plain;
  if (RangeError(message, &plain)) return plain;
  struct Rewrite {
    std::regex pattern;
    const char* replacement;
  };
  // The first match wins, so order matters: the "1 required" pattern stands before the general
  // count, which would also match and say "needs 1 values". Being static, the patterns are
  // compiled once, on first use.
  static const Rewrite rewrites[] = {
      {std::regex("^(.*): At Most ([0-9]+) required but received ([0-9]+)$"),
       "$1 takes at most $2 values, $3 were given"},
      {std::regex("^(.*): At least ([0-9]+) required but received ([0-9]+)$"),
       "$1 needs at least $2 values, $3 were given"},
      {std::regex("^Expected exactly ([0-9]+) arguments? to (.*), got ([0-9]+)$"),
       "$2 takes $1 values, $3 were given"},
      {std::regex("^Expected at least ([0-9]+) arguments? to (.*), got ([0-9]+)$"),
       "$2 needs at least $1 values, $3 were given"},
      {std::regex("^(.*): 1 required (.*) missing$"), "$1 needs a value"},
      {std::regex("^(.*): ([0-9]+) required (.*) missing$"), "$1 needs $2 values"},
      {std::regex("^The following arguments? (was|were) not expected: (.*)$"),
       "unexpected argument: $2"},
      {std::regex("^Could not convert: (.*) = (.*)$"), "$1: \"$2\" is not a value it takes"},
      {std::regex("^(.*): Number less th[ae]n 0: \\((.*)\\)$"), "$1: $2 is negative"},
      {std::regex("^(.*): File does not exist: (.*)$"), "$1: no such file: $2"},
      {std::regex("^(.*) is required$"), "$1 is missing"},
      {std::regex("^(.*) requires at least ([0-9]+) arguments?$"), "$1 needs at least $2 values"},
  };
  for (const Rewrite& rewrite : rewrites) {
    // The pattern must cover the whole message, so the replacement leaves no remnant of the
    // parser's wording around it.
    if (std::regex_match(message, rewrite.pattern))
      return std::regex_replace(message, rewrite.pattern, rewrite.replacement);
  }
  // Labels the parser puts into other texts.
  return std::regex_replace(message, std::regex(":(NONNEGATIVE|POSITIVE|FILE|DIR)\\b"), "");
}

}  // namespace qmxcli
