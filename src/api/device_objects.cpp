// The controller's identification objects, each exactly as the device sent it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/error_text.h"
#include "core/settings.h"
#include "link/identification.h"
#include "link/transact.h"
#include "qmxlib.h"

extern "C" int32_t QMX_CALL QMX_ReadDeviceObjects(uint8_t* out, int32_t capacity, int32_t* count) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  qmx::ClearErrorText();
  if (count) *count = 0;
  if (!out) return qmx::RefuseNullPointer("QMX_ReadDeviceObjects");
  if (capacity < 1) {
    qmx::SetErrorText("QMX_ReadDeviceObjects: capacity %d is below 1", static_cast<int>(capacity));
    return 0;
  }
  std::vector<std::uint8_t> records;
  const qmx::IdentificationResult result = qmx::CollectIdentificationObjects(records);
  qmx::LastStatus().store(result.lastStatus);
  if (!result.lastRequestOk || result.objects == 0) {
    if (result.lastRequestOk) qmx::SetErrorText("the controller named no identification objects");
    return 0;
  }
  // Objects are not cut: a record that does not fit whole would be a wrong value.
  if (records.size() > static_cast<std::size_t>(capacity)) {
    qmx::SetErrorText("QMX_ReadDeviceObjects: the objects need %u bytes, capacity is %d",
                      static_cast<unsigned>(records.size()), static_cast<int>(capacity));
    return 0;
  }
  std::memcpy(out, records.data(), records.size());
  if (count) *count = static_cast<int32_t>(result.objects);
  return static_cast<int32_t>(records.size());
}
