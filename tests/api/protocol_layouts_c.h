/* The published layout functions as built by a C compiler. */
#ifndef QMXTEST_PROTOCOL_LAYOUTS_C_H
#define QMXTEST_PROTOCOL_LAYOUTS_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int qmxtest_c_request_length(const uint8_t* bytes, size_t count);
int qmxtest_c_answer_length(const uint8_t* request, size_t requestLength, const uint8_t* bytes,
                            size_t count, size_t* atLeast);

#ifdef __cplusplus
}
#endif

#endif
