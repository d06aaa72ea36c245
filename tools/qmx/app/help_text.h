// Help and usage errors in plain words: option labels without the parser's
// validator names ("SECONDS", not "FLOAT:NONNEGATIVE"), and its error texts
// ("At Most 8 required but received 9") said the way a user would.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace qmxcli {

class PlainFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override;
};

// The label an option's value gets in help: "TEXT:FILE" becomes "FILE",
// "FLOAT:NONNEGATIVE" "NUMBER", "UINT:INT in [1 - 247]" "N".
std::string PlainTypeLabel(const std::string& typeName);

// A parse error's text in plain words.
std::string PlainParseError(const std::string& message);

// What every subcommand's help ends with (the global help has the whole rule).
inline constexpr const char* kSubcommandFooter =
    "Global options (--port, --sim, --json, -v, ...), the exit status and examples: qmx --help";

}  // namespace qmxcli
