// Reading the library's log ring from tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qmxtest {

// Every line waiting in the log ring, oldest first, with the time stamp cut
// off so that lines read "tx: (008) F7 41 ...".
std::vector<std::string> DrainLog();
// Lines equal to text.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text);
// Lines that contain text.
int CountContaining(const std::vector<std::string>& lines, const std::string& text);

}  // namespace qmxtest
