#pragma once
// Compact JSON text written straight from a record: "{", the members in declaration order
// separated by ",", "}"; no whitespace anywhere; texts escaped by json::append_string (only '"',
// '\' and bytes below 0x20; UTF-8 copied as it is); integers as bare decimal digits; an absent
// optional value as null.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::desktop::wire::compact {

namespace json = contracts::json;

inline void append_signed(std::string& out, std::int64_t value) {
  if (value < 0) {
    out.push_back('-');
    // Negated in unsigned arithmetic so that the most negative value stays defined.
    json::append_unsigned(out, 0 - static_cast<std::uint64_t>(value));
  } else {
    json::append_unsigned(out, static_cast<std::uint64_t>(value));
  }
}

inline void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out.append("null");
  }
}

// "[" items "]", each written by `write(item, out)`.
template <class T, class Write>
void append_list(std::string& out, std::span<const T> items, Write write) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(item, out);
  }
  out.push_back(']');
}

inline void append_string_list(std::string& out, std::span<const std::string> texts) {
  append_list(out, texts, [](const std::string& text, std::string& o) { json::append_string(o, text); });
}

class Object {
 public:
  explicit Object(std::string& out) : writer_{out} { out.push_back('{'); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The member's name; the caller appends the value to out().
  std::string& key(std::string_view name) {
    writer_.key(name);
    return writer_.out;
  }

  void text(std::string_view name, std::string_view value) { json::append_string(key(name), value); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    append_optional_string(key(name), value);
  }
  void unsigned_integer(std::string_view name, std::uint64_t value) { json::append_unsigned(key(name), value); }
  void optional_unsigned(std::string_view name, const std::optional<std::uint64_t>& value) {
    std::string& out = key(name);
    if (value) {
      json::append_unsigned(out, *value);
    } else {
      out.append("null");
    }
  }
  void signed_integer(std::string_view name, std::int64_t value) { append_signed(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  void text_list(std::string_view name, std::span<const std::string> values) { append_string_list(key(name), values); }

  void finish() { writer_.out.push_back('}'); }

 private:
  json::ObjectWriter writer_;
};

}  // namespace ledgrove::desktop::wire::compact
