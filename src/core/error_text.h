// The reason of the last failed or refused call, kept per thread so that a
// host thread reads its own reason with QMX_GetErrorText.
#pragma once

#include <cstddef>

namespace qmx {

// The longest reason kept (longer ones are cut).
inline constexpr std::size_t kErrorTextCapacity = 256;

// Records the reason of a refusal or failure in words (printf-style).
void SetErrorText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Forgets this thread's reason.
void ClearErrorText();
// This thread's reason ("" when there is none).
const char* ErrorText();

}  // namespace qmx
