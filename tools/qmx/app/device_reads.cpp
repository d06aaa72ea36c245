#include "app/device_reads.h"

#include <cctype>
#include <cstdio>
#include <exception>

#include "qmxlib.h"
#include "qmxlib_protocol.h"
#include "values/safe_json.h"
#include "values/value_check.h"

namespace qmxcli {

namespace {}  // namespace

std::vector<IdentObject> ParseIdentification(const std::string& text) {
  std::vector<IdentObject> objects;
  if (text.empty()) return objects;
  // Items are "0xNN;value"; a value may itself hold "|", so an item that does
  // not start like one belongs to the value before it.
  for (const std::string& piece : Split(text, '|')) {
    // Both id characters must be hex digits: the text comes from the
    // controller, and "0xZZ;" is part of a value, not an item.
    bool itemStart = piece.size() >= 5 && piece[0] == '0' && piece[1] == 'x' &&
                     std::isxdigit(static_cast<unsigned char>(piece[2])) &&
                     std::isxdigit(static_cast<unsigned char>(piece[3])) && piece[4] == ';';
    if (itemStart || objects.empty()) {
      IdentObject object;
      object.id =
          itemStart ? static_cast<unsigned>(std::stoul(piece.substr(2, 2), nullptr, 16)) : 0;
      object.value = itemStart ? piece.substr(5) : piece;
      objects.push_back(object);
    } else {
      objects.back().value += "|" + piece;
    }
  }
  return objects;
}

std::vector<IdentObject> ReadDeviceObjects() {
  // An answer frame holds at most 256 bytes, so even a long chain of answers
  // stays far below this.
  std::vector<std::uint8_t> records(kIdentCapacity);
  std::int32_t count = 0;
  const std::int32_t length =
      QMX_ReadDeviceObjects(records.data(), static_cast<std::int32_t>(records.size()), &count);
  if (length <= 0) FailWithStatus("identification");
  std::vector<IdentObject> objects;
  for (std::size_t at = 0; at + 2 <= static_cast<std::size_t>(length);) {
    IdentObject object;
    object.id = records[at];
    const std::size_t valueLength = records[at + 1];
    object.value.assign(reinterpret_cast<const char*>(records.data() + at + 2), valueLength);
    objects.push_back(object);
    at += 2 + valueLength;
  }
  return objects;
}

const char* IdentObjectName(unsigned id) {
  switch (id) {
#define QMX_OBJECT_NAME_CASE(value, NAME, name) \
  case value:                                   \
    return name;
    QMX_IDENTIFICATION_OBJECTS(QMX_OBJECT_NAME_CASE)
#undef QMX_OBJECT_NAME_CASE
    default:
      return id >= QMX_IDENTIFICATION_FIRST_PRIVATE ? "private" : "reserved";
  }
}

ValueRead ReadOne(std::uint16_t id) {
  ValueRead value;
  value.id = id;
  std::uint16_t type = 0;
  char text[kValueCapacity] = {};
  if (QMX_ReadValue(id, &type, text) != 1) FailWithStatus("read " + Hex4(id));
  value.type = type;
  value.value = text;
  return value;
}

ValueRead TableValue(std::uint16_t id) {
  ValueRead value;
  value.id = id;
  std::uint16_t type = 0;
  char text[kValueCapacity] = {};
  if (QMX_GetVarValue(id, &type, text) == 1) {
    value.type = type;
    value.value = text;
  }
  return value;
}

Json ValueJson(const ValueRead& value) {
  return {{"id", Hex4(value.id)},
          {"type", ValueTypeName(value.type)},
          {"typeCode", value.type},
          {"value", TypedValue(value.type, value.value)}};
}

std::string ValueLine(const ValueRead& value) {
  char head[64];
  std::snprintf(head, sizeof head, "%s  %-8s ", Hex4(value.id).c_str(), ValueTypeName(value.type));
  return head + value.value;
}

std::string RefusalReason(const std::string& path) {
  char text[512] = {};
  if (QMX_GetErrorText(text, sizeof text) <= 0) return "selection, extension or file";
  // A refusal of the request itself reads "<path>: <reason>"; one that names
  // the file ("fw.s19 line 12: checksum mismatch") is kept whole.
  std::string reason = text;
  const std::string prefix = path + ": ";
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  return reason;
}

Json ParseAlarmList(const std::string& text) {
  Json alarms = Json::array();
  if (text.empty()) return alarms;
  for (const std::string& entry : Split(text, '|')) {
    // number;state;class;;occurred;acknowledged;cleared (empty: not yet)
    auto fields = Split(entry, ';');
    fields.resize(7);
    unsigned number = 0;
    try {
      number = static_cast<unsigned>(std::stoul(fields[0]));
    } catch (const std::exception&) {
    }
    auto time = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
    alarms.push_back({{"number", number},
                      {"class", fields[2].substr(0, 1)},
                      {"state", fields[1]},
                      {"occurred", time(fields[4])},
                      {"acknowledged", time(fields[5])},
                      {"cleared", time(fields[6])}});
  }
  return alarms;
}

}  // namespace qmxcli
