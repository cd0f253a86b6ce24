#pragma once
// The JSON value tree shared by every subsystem.
//
// Numbers keep the form they were read in: a non-negative integer literal that fits 64 bits is
// unsigned, a negative one that fits is negative, everything else (fractions, exponents, -0,
// integers outside both ranges) is a finite double. Objects hold each name once and iterate in
// ascending unsigned byte order of the names, whatever the order of the source text.
//
// An ordered object keeps its members in the order they were added. It exists for the replies
// whose member order is fixed (a command's answer, written once and sent); it is written in that
// order, while canonical JSON sorts its members like those of any other object.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ledgrove::contracts::json {

class Value;
using Array = std::vector<Value>;
// std::string compares its bytes as unsigned char, which is the order the contracts require.
using Object = std::map<std::string, Value, std::less<>>;
// Each name at most once: put() replaces a member in its place, the ordered reader keeps the
// first position and the last value of a repeated name.
using OrderedObject = std::vector<std::pair<std::string, Value>>;

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Double, String, Array, Object, OrderedObject };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  explicit Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  [[nodiscard]] static Value unsigned_integer(std::uint64_t u) { return Value(Tag{}, u); }
  // Holds a negative integer; a non-negative argument is stored as unsigned.
  [[nodiscard]] static Value integer(std::int64_t i) {
    return i < 0 ? Value(Tag{}, i) : Value(Tag{}, static_cast<std::uint64_t>(i));
  }
  [[nodiscard]] static Value floating(double d) { return Value(Tag{}, d); }
  [[nodiscard]] static Value ordered_object(OrderedObject members) { return Value(Tag{}, std::move(members)); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::Boolean; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Double;
  }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }
  [[nodiscard]] bool is_ordered_object() const noexcept { return kind() == Kind::OrderedObject; }

  // Each accessor returns nullptr when the value is of another kind.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  [[nodiscard]] const std::int64_t* if_negative() const noexcept { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const double* if_double() const noexcept { return std::get_if<double>(&data_); }
  [[nodiscard]] const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] std::string* if_string() noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] const OrderedObject* if_ordered_object() const noexcept { return std::get_if<OrderedObject>(&data_); }

  // Member lookup on an object of either kind; nullptr when this is not an object or has no
  // such member.
  [[nodiscard]] const Value* find(std::string_view name) const noexcept;

  // Puts a member into an object of either kind (this must be one), replacing a member of the
  // same name where it stands; an ordered object gets a new name at its end.
  void put(std::string name, Value v);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct Tag {};
  template <class T>
  Value(Tag, T v) : data_(std::move(v)) {}

  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, OrderedObject>
      data_{nullptr};
};

// The name of a kind, for failure descriptions: "null", "a boolean", "a number", "a string", ...
[[nodiscard]] std::string_view describe(Kind kind) noexcept;

}  // namespace ledgrove::contracts::json
