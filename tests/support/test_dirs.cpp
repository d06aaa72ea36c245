/*
 * Gives each test a new folder under /tmp, removed with its contents at the end, and helpers that
 * read and write whole files as raw bytes.
 */
#include "test_dirs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qmxtest {

TempDir::TempDir() {
  char pattern[] = "/tmp/qmx-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // When mkdtemp fails the path is /tmp itself, which must not be deleted.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

ComDir::ComDir() {
  setenv("QMX_COM_DIR", path().c_str(), 1);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qmxtest
