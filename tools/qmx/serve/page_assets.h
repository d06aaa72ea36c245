// The page's files, compiled into the binary at build time.
#pragma once

#include <cstddef>

namespace qmxserve {

struct PageAsset {
  const char* name;  // "index.html", "dygraph.min.js", ...
  const unsigned char* bytes;
  std::size_t size;
};

const PageAsset* PageAssets(std::size_t* count);

}  // namespace qmxserve
