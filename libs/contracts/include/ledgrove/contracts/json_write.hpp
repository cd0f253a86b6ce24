#pragma once
// Compact JSON text: no whitespace, strings escaped the one way every writer of the system uses.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"

namespace ledgrove::contracts::json {

// Appends `text` as a JSON string: '"' and '\' escaped with a backslash; 08 09 0A 0C 0D as
// \b \t \n \f \r; every other byte below 0x20 as \u00xx (lower-case hex); all other bytes
// (solidus, 0x7F, non-ASCII UTF-8) copied unchanged.
void append_string(std::string& out, std::string_view text);

// Appends an unsigned integer in decimal.
void append_unsigned(std::string& out, std::uint64_t value);

// Writes a value tree compactly, members in the tree's order (byte order for an object, the
// order of addition for an ordered one). Integers are written as their digits; a double in its
// shortest round-trip form, with ".0" added when it would otherwise read back as an integer; a
// non-finite double as null.
void write_json(std::string& out, const Value& value);
[[nodiscard]] std::string to_json(const Value& value);

// Number normalisation for canonical JSON: every number becomes a safe integer or the walk stops
// at the first offender (depth first, members in name order): INVALID_CONTRACT for a negative
// (non-zero), fractional or non-finite number, OUT_OF_RANGE above 9007199254740991. Every object
// of the result is a name-sorted one, an ordered object's members included.
[[nodiscard]] Result<Value> normalize_json_number(const Value& value);

// Canonical JSON: normalised numbers, members in byte order (an ordered object's too), no
// whitespace. The value is unchanged.
[[nodiscard]] Result<std::string> write_canonical_json(const Value& value);

// An object being written member by member, in declaration order.
struct ObjectWriter {
  std::string& out;
  bool has_member = false;

  // Writes the separator (unless first) and the name with its colon; the caller writes the value.
  void key(std::string_view name);
};

void write_json_field_integer(ObjectWriter& object, std::string_view name, std::uint8_t value);
void write_json_field_u32(ObjectWriter& object, std::string_view name, std::uint32_t value);

}  // namespace ledgrove::contracts::json
