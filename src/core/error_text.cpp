// The reason of the last failed or refused call, per thread.
#include "core/error_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qmxlib.h"

namespace qmx {
namespace {

thread_local char t_errorText[kErrorTextCapacity] = {};

}  // namespace

void SetErrorText(const char* pattern, ...) {
  if (!pattern) {
    t_errorText[0] = '\0';
    return;
  }
  va_list arguments;
  va_start(arguments, pattern);
  if (std::vsnprintf(t_errorText, sizeof t_errorText, pattern, arguments) < 0)
    t_errorText[0] = '\0';
  va_end(arguments);
}

int RefuseNullPointer(const char* exportName) {
  SetErrorText("%s: null pointer", exportName);
  return 0;
}

void ClearErrorText() {
  t_errorText[0] = '\0';
}

const char* ErrorText() {
  return t_errorText;
}

}  // namespace qmx

extern "C" int32_t QMX_CALL QMX_GetErrorText(char* text, int32_t capacity) {
  if (!text || capacity < 1) return 0;
  const std::size_t length =
      std::min(std::strlen(qmx::ErrorText()), static_cast<std::size_t>(capacity) - 1);
  std::memcpy(text, qmx::ErrorText(), length);
  text[length] = '\0';
  return static_cast<int32_t>(length);
}
