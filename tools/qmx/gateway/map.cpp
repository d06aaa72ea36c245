/*
 * Reads and checks the JSON register map, and converts values between the controller's text and
 * Modbus registers. ParseMap takes the defaults first, then the alarm block and the entries that
 * copy them; it collects the problems in one list and throws them together, so a Map it returns
 * has no overlaps and stays within the address space. Encode and Decode are the two directions of
 * one path: text, bytes with the most significant first, registers in the entry's orders. MakeMap
 * builds a packed map in the same JSON form from a list of variables.
 */
#include "gateway/map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qmxlib.h"
#include "values/value_check.h"

namespace qmxgateway {

namespace {

// The mask keeps the text at four digits, so its six characters and the NUL fit the buffer: 16
// gives "0x0010".
std::string Hex4(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id & 0xFFFF);
  return text;
}

// One past the last address. It needs 32 bits, as 65536 does not fit a std::uint16_t.
constexpr std::uint32_t kAddressSpace = 65536;
// A String holds at most 246 value bytes, a Binary 128.
constexpr std::uint16_t kMaxStringRegisters = 123;
constexpr std::uint16_t kMaxBinaryRegisters = 64;
constexpr std::uint16_t kStringRoom = 32;  // --make-map: 64 bytes, as supervision expects

// The match is exact: "Coil" gives no table, and ParseEntry reports it.
std::optional<Table> TableOf(const std::string& text) {
  if (text == "coil") return Table::Coil;
  if (text == "discrete") return Table::Discrete;
  if (text == "holding") return Table::Holding;
  if (text == "input") return Table::Input;
  return std::nullopt;
}

std::optional<Order> OrderOf(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  if (value == "big") return Order::Big;
  if (value == "little") return Order::Little;
  return std::nullopt;
}

// A whole number from JSON: a number or a text (decimal or 0x hexadecimal).
std::optional<long long> Whole(const Json& value) {
  // A number written with a fraction, even 1.0, is not an integer to the JSON library and gives
  // none.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) {
    long long parsed = 0;
    if (qmxcli::ParseWholeInteger(value.get<std::string>(), &parsed)) return parsed;
  }
  return std::nullopt;
}

// Types without a fixed width: the map must state their "registers", and the word order does not
// apply to them.
bool IsText(int type) {
  return type == QMX_TYPE_STRING || type == QMX_TYPE_BINARY;
}

// The value's bytes, most significant first, into registers in the entry's orders.
std::vector<std::uint16_t> ToWords(const Entry& entry, const std::vector<std::uint8_t>& bytes,
                                   bool numeric) {
  // Bytes beyond the width are cut off and missing ones are 0. The Float32 1.0 has the bytes 3F 80
  // 00 00 and gives 0x3F80, 0x0000; with the word order little 0x0000, 0x3F80; with the byte order
  // little 0x803F, 0x0000. Texts pass numeric as false, because turning their words around would
  // put the last characters first.
  std::vector<std::uint16_t> words(entry.width, 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint8_t high = 2 * i < bytes.size() ? bytes[2 * i] : 0;
    std::uint8_t low = 2 * i + 1 < bytes.size() ? bytes[2 * i + 1] : 0;
    if (entry.byteOrder == Order::Little) std::swap(high, low);
    words[i] = static_cast<std::uint16_t>(high << 8 | low);
  }
  if (numeric && entry.wordOrder == Order::Little) std::reverse(words.begin(), words.end());
  return words;
}

// Undoes ToWords. words is taken by value since it may be reversed in place, and the result has
// two bytes for each word given, whatever the entry's width.
std::vector<std::uint8_t> FromWords(const Entry& entry, std::vector<std::uint16_t> words,
                                    bool numeric) {
  if (numeric && entry.wordOrder == Order::Little) std::reverse(words.begin(), words.end());
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t word : words) {
    std::uint8_t high = static_cast<std::uint8_t>(word >> 8);
    std::uint8_t low = static_cast<std::uint8_t>(word & 0xFF);
    if (entry.byteOrder == Order::Little) std::swap(high, low);
    bytes.push_back(high);
    bytes.push_back(low);
  }
  return bytes;
}

// Keeps the low size bytes of value. The size is at most 8 here, as the widest number takes four
// registers. For -5 in two's complement and size 2 the result is FF FB.
std::vector<std::uint8_t> BigEndian(std::uint64_t value, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

// Takes up to eight bytes; with more, the first ones would be shifted out.
std::uint64_t FromBigEndian(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

// Reads two digits per byte and gives none for an odd count. An empty text gives no bytes, which
// ToWords then pads to registers of 0.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    long byte = std::strtol(pair, &end, 16);
    // strtol would skip a leading blank or sign, so the first character is tested on its own; a
    // bad second character shows in end, as in "0x", where parsing stops at the x.
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

// Spells nan and inf itself, because printf may put a sign before nan. The digits are those that
// bring the same value back: 9 for a float, 17 for a double.
std::string FloatText(double value, int digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

}  // namespace

const char* TableName(Table table) {
  switch (table) {
    case Table::Coil:
      return "coil";
    case Table::Discrete:
      return "discrete";
    case Table::Holding:
      return "holding";
    case Table::Input:
      return "input";
  }
  return "?";
}

// Names an entry in messages by its position in the JSON array, which is what the user has to
// find: variables[3] (0x0010 "Speed").
std::string Entry::Label() const {
  std::string label = "variables[" + std::to_string(index) + "] (" + Hex4(id);
  if (!name.empty()) label += " \"" + name + "\"";
  return label + ")";
}

// Registers, or bits for a Bool, that a value takes. An 8-bit type still fills a whole register. 0
// means the width is not fixed by the type, and the caller has to set it.
std::uint16_t FixedWidth(int type) {
  switch (type) {
    case QMX_TYPE_BOOL:
    case QMX_TYPE_INT8:
    case QMX_TYPE_UINT8:
    case QMX_TYPE_INT16:
    case QMX_TYPE_UINT16:
    case QMX_TYPE_ENUM:
      return 1;
    case QMX_TYPE_INT32:
    case QMX_TYPE_UINT32:
    case QMX_TYPE_FLOAT32:
      return 2;
    case QMX_TYPE_FLOAT64:
      return 4;
    default:
      return 0;
  }
}

namespace {

using Problems = std::vector<std::string>;

// A misspelt key ("adress") would otherwise be ignored without a word.
void CheckKeys(const Json& object, std::initializer_list<const char*> known,
               const std::string& where, Problems* problems) {
  // Only adds to problems and does not stop, so one run can report several misspelt keys.
  for (const auto& [key, value] : object.items()) {
    (void)value;
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
      problems->push_back(where + ": unknown key \"" + key + "\"");
    }
  }
}

// The unit and the orders the entries start from.
void ParseMapDefaults(const Json& document, bool wordSwap, Map* map, Problems* problems) {
  if (document.contains("unit")) {
    auto unit = Whole(document["unit"]);
    if (!unit || *unit < 1 || *unit > 255) {
      problems->push_back("unit: a whole number 1..255");
    } else {
      map->unit = static_cast<std::uint8_t>(*unit);
    }
  }
  for (const char* key : {"wordOrder", "byteOrder"}) {
    if (!document.contains(key)) continue;
    auto order = OrderOf(document[key]);
    if (!order) {
      problems->push_back(std::string(key) + ": \"big\" or \"little\"");
    } else {
      (std::string(key) == "wordOrder" ? map->wordOrder : map->byteOrder) = *order;
    }
  }
  // Must happen before the alarm block and the entries are parsed, as both copy this order.
  if (wordSwap) map->wordOrder = Order::Little;
}

// The alarm block among the input registers.
void ParseAlarmBlock(const Json& document, Map* map, Problems* problems) {
  if (document.contains("alarms")) {
    const Json& alarms = document["alarms"];
    // Anything but an object, or an object without "address", ends up as an empty optional and
    // gets the same message as an address out of range.
    auto address = alarms.is_object() && alarms.contains("address") ? Whole(alarms["address"])
                                                                    : std::optional<long long>();
    if (!address || *address < 0 || *address >= kAddressSpace) {
      problems->push_back("alarms: \"address\" 0..65535 is needed");
    } else {
      CheckKeys(alarms, {"address", "slots"}, "alarms", problems);
      map->alarms.enabled = true;
      map->alarms.address = static_cast<std::uint16_t>(*address);
      // Only the word order is taken over; the byte order has no effect on the alarm block.
      map->alarms.wordOrder = map->wordOrder;
      if (alarms.contains("slots")) {
        auto slots = Whole(alarms["slots"]);
        if (!slots || *slots < 0 || *slots > 12) {
          problems->push_back("alarms: \"slots\" 0..12");
        } else {
          map->alarms.slots = static_cast<std::uint16_t>(*slots);
        }
      }
      // Tested after "slots" is read, because the width of the block depends on it.
      if (map->alarms.address + map->alarms.width() > kAddressSpace) {
        problems->push_back("alarms: the block runs past input register 65535");
      }
    }
  }
}

// One entry of "variables"; none when it has a problem (added to problems).
std::optional<Entry> ParseEntry(const Json& item, std::size_t i, const Map& map, bool wordSwap,
                                Problems* problems) {
  Entry entry;
  entry.index = i;
  // An entry starts from the map's orders and may replace either of them below.
  entry.wordOrder = map.wordOrder;
  entry.byteOrder = map.byteOrder;
  std::string where = "variables[" + std::to_string(i) + "]";
  if (!item.is_object()) {
    problems->push_back(where + ": not an object");
    return std::nullopt;
  }
  auto id = item.contains("id") ? Whole(item["id"]) : std::nullopt;
  if (!id || *id < 0 || *id > 0xFFFF) {
    problems->push_back(where + ": \"id\" 0..0xFFFF is needed");
    return std::nullopt;
  }
  entry.id = static_cast<std::uint16_t>(*id);
  if (item.contains("name") && item["name"].is_string()) entry.name = item["name"];
  where = entry.Label();
  // An unknown key, like a wrong order further down, is recorded without giving up the entry. It
  // still takes part in the overlap check, and ParseMap throws in the end anyway.
  CheckKeys(item, {"id", "name", "type", "table", "address", "registers", "wordOrder", "byteOrder"},
            where, problems);
  entry.type = item.contains("type") && item["type"].is_string()
                   ? qmxcli::ValueTypeCode(item["type"].get<std::string>())
                   : 0;
  if (entry.type == 0) {
    problems->push_back(where + ": \"type\" is one of " + qmxcli::ValueTypeNameList());
    return std::nullopt;
  }
  auto table = item.contains("table") && item["table"].is_string()
                   ? TableOf(item["table"].get<std::string>())
                   : std::nullopt;
  if (!table) {
    problems->push_back(where + ": \"table\" is coil, discrete, holding or input");
    return std::nullopt;
  }
  entry.table = *table;
  auto address = item.contains("address") ? Whole(item["address"]) : std::nullopt;
  if (!address || *address < 0 || *address >= kAddressSpace) {
    problems->push_back(where + ": \"address\" 0..65535 is needed");
    return std::nullopt;
  }
  entry.address = static_cast<std::uint16_t>(*address);
  for (const char* key : {"wordOrder", "byteOrder"}) {
    if (!item.contains(key)) continue;
    auto order = OrderOf(item[key]);
    if (!order) {
      problems->push_back(where + ": " + key + " is \"big\" or \"little\"");
    } else if (std::string(key) == "wordOrder") {
      // --word-swap turns every entry around, the ones that name an order too.
      entry.wordOrder = wordSwap ? (*order == Order::Big ? Order::Little : Order::Big) : *order;
    } else {
      entry.byteOrder = *order;
    }
  }
  const char* typeName = qmxcli::ValueTypeName(entry.type);
  if (entry.type == QMX_TYPE_FUNCTION) {
    problems->push_back(where + ": a Function has no value to map");
    return std::nullopt;
  }
  // Both sides must agree: a Bool outside the bit tables is refused, and so is another type inside
  // them.
  if (IsBitTable(entry.table) != (entry.type == QMX_TYPE_BOOL)) {
    problems->push_back(where + ": a " + typeName + " does not fit the " + TableName(entry.table) +
                        " table (Bool goes to coil or discrete, " +
                        "every other type to holding or input)");
    return std::nullopt;
  }
  if (IsText(entry.type)) {
    auto registers = item.contains("registers") ? Whole(item["registers"]) : std::nullopt;
    std::uint16_t most = entry.type == QMX_TYPE_STRING ? kMaxStringRegisters : kMaxBinaryRegisters;
    if (!registers || *registers < 1 || *registers > most) {
      problems->push_back(where + ": a " + typeName + " needs \"registers\" 1.." +
                          std::to_string(most));
      return std::nullopt;
    }
    entry.width = static_cast<std::uint16_t>(*registers);
  } else {
    entry.width = FixedWidth(entry.type);
    // For a type of fixed width "registers" may be left out or repeat the width. A value that is
    // no whole number gives an empty optional, which differs from any width and is refused too.
    if (item.contains("registers") && Whole(item["registers"]) != entry.width) {
      problems->push_back(where + ": a " + typeName + " takes " + std::to_string(entry.width) +
                          (IsBitTable(entry.table) ? " bit" : " register") +
                          (entry.width == 1 ? "" : "s"));
      return std::nullopt;
    }
  }
  // A Float32 at 65534 ends at 65535 and fits; at 65535 it would need address 65536 and is
  // refused.
  if (entry.address + entry.width > kAddressSpace) {
    problems->push_back(where + ": runs past address 65535");
    return std::nullopt;
  }
  return entry;
}

void CheckOverlaps(const Map& map, Problems* problems) {
  // Overlaps, table by table (the alarm block among the input registers).
  struct Span {
    Table table;
    std::uint32_t first, last;
    std::string label;
  };
  std::vector<Span> spans;
  for (const Entry& entry : map.entries) {
    // last is inclusive, so two registers at 10 make the span 10..11, and an entry at 12 does not
    // touch it.
    spans.push_back({entry.table, entry.address, entry.address + entry.width - 1u, entry.Label()});
  }
  // A block that runs past the end was already reported by ParseAlarmBlock and is left out here.
  if (map.alarms.enabled && map.alarms.address + map.alarms.width() <= kAddressSpace) {
    spans.push_back(
        {Table::Input, map.alarms.address, map.alarms.address + map.alarms.width() - 1u, "alarms"});
  }
  // Sorted by table and then by first address, so that of two spans in a table the later one
  // starts at or after the earlier.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.table != b.table ? a.table < b.table : a.first < b.first;
  });
  auto range = [](const Span& s) {
    return std::string(TableName(s.table)) + " " + std::to_string(s.first) +
           (s.last != s.first ? ".." + std::to_string(s.last) : "");
  };
  for (std::size_t i = 1; i < spans.size(); ++i) {
    // Compare with every earlier span of the table still open at this one.
    for (std::size_t j = i; j-- > 0;) {
      // Only a change of table ends the search; a span that does not reach this one must not. With
      // 0..9, 2..3 and 5..6 the third misses the second but overlaps the first.
      if (spans[j].table != spans[i].table) break;
      if (spans[j].last >= spans[i].first) {
        problems->push_back(spans[i].label + " at " + range(spans[i]) + " overlaps " +
                            spans[j].label + " at " + range(spans[j]));
      }
    }
  }
}
}  // namespace

// Throws MapError at once only when the text is not a JSON object. Other problems are gathered
// first and joined one per line, so the user can mend the map in one go.
Map ParseMap(const std::string& text, bool wordSwap) {
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    throw MapError("the map is not a JSON object");
  }
  Problems problems;
  CheckKeys(document, {"$schema", "unit", "wordOrder", "byteOrder", "alarms", "variables"},
            "the map", &problems);
  Map map;
  // Comes first among the parsing steps: the alarm block and each entry copy the orders set here.
  ParseMapDefaults(document, wordSwap, &map, &problems);
  ParseAlarmBlock(document, &map, &problems);
  if (!document.contains("variables") || !document["variables"].is_array()) {
    problems.push_back("variables: an array of entries is needed");
  } else {
    const Json& variables = document["variables"];
    for (std::size_t i = 0; i < variables.size(); ++i) {
      if (auto entry = ParseEntry(variables[i], i, map, wordSwap, &problems)) {
        map.entries.push_back(*entry);
      }
    }
  }
  // Runs even when entries were dropped, so overlaps among the remaining ones are reported in the
  // same message.
  CheckOverlaps(map, &problems);
  if (!problems.empty()) {
    std::string message;
    for (const std::string& problem : problems) message += (message.empty() ? "" : "\n") + problem;
    throw MapError(message);
  }
  return map;
}

// lookup is called once per entry, so a variable mapped twice can give two problems. An error text
// goes before the type, which means nothing when the read failed.
std::vector<std::string> CheckAgainstController(
    const Map& map, const std::function<ControllerVariable(std::uint16_t)>& lookup) {
  std::vector<std::string> problems;
  for (const Entry& entry : map.entries) {
    ControllerVariable variable = lookup(entry.id);
    if (!variable.error.empty()) {
      problems.push_back(entry.Label() + ": the controller cannot read it: " + variable.error);
    } else if (variable.type != entry.type) {
      problems.push_back(entry.Label() + ": the map says " + qmxcli::ValueTypeName(entry.type) +
                         ", the controller has a " + qmxcli::ValueTypeName(variable.type));
    }
  }
  return problems;
}

// Turns the controller's text into exactly entry.width registers, or gives none if the text does
// not parse for the type. RegisterCache::Update then leaves the old registers alone.
std::optional<std::vector<std::uint16_t>> Encode(const Entry& entry, const std::string& text) {
  const int type = entry.type;
  if (type == QMX_TYPE_BOOL) {
    if (text == "true" || text == "1" || text == "on") return std::vector<std::uint16_t>{1};
    if (text == "false" || text == "0" || text == "off") return std::vector<std::uint16_t>{0};
    return std::nullopt;
  }
  if (type == QMX_TYPE_STRING) {
    // A text shorter than the registers is padded with NULs, and Decode stops at the first of
    // them; a longer one is cut at two characters per register.
    return ToWords(entry, std::vector<std::uint8_t>(text.begin(), text.end()), false);
  }
  if (type == QMX_TYPE_BINARY) {
    auto bytes = HexBytes(text);
    if (!bytes) return std::nullopt;
    return ToWords(entry, *bytes, false);
  }
  // Two bytes per register: 2 for an Int8, 4 for a Float32, 8 for a Float64.
  const std::size_t size = 2u * entry.width;
  if (type == QMX_TYPE_FLOAT32 || type == QMX_TYPE_FLOAT64) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // strtod accepts an empty text as 0 and leaves end at its NUL, so emptiness needs a test of
    // its own.
    if (text.empty() || *end != '\0') return std::nullopt;
    std::uint64_t bits = 0;
    // The value is narrowed to a float before its bits are copied, since the two registers hold
    // the 32-bit pattern and not half of the 64-bit one.
    if (type == QMX_TYPE_FLOAT32) {
      float single = static_cast<float>(value);
      std::uint32_t word = 0;
      std::memcpy(&word, &single, sizeof word);
      bits = word;
    } else {
      std::memcpy(&bits, &value, sizeof bits);
    }
    return ToWords(entry, BigEndian(bits, size), true);
  }
  long long value = 0;
  if (!qmxcli::ParseWholeInteger(text, &value)) return std::nullopt;
  // Signed values in two's complement of the registers' width.
  return ToWords(entry, BigEndian(static_cast<std::uint64_t>(value), size), true);
}

// The way back from Encode, giving the text for a controller write. It reads the registers with
// the entry's orders but does not check that a number fits its type. why is set only when none is
// returned.
std::optional<std::string> Decode(const Entry& entry, const std::vector<std::uint16_t>& words,
                                  std::string* why) {
  const int type = entry.type;
  if (type == QMX_TYPE_BOOL) {
    if (words.size() != 1 || words[0] > 1) {
      *why = "a coil is 0 or 1";
      return std::nullopt;
    }
    return words[0] ? "1" : "0";
  }
  if (type == QMX_TYPE_STRING) {
    std::vector<std::uint8_t> bytes = FromWords(entry, words, false);
    std::string text(bytes.begin(), bytes.end());
    // The text ends at its first NUL; the rest of the registers is padding.
    return text.substr(0, text.find('\0'));
  }
  if (type == QMX_TYPE_BINARY) {
    std::string hex;
    char pair[3];
    for (std::uint8_t byte : FromWords(entry, words, false)) {
      std::snprintf(pair, sizeof pair, "%02X", byte);
      hex += pair;
    }
    return hex;
  }
  // One number for every numeric type: 0x0001, 0x0000 in big word order gives 65536. The cases
  // below then reinterpret its low bits.
  std::uint64_t bits = FromBigEndian(FromWords(entry, words, true));
  switch (type) {
    case QMX_TYPE_FLOAT32: {
      std::uint32_t word = static_cast<std::uint32_t>(bits);
      float value = 0;
      std::memcpy(&value, &word, sizeof value);
      return FloatText(value, 9);
    }
    case QMX_TYPE_FLOAT64: {
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      return FloatText(value, 17);
    }
    // One register: signed types read it as a signed 16-bit number, so that
    // -5 written as 0xFFFB reaches an Int8 as -5; the strict check then
    // refuses what the type cannot hold.
    case QMX_TYPE_INT8:
    case QMX_TYPE_INT16:
      return std::to_string(static_cast<std::int16_t>(bits));
    case QMX_TYPE_INT32:
      // The cast brings the sign back: 0xFFFF, 0xFFFB is 4294967291 as an unsigned number and -5
      // here.
      return std::to_string(static_cast<std::int32_t>(bits));
    default:
      return std::to_string(bits);
  }
}

// Places the variables one after another in each table, in the order they come. A variable that
// finds no room is left out, so the result can hold fewer than were given.
Json MakeMap(const std::vector<MapSource>& sources, std::uint16_t alarmSlots) {
  // The next free address of each table, indexed by the Table value.
  std::uint32_t next[4] = {0, 0, 0, 0};
  Json variables = Json::array();
  for (const MapSource& source : sources) {
    if (source.type < QMX_TYPE_BOOL || source.type > QMX_TYPE_BINARY) continue;
    // A Bool goes to the bit tables and the rest to the registers; in both pairs, what cannot be
    // written goes to the read-only table.
    Table table = source.type == QMX_TYPE_BOOL ? (source.writable ? Table::Coil : Table::Discrete)
                                               : (source.writable ? Table::Holding : Table::Input);
    std::uint16_t width = FixedWidth(source.type);
    if (source.type == QMX_TYPE_STRING) width = kStringRoom;
    // Rounds up to whole registers within 1..64: 3 bytes take 2, an empty value still takes 1, and
    // 300 bytes are held to 64.
    if (source.type == QMX_TYPE_BINARY) {
      width = static_cast<std::uint16_t>(
          std::clamp<std::size_t>((source.length + 1) / 2, 1, kMaxBinaryRegisters));
    }
    // A reference, so that adding the width at the end of the loop moves the table's next free
    // address.
    std::uint32_t& at = next[static_cast<int>(table)];
    // Skips only this variable: a narrower one later may still fit.
    if (at + width > kAddressSpace) continue;
    Json item = {{"id", Hex4(source.id)}};
    if (!source.name.empty()) item["name"] = source.name;
    item["type"] = qmxcli::ValueTypeName(source.type);
    item["table"] = TableName(table);
    item["address"] = at;
    // Only for String and Binary, where ParseEntry asks for it; the other widths follow from the
    // type.
    if (IsText(source.type)) item["registers"] = width;
    variables.push_back(item);
    at += width;
  }
  Json map = {{"unit", 1}, {"wordOrder", "big"}, {"byteOrder", "big"}};
  if (alarmSlots > 0) {
    // After the read-only registers, on the next multiple of 100.
    std::uint32_t address = (next[static_cast<int>(Table::Input)] + 99) / 100 * 100;
    // With 37 input registers in use the address is (37 + 99) / 100 * 100 = 100, and with exactly
    // 100 it stays 100. If the block would pass the end, the map goes without alarms.
    if (address + kAlarmHeaderWidth + kAlarmSlotWidth * alarmSlots <= kAddressSpace) {
      map["alarms"] = {{"address", address}, {"slots", alarmSlots}};
    }
  }
  map["variables"] = variables;
  return map;
}

}  // namespace qmxgateway
