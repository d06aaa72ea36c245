/* The published layouts compiled as C: the header must stay usable from C,
 * and the C build must give the lengths the C++ build gives. */
#include "protocol_layouts_c.h"

#include "qmxlib_protocol.h"

int qmxtest_c_request_length(const uint8_t* bytes, size_t count) {
  return qmx_request_length(bytes, count);
}

int qmxtest_c_answer_length(const uint8_t* request, size_t requestLength, const uint8_t* bytes,
                            size_t count, size_t* atLeast) {
  return qmx_answer_length(request, requestLength, bytes, count, atLeast);
}
