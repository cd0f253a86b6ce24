#pragma once
// Reading the desktop program's records from JSON, by one set of rules for every record.
//
// A record is described by a table of its members in declaration order. It is read either from
// a whole text or from a JSON value that another reader built:
//
//   object form  members in any order; a declared member given twice fails; a key outside the
//                table fails (or, for records that skip them, is read as any well-formed value
//                and dropped, as often as it occurs and at any depth); a missing required member
//                fails, a missing defaulted member keeps the record's default.
//   array form   the member values in declaration order. By default exactly one element per
//                member; records whose trailing members have defaults may end early.
//   anything else fails, naming the record as "struct <Name>".
//
// From a text, only space, tab, line feed and carriage return may surround the record, the
// record's own object counts as the first of at most 127 nesting levels, and each member value
// is read strictly (a repeated key inside it fails) unless the member takes any JSON value, which
// is read in ordinary mode (a repeated key keeps its last value). Nothing partial is returned.
//
// The JSON grammar, number kinds and string decoding are those of the contracts' reader
// (json_read.hpp); this layer only walks the record's structure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"

namespace ledgrove::desktop::wire {

namespace json = contracts::json;

// A failed record read: the reader's message and where reading stopped (line 1, column 0 for a
// record read from a value). No caller shows either; each maps the failure to its own code.
using ReadFailure = json::ReadError;
template <class T>
using WireResult = std::expected<T, ReadFailure>;

// A member reader's verdict; the message says what was wrong with the value.
using MemberStatus = std::expected<void, std::string>;

enum class Presence : std::uint8_t { Required, Defaulted };
enum class ValueMode : std::uint8_t { Typed, AnyValue };
enum class Undeclared : std::uint8_t { Refuse, Skip };
enum class ArrayForm : std::uint8_t { AllMembers, MayEndEarly };

// A secret member (a bearer token) has the text the reader decoded for it zeroed once the
// member's reader has taken its copy; the record is then responsible for its own.
enum class Secrecy : std::uint8_t { Plain, Secret };

template <class R>
struct MemberRule {
  std::string_view name;
  Presence presence = Presence::Required;
  MemberStatus (*read)(const json::Value& value, R& record) = nullptr;
  ValueMode mode = ValueMode::Typed;
  Secrecy secrecy = Secrecy::Plain;
};

template <class R>
struct RecordRules {
  std::string_view name;  // "BeginResponse": failures name "struct BeginResponse"
  std::span<const MemberRule<R>> members;
  Undeclared undeclared = Undeclared::Refuse;
  ArrayForm array_form = ArrayForm::AllMembers;
};

// --- member kinds ------------------------------------------------------------------------------
// Each accepts exactly its kind: a number's kind counts (1.0 and 1e0 are not the integer 1) and a
// text holding digits is not a number. Only the optional readers take null (as "no value").

MemberStatus read_text(const json::Value& value, std::string& out);
MemberStatus read_optional_text(const json::Value& value, std::optional<std::string>& out);
MemberStatus read_bool(const json::Value& value, bool& out);
MemberStatus read_u8(const json::Value& value, std::uint8_t& out);
MemberStatus read_u32(const json::Value& value, std::uint32_t& out);
MemberStatus read_u64(const json::Value& value, std::uint64_t& out);
MemberStatus read_optional_u64(const json::Value& value, std::optional<std::uint64_t>& out);
MemberStatus read_i64(const json::Value& value, std::int64_t& out);
MemberStatus read_array(const json::Value& value, json::Array& out);

// One of `texts`, compared exactly, or an object whose only key is one of them with the value
// null. `index` is the position of the text in `texts`.
MemberStatus read_enumerated(const json::Value& value, std::span<const std::string_view> texts, std::size_t& index);

template <class E, std::size_t N>
MemberStatus read_enum(const json::Value& value, const std::string_view (&texts)[N], E& out) {
  std::size_t index = 0;
  if (auto status = read_enumerated(value, std::span<const std::string_view>(texts, N), index); !status) return status;
  out = static_cast<E>(index);
  return {};
}

namespace detail {

[[nodiscard]] std::string wrong_record_kind(std::string_view record, std::string_view found);
[[nodiscard]] std::string wrong_length(std::string_view record, std::size_t found, std::size_t members);
[[nodiscard]] std::string unknown_member(std::string_view key);
[[nodiscard]] std::string repeated_member(std::string_view key);
[[nodiscard]] std::string missing_member(std::string_view key);
[[nodiscard]] ReadFailure value_failure(std::string message);
// Zeroes the allocation of a text value (anything else is left alone).
void zero_text(json::Value& value) noexcept;
// Overwrites the whole allocation of a text with zeros and empties it.
void zero_text(std::string& text) noexcept;

// Walks one whole text. Values are located by a structural scan (no depth limit, every token
// checked by the contracts' reader) and then read by the contracts' reader.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) noexcept : text_(text) {}

  void skip_whitespace() noexcept;
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const noexcept { return text_[pos_]; }
  void advance() noexcept { ++pos_; }
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  // A member name (a JSON string) at the cursor.
  [[nodiscard]] WireResult<std::string> read_key();
  // Skips whitespace, then ":"; anything else fails.
  [[nodiscard]] WireResult<void> expect_colon();
  // One value; `open_levels` containers already enclose it and count towards the 127 levels.
  [[nodiscard]] WireResult<json::Value> read_value(std::size_t open_levels, ValueMode mode);
  // One well-formed value, dropped; it may nest to any depth.
  [[nodiscard]] WireResult<void> skip_value();

  [[nodiscard]] ReadFailure fail(std::string message) const { return fail_at(pos_, std::move(message)); }
  [[nodiscard]] ReadFailure fail_at(std::size_t at, std::string message) const;
  [[nodiscard]] ReadFailure end_of_text() const;
  [[nodiscard]] ReadFailure separator_expected() const;
  [[nodiscard]] ReadFailure trailing() const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

template <class R>
std::optional<std::size_t> find_member(const RecordRules<R>& rules, std::string_view key) {
  for (std::size_t i = 0; i < rules.members.size(); ++i) {
    if (rules.members[i].name == key) return i;
  }
  return std::nullopt;
}

// The first required member, in table order, that was not given.
template <class R>
std::optional<std::string> first_missing(const RecordRules<R>& rules, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < rules.members.size(); ++i) {
    if (!seen[i] && rules.members[i].presence == Presence::Required) return missing_member(rules.members[i].name);
  }
  return std::nullopt;
}

// Whether an array form of `length` elements is complete.
template <class R>
bool array_length_fits(const RecordRules<R>& rules, std::size_t length) {
  if (length > rules.members.size()) return false;
  if (rules.array_form == ArrayForm::AllMembers) return length == rules.members.size();
  for (std::size_t i = length; i < rules.members.size(); ++i) {
    if (rules.members[i].presence == Presence::Required) return false;
  }
  return true;
}

template <class R>
WireResult<void> read_object_text(TextCursor& cursor, const RecordRules<R>& rules, R& record) {
  cursor.advance();  // '{'
  std::vector<bool> seen(rules.members.size(), false);
  cursor.skip_whitespace();
  if (!cursor.at_end() && cursor.peek() == '}') {
    cursor.advance();
  } else {
    while (true) {
      cursor.skip_whitespace();
      auto key = cursor.read_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (auto colon = cursor.expect_colon(); !colon) return colon;
      const std::optional<std::size_t> index = find_member(rules, *key);
      if (!index) {
        if (rules.undeclared == Undeclared::Refuse) return std::unexpected(cursor.fail(unknown_member(*key)));
        if (auto skipped = cursor.skip_value(); !skipped) return skipped;
      } else {
        const MemberRule<R>& member = rules.members[*index];
        if (seen[*index]) return std::unexpected(cursor.fail(repeated_member(member.name)));
        cursor.skip_whitespace();
        const std::size_t value_start = cursor.position();
        auto value = cursor.read_value(1, member.mode);
        if (!value) return std::unexpected(std::move(value).error());
        auto read = member.read(*value, record);
        if (member.secrecy == Secrecy::Secret) zero_text(*value);
        if (!read) return std::unexpected(cursor.fail_at(value_start, read.error()));
        seen[*index] = true;
      }
      cursor.skip_whitespace();
      if (cursor.at_end()) return std::unexpected(cursor.end_of_text());
      if (cursor.peek() == ',') {
        cursor.advance();
        continue;
      }
      if (cursor.peek() == '}') {
        cursor.advance();
        break;
      }
      return std::unexpected(cursor.separator_expected());
    }
  }
  if (auto missing = first_missing(rules, seen)) return std::unexpected(cursor.fail(std::move(*missing)));
  return {};
}

template <class R>
WireResult<void> read_array_text(TextCursor& cursor, const RecordRules<R>& rules, R& record) {
  cursor.advance();  // '['
  std::size_t count = 0;
  cursor.skip_whitespace();
  if (!cursor.at_end() && cursor.peek() == ']') {
    cursor.advance();
  } else {
    while (true) {
      if (count == rules.members.size()) {
        return std::unexpected(cursor.fail(wrong_length(rules.name, count + 1, rules.members.size())));
      }
      const MemberRule<R>& member = rules.members[count];
      cursor.skip_whitespace();
      const std::size_t value_start = cursor.position();
      auto value = cursor.read_value(1, member.mode);
      if (!value) return std::unexpected(std::move(value).error());
      auto read = member.read(*value, record);
      if (member.secrecy == Secrecy::Secret) zero_text(*value);
      if (!read) return std::unexpected(cursor.fail_at(value_start, read.error()));
      ++count;
      cursor.skip_whitespace();
      if (cursor.at_end()) return std::unexpected(cursor.end_of_text());
      if (cursor.peek() == ',') {
        cursor.advance();
        continue;
      }
      if (cursor.peek() == ']') {
        cursor.advance();
        break;
      }
      return std::unexpected(cursor.separator_expected());
    }
  }
  if (!array_length_fits(rules, count)) return std::unexpected(cursor.fail(wrong_length(rules.name, count, rules.members.size())));
  return {};
}

}  // namespace detail

// Reads a record from one whole text.
template <class R>
WireResult<R> read_record_text(std::string_view text, const RecordRules<R>& rules) {
  detail::TextCursor cursor(text);
  cursor.skip_whitespace();
  if (cursor.at_end()) return std::unexpected(cursor.end_of_text());
  R record{};
  if (cursor.peek() == '{') {
    if (auto read = detail::read_object_text(cursor, rules, record); !read) return std::unexpected(std::move(read).error());
  } else if (cursor.peek() == '[') {
    if (auto read = detail::read_array_text(cursor, rules, record); !read) return std::unexpected(std::move(read).error());
  } else {
    return std::unexpected(cursor.fail(detail::wrong_record_kind(rules.name, "a value that is not an object or an array")));
  }
  cursor.skip_whitespace();
  if (!cursor.at_end()) return std::unexpected(cursor.trailing());
  return record;
}

// Reads a record from a JSON value (an object or an array) that another reader built.
template <class R>
WireResult<R> read_record_value(const json::Value& value, const RecordRules<R>& rules) {
  R record{};
  if (const json::Object* object = value.if_object()) {
    std::vector<bool> seen(rules.members.size(), false);
    for (const auto& [key, member_value] : *object) {
      const std::optional<std::size_t> index = detail::find_member(rules, key);
      if (!index) {
        if (rules.undeclared == Undeclared::Refuse) return std::unexpected(detail::value_failure(detail::unknown_member(key)));
        continue;
      }
      if (auto read = rules.members[*index].read(member_value, record); !read) {
        return std::unexpected(detail::value_failure(std::move(read).error()));
      }
      seen[*index] = true;
    }
    if (auto missing = detail::first_missing(rules, seen)) return std::unexpected(detail::value_failure(std::move(*missing)));
    return record;
  }
  if (const json::Array* array = value.if_array()) {
    if (!detail::array_length_fits(rules, array->size())) {
      return std::unexpected(detail::value_failure(detail::wrong_length(rules.name, array->size(), rules.members.size())));
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto read = rules.members[i].read((*array)[i], record); !read) {
        return std::unexpected(detail::value_failure(std::move(read).error()));
      }
    }
    return record;
  }
  return std::unexpected(detail::value_failure(detail::wrong_record_kind(rules.name, json::describe(value.kind()))));
}

// A nested record as a member: reads it from the member's value by the same rules.
template <class N>
MemberStatus read_nested(const json::Value& value, const RecordRules<N>& rules, N& out) {
  auto nested = read_record_value(value, rules);
  if (!nested) return std::unexpected(std::move(nested).error().message);
  out = std::move(*nested);
  return {};
}

}  // namespace ledgrove::desktop::wire
