#pragma once
// The checks an entry made by a reader must pass: exactly those an entry arriving as JSON
// passes, member by member in the same order and with the same codes, read straight from the
// record instead of from its JSON tree.

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::engine {

[[nodiscard]] contracts::Status check_entry_fields(const contracts::Entry& entry);

}  // namespace ledgrove::engine
