// What the fuzz targets share: the library quiet and off the disk, a
// scratch folder of the process, and inputs cut into pieces.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/settings.h"

namespace fuzz {

// Defaults applied, logging off, the local zone UTC (clock texts read back
// as they were written).
inline bool Quiet() {
  setenv("TZ", "UTC", 1);
  qmx::ApplyDefaults();
  qmx::SetSetting("Enable Log", "0");
  return true;
}

// One scratch folder for the whole run, also set as "Temp Directory".
inline const std::string& Scratch() {
  static const std::string path = [] {
    char pattern[] = "/tmp/qmx-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string folder = made ? made : "/tmp";
    qmx::SetSetting("Temp Directory", folder.c_str());
    return folder;
  }();
  return path;
}

inline void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
}

// Pieces of the input: each starts with its length byte (what is left when
// the byte says more). At most maxPieces.
inline std::vector<std::vector<std::uint8_t>> Pieces(const std::uint8_t* data, std::size_t size,
                                                     std::size_t maxPieces) {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t at = 0;
  while (at < size && pieces.size() < maxPieces) {
    std::size_t length = data[at++];
    if (length > size - at) length = size - at;
    pieces.emplace_back(data + at, data + at + length);
    at += length;
  }
  return pieces;
}

}  // namespace fuzz
