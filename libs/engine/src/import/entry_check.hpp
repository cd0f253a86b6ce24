#pragma once
// Entries a reader builds are held to the rules of the entry's JSON form, checked on the record.

#include "ledgrove/contracts/shapes.hpp"

namespace ledgrove::engine {

using contracts::check_entry_fields;

}  // namespace ledgrove::engine
