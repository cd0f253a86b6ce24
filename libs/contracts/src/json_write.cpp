#include "ledgrove/contracts/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <expected>
#include <map>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::contracts::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Room for a canonical text that is not tiny, so most values are written without regrowing.
constexpr std::size_t kCanonicalInitialCapacity = 128;

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  if (ec != std::errc()) {  // 32 bytes hold every shortest form; kept for safety
    out.append("null");
    return;
  }
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out.append(digits);
  // "100" would read back as an integer; the value must come back as a double.
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void write_member(std::string& out, bool& first, std::string_view name, const Value& member);

void write_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Boolean: out.append(*value.if_bool() ? "true" : "false"); return;
    case Kind::Unsigned: append_unsigned(out, *value.if_unsigned()); return;
    case Kind::Negative: {
      out.push_back('-');
      // Negating in unsigned arithmetic keeps the most negative value defined.
      append_unsigned(out, 0 - static_cast<std::uint64_t>(*value.if_negative()));
      return;
    }
    case Kind::Double: append_double(out, *value.if_double()); return;
    case Kind::String: append_string(out, *value.if_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *value.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : *value.if_object()) write_member(out, first, name, member);
      out.push_back('}');
      return;
    }
    case Kind::OrderedObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : *value.if_ordered_object()) write_member(out, first, name, member);
      out.push_back('}');
      return;
    }
  }
}

void write_member(std::string& out, bool& first, std::string_view name, const Value& member) {
  if (!first) out.push_back(',');
  first = false;
  append_string(out, name);
  out.push_back(':');
  write_value(out, member);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0x0F]);
        break;
    }
  }
  out.append(text.substr(run_start));
  out.push_back('"');
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[20];  // 18446744073709551615 has 20 digits
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // cannot fail: the buffer holds every 64-bit value
  out.append(buffer, end);
}

void write_json(std::string& out, const Value& value) { write_value(out, value); }

std::string to_json(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Result<Value> normalize_json_number(const Value& value) {
  switch (value.kind()) {
    case Kind::Unsigned:
    case Kind::Negative:
    case Kind::Double: {
      LEDGROVE_TRY_ASSIGN(auto integer, read_safe_integer(value));
      return Value::unsigned_integer(integer);
    }
    case Kind::Array: {
      Array items;
      items.reserve(value.if_array()->size());
      for (const Value& item : *value.if_array()) {
        LEDGROVE_TRY_ASSIGN(auto normalised, normalize_json_number(item));
        items.push_back(std::move(normalised));
      }
      return Value(std::move(items));
    }
    case Kind::Object: {
      // The map iterates in name order, which is the walk order that decides the first offender.
      Object members;
      for (const auto& [name, member] : *value.if_object()) {
        LEDGROVE_TRY_ASSIGN(auto normalised, normalize_json_number(member));
        members.emplace_hint(members.end(), name, std::move(normalised));
      }
      return Value(std::move(members));
    }
    case Kind::OrderedObject: {
      // Canonical JSON knows one member order only: the names are sorted first (a repeated name
      // keeps its last value, as put() would have left it), and the walk follows that order.
      std::map<std::string_view, const Value*, std::less<>> sorted;
      for (const auto& [name, member] : *value.if_ordered_object()) sorted.insert_or_assign(name, &member);
      Object members;
      for (const auto& [name, member] : sorted) {
        LEDGROVE_TRY_ASSIGN(auto normalised, normalize_json_number(*member));
        members.emplace_hint(members.end(), std::string(name), std::move(normalised));
      }
      return Value(std::move(members));
    }
    case Kind::Null:
    case Kind::Boolean:
    case Kind::String: return value;
  }
  return value;
}

Result<std::string> write_canonical_json(const Value& value) {
  LEDGROVE_TRY_ASSIGN(auto normalised, normalize_json_number(value));
  std::string out;
  out.reserve(kCanonicalInitialCapacity);
  // Every number is now an unsigned integer, and the tree keeps members in byte order, so the
  // compact writer produces the canonical form.
  write_value(out, normalised);
  return out;
}

void ObjectWriter::key(std::string_view name) {
  if (has_member) out.push_back(',');
  has_member = true;
  append_string(out, name);
  out.push_back(':');
}

void write_json_field_integer(ObjectWriter& object, std::string_view name, std::uint8_t value) {
  object.key(name);
  append_unsigned(object.out, value);
}

void write_json_field_u32(ObjectWriter& object, std::string_view name, std::uint32_t value) {
  object.key(name);
  append_unsigned(object.out, value);
}

}  // namespace ledgrove::contracts::json
