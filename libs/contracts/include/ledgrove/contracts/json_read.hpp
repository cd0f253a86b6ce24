#pragma once
// Reading one whole JSON text (RFC 8259) into a value tree.
//
// Both modes refuse: invalid UTF-8, raw control bytes in strings, lone surrogate escapes,
// nesting deeper than 127 arrays/objects, a number beyond the double range, and any byte other
// than space, tab, line feed or carriage return after the value (a byte-order mark is not
// whitespace). The strict mode also refuses a member name repeated in one object (compared after
// unescaping); the ordinary mode keeps the last value.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"

namespace ledgrove::contracts::json {

inline constexpr std::size_t kMaxNestingDepth = 127;

enum class DuplicateKeys : std::uint8_t { KeepLast, Refuse };

struct ReadOptions {
  DuplicateKeys duplicates = DuplicateKeys::Refuse;
  // The two failure texts that callers may compare; every other message is for people only.
  std::string_view duplicate_message = "duplicate JSON field";
  std::string_view non_finite_message = "non-finite JSON number";
  // Every object becomes an ordered object with its members in the order of the text (a kept
  // repeated name stays at its first position).
  bool keep_member_order = false;
};

struct ReadError {
  std::string message;
  std::size_t line = 1;    // 1-based line where reading stopped
  std::size_t column = 0;  // 1-based byte column within that line (0 at end of an empty text)
};

[[nodiscard]] std::expected<Value, ReadError> read_json(std::string_view text, const ReadOptions& options);

// Ordinary reading: a repeated key keeps its last value.
[[nodiscard]] std::expected<Value, ReadError> read_json(std::string_view text);

// Ordinary reading into ordered objects: a reply written member by member becomes a value that
// is written again in the same order.
[[nodiscard]] std::expected<Value, ReadError> read_json_ordered(std::string_view text);

// Strict readers. The English variant serves frames and manifests, the Portuguese one the
// worker's reply lines; they differ only in the two caller-visible failure texts.
[[nodiscard]] std::expected<Value, ReadError> read_strict_json(std::string_view text);   // "duplicate JSON field"
[[nodiscard]] std::expected<Value, ReadError> parse_strict_json(std::string_view text);  // same as read_strict_json
[[nodiscard]] std::expected<Value, ReadError> parse_strict_reply(std::string_view text); // "chave duplicada", "número não finito"

}  // namespace ledgrove::contracts::json
