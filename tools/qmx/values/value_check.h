// The tool's side of the library's strict value check (QMX_CheckValue) and
// of its type names (QMX_VALUE_TYPES): texts are refused naming the value, the
// type and the allowed range before anything is sent.
#pragma once

#include <string>

#include "qmxlib.h"

namespace qmxcli {

// The tool's names of the value types, from the header's QMX_VALUE_TYPES
// (the library's own table is internal): "UInt16" for 5, "" for 0, "?"
// outside 0..13.
const char* ValueTypeName(int code);
// The code of a type name (any letter case) or of a number 1..13 given as
// text; 0 when the text names no type.
int ValueTypeCode(const std::string& text);
// "Bool Int8 ... Function"
std::string ValueTypeNameList();

struct CheckedValue {
  bool ok = false;
  // The text to hand to the library: it converts it to exactly the value
  // the user meant (for example "0x80000000" for a UInt32 above 2^31 - 1).
  std::string text;
  // Why the value was refused: "value \"300\" is out of range for UInt8 (0..255)".
  std::string error;
};

// QMX_CheckValue.
CheckedValue CheckValue(int type, const std::string& value);
// By type name or number; an unknown type is refused with the list of names.
CheckedValue CheckValue(const std::string& type, const std::string& value);

// A whole integer text of an argument (optional sign, decimal digits, or 0x
// hexadecimal digits) into value; false for anything else or beyond 64 bits.
bool ParseWholeInteger(const std::string& text, long long* value);

}  // namespace qmxcli
