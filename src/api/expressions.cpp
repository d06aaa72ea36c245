// The expressions family: evaluation over the table or read afresh, and the
// variables an expression names.
#include "api/report.h"
#include "expr/expr.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" {

int32_t QMX_CALL QMX_EvalExpr(const char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_EvalExpr");
  return EvaluateExpression(text, false).value;
}

int32_t QMX_CALL QMX_EvalExprOnline(const char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_EvalExprOnline");
  // A failed read counts as 0 and the evaluation goes on: its reason is
  // given whatever the result.
  return Report(EvaluateExpression(text, true), true);
}

int32_t QMX_CALL QMX_FindVarInExpr(int32_t id, const char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_FindVarInExpr");
  return ExpressionNamesVariable(id, text) ? 1 : 0;
}

int32_t QMX_CALL QMX_GetVarsInExpr(const char* text, char* out) {
  BeginExport();
  if (!text || !out) return RefuseNullPointer("QMX_GetVarsInExpr");
  return ListExpressionVariables(text, out);
}

}  // extern "C"
