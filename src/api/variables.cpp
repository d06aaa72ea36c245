// The variables family: single reads and writes (an exchange with a port
// open, the table without one), the table's values and its change flag.
#include "api/report.h"
#include "ops/variable_ops.h"
#include "qmxlib.h"
#include "vars/values.h"
#include "vars/var_table.h"

using namespace qmx;

extern "C" {

int32_t QMX_CALL QMX_ReadValue(int32_t id, uint16_t* type, char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_ReadValue");
  return Report(ReadValueNow(static_cast<std::uint16_t>(id), type, text));
}

int32_t QMX_CALL QMX_WriteValue(int32_t id, int32_t type, const char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_WriteValue");
  return Report(
      WriteValueNow(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(type), text));
}

int32_t QMX_CALL QMX_GetVarValue(int32_t id, uint16_t* type, char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_GetVarValue");
  // The host's buffer has no stated size; a value text is at most 511 characters.
  return VariableText(static_cast<std::uint16_t>(id), text, kValueTextCapacity, type);
}

int32_t QMX_CALL QMX_SetVarValue(int32_t id, int32_t type, const char* text, int32_t sizeHint) {
  BeginExport();
  const auto valueType = static_cast<std::uint16_t>(type);
  // Table commands (type 0) and statuses take no text.
  if (!text && valueType != 0 && (valueType & kStatusException) == 0) {
    return RefuseNullPointer("QMX_SetVarValue");
  }
  return SetVariableFromText(static_cast<std::uint16_t>(id), valueType, text, sizeHint);
}

int32_t QMX_CALL QMX_GetDirtyFlag(void) {
  BeginExport();
  return GetDirtyFlag();
}

int32_t QMX_CALL QMX_ResetDirtyFlag(void) {
  BeginExport();
  ResetDirtyFlag();
  return 1;
}

}  // extern "C"
