// The gateway's register map: which variable sits at which Modbus address,
// in which table, how wide, in which word and byte order; where the alarm
// block lies. Read from JSON (doc/gateway.md, doc/gateway-map.schema.json),
// checked on its own (overlaps, types that do not fit their table) and
// against the controller; values are turned into registers and back here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common.h"

namespace qmxgateway {

using Json = qmxcli::Json;

enum class Table { Coil, Discrete, Holding, Input };
enum class Order { Big, Little };

const char* TableName(Table table);
// Coils and discrete inputs hold bits, the others 16-bit registers.
inline bool IsBitTable(Table table) {
  return table == Table::Coil || table == Table::Discrete;
}

struct Entry {
  std::size_t index = 0;  // position in the map's "variables"
  std::uint16_t id = 0;
  std::string name;
  int type = 0;
  Table table = Table::Holding;
  std::uint16_t address = 0;  // 0-based, as on the wire
  std::uint16_t width = 1;    // bits or registers
  Order wordOrder = Order::Big;
  Order byteOrder = Order::Big;

  bool writable() const { return table == Table::Coil || table == Table::Holding; }
  // `variables[3] (0x1104 "Setpoint")`: how errors name the entry.
  std::string Label() const;
};

// The alarm block in the input registers: the pending count, whether the
// last read of the list failed, then `slots` records of kAlarmSlotWidth.
inline constexpr std::uint16_t kAlarmHeaderWidth = 2;
inline constexpr std::uint16_t kAlarmSlotWidth = 10;
struct AlarmBlock {
  bool enabled = false;
  std::uint16_t address = 0;
  std::uint16_t slots = 4;
  Order wordOrder = Order::Big;
  std::uint16_t width() const { return kAlarmHeaderWidth + kAlarmSlotWidth * slots; }
};

struct Map {
  std::uint8_t unit = 1;
  Order wordOrder = Order::Big;
  Order byteOrder = Order::Big;
  std::vector<Entry> entries;
  AlarmBlock alarms;
};

// A map that cannot be used; the message names the entry.
struct MapError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses and checks the map on its own; throws MapError listing every
// problem found, one a line. wordSwap sets the global word order to little.
Map ParseMap(const std::string& text, bool wordSwap = false);

// What the controller says of an id: its type, or why it cannot be read.
struct ControllerVariable {
  int type = 0;
  std::string error;
};
// The problems of the map against the controller, one line each: ids it
// cannot read, types other than the map's.
std::vector<std::string> CheckAgainstController(
    const Map& map, const std::function<ControllerVariable(std::uint16_t)>& lookup);

// The registers (or bits) a fixed-width type takes; 0 for String and Binary
// (their width is the entry's) and for types no table takes.
std::uint16_t FixedWidth(int type);

// The value text (as the library writes it) as the entry's registers or bits;
// nullopt when the text is not a value of the type.
std::optional<std::vector<std::uint16_t>> Encode(const Entry& entry, const std::string& text);
// The entry's registers or bits as a value text for the strict check;
// nullopt (and why) when they hold no value of the type.
std::optional<std::string> Decode(const Entry& entry, const std::vector<std::uint16_t>& words,
                                  std::string* why);

// A variable --make-map places.
struct MapSource {
  std::uint16_t id = 0;
  std::string name;
  int type = 0;
  bool writable = true;
  std::size_t length = 0;  // value bytes of a Binary (String: room for 64)
};
// Packs the variables without overlap: writable Bools to coils, read-only
// ones to discrete inputs, writable numbers and texts to holding registers,
// read-only ones to input registers, the alarm block after them. Function
// variables are left out.
Json MakeMap(const std::vector<MapSource>& sources, std::uint16_t alarmSlots = 4);

}  // namespace qmxgateway
