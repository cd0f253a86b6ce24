/*
 * Finds and sets members by name in either object form, sorted or in text order, and words a
 * value's kind for messages.
 */
#include "ledgrove/contracts/json.hpp"

#include <cassert>

namespace ledgrove::contracts::json {

const Value* Value::find(std::string_view name) const noexcept {
  if (const Object* object = if_object()) {
    auto it = object->find(name);
    return it == object->end() ? nullptr : &it->second;
  }
  // Ordered members have no index here, so each lookup scans from the front.
  if (const OrderedObject* ordered = if_ordered_object()) {
    for (const auto& [member_name, member] : *ordered) {
      if (member_name == name) return &member;
    }
  }
  // Null means either a missing name or a value that is no object.
  return nullptr;
}

void Value::put(std::string name, Value v) {
  if (Object* object = if_object()) {
    object->insert_or_assign(std::move(name), std::move(v));
    return;
  }
  OrderedObject* ordered = std::get_if<OrderedObject>(&data_);
  // The caller must already hold an object; other kinds are not converted.
  assert(ordered != nullptr);
  for (auto& [member_name, member] : *ordered) {
    if (member_name == name) {
      // Replacing in place keeps the member's position: setting "a" in {"a":1,"b":2} leaves it
      // before "b".
      member = std::move(v);
      return;
    }
  }
  ordered->emplace_back(std::move(name), std::move(v));
}

std::string_view describe(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Unsigned: return "an unsigned integer";
    case Kind::Negative: return "a negative integer";
    case Kind::Double: return "a floating point number";
    case Kind::String: return "a string";
    case Kind::Array: return "a sequence";
    case Kind::Object:
    case Kind::OrderedObject: return "a map";
  }
  return "a value";
}

}  // namespace ledgrove::contracts::json
