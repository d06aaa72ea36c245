// libFuzzer target: port texts from the host ("COM3:57600,E,8,1@0x10"). The
// COM folder is empty, so no text opens a port; none may crash either.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text_helpers.h"
#include "fuzz_common.h"
#include "link/serial_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    fuzz::Quiet();
    setenv("QMX_COM_DIR", fuzz::Scratch().c_str(), 1);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (qmx::OpenPort(text.c_str()) != 0) std::abort();
  if (const char* at = std::strchr(text.c_str(), '@')) qmx::ParseUnsigned(at + 1);
  return 0;
}
