/*
 * Empties the library's log ring into strings and counts matches in them. Draining consumes the
 * lines, so a second call returns only newer ones.
 */
#include "log_lines.h"

#include <algorithm>

#include "qmxlib.h"

namespace qmxtest {

std::vector<std::string> DrainLog() {
  std::vector<std::string> lines;
  char line[1024];
  while (QMX_GetLogData(line) == 1) {
    std::string text = line;
    // Finds the second blank. Without any blank, npos + 1 wraps to 0, the search fails again and
    // the line stays whole.
    std::size_t blank = text.find(' ', text.find(' ') + 1);  // after date and time
    lines.push_back(blank == std::string::npos ? text : text.substr(blank + 1));
  }
  return lines;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace qmxtest
