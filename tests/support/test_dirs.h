// Temporary folders for tests: a COM folder published through QMX_COM_DIR,
// and a scratch folder for logs and recordings.
#pragma once

#include <string>

namespace qmxtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary COM folder, set as QMX_COM_DIR for the life of the object.
class ComDir : public TempDir {
 public:
  ComDir();
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace qmxtest
