#include "ledgrove/contracts/json.hpp"

#include <cassert>

namespace ledgrove::contracts::json {

const Value* Value::find(std::string_view name) const noexcept {
  const Object* object = if_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &it->second;
}

void Value::put(std::string name, Value v) {
  Object* object = if_object();
  assert(object != nullptr);
  object->insert_or_assign(std::move(name), std::move(v));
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
    case Kind::Object: return "a map";
  }
  return "a value";
}

}  // namespace ledgrove::contracts::json
