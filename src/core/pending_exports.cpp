// Exports whose subsystem has not landed yet. Each subsystem removes its
// entries here when it defines them; the DLL needs all 51 to link.
#include "qmxlib.h"

// clang-format off
extern "C" {
int32_t QMX_CALL QMX_GetCommStatus(uint16_t*, uint16_t*, uint16_t*) { return 0; }
int32_t QMX_CALL QMX_GetDirtyFlag(void) { return 0; }
int32_t QMX_CALL QMX_ResetDirtyFlag(void) { return 0; }
int32_t QMX_CALL QMX_ReadDataSet(const char*, int32_t) { return 0; }
int32_t QMX_CALL QMX_GetDataSet(float*) { return 0; }
int32_t QMX_CALL QMX_ReadSupervisionData(const char*) { return 0; }
int32_t QMX_CALL QMX_SuspendSupervisionCommunication(void) { return 0; }
int32_t QMX_CALL QMX_StartSupervisionCommunication(void) { return 0; }
int32_t QMX_CALL QMX_AddToSupervisionCommunication(const char*) { return 0; }
int32_t QMX_CALL QMX_DeleteFromSupervisionCommunication(const char*, int32_t) { return 0; }
}
// clang-format on
