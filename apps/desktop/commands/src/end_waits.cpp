/*
 * Keeps a count of open holds on one instance shared by the whole process. A Hold adds one when
 * built on an owner, and a move hands over the duty to take it back.
 */
#include "ledgrove/desktop/commands/end_waits.hpp"

#include <utility>

namespace ledgrove::desktop::commands {

EndWaits::Hold::Hold(EndWaits& owner) noexcept : owner_(&owner) {
  owner_->count_.fetch_add(1, std::memory_order_acq_rel);
}

EndWaits::Hold::Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

EndWaits::Hold& EndWaits::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

EndWaits::Hold::~Hold() { release(); }

void EndWaits::Hold::release() noexcept {
  // The pointer is emptied before the count drops, so a second release, or the destructor of a
  // moved-from hold, subtracts nothing.
  if (EndWaits* owner = std::exchange(owner_, nullptr)) owner->count_.fetch_sub(1, std::memory_order_acq_rel);
}

EndWaits& end_waits() noexcept {
  static EndWaits waits;
  return waits;
}

}  // namespace ledgrove::desktop::commands
