// The reason of the last failed or refused call, per thread.
#include "core/error_text.h"

#include <cstdarg>
#include <cstdio>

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

void ClearErrorText() {
  t_errorText[0] = '\0';
}

const char* ErrorText() {
  return t_errorText;
}

}  // namespace qmx
