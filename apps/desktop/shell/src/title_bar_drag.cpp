#include "ledgrove/desktop/shell/title_bar_drag.hpp"

#include <cmath>

namespace ledgrove::desktop::shell {

void TitleBarDrag::pressed(unsigned button, PointerPoint at) noexcept {
  // A new press is a new gesture: it drags only when the page asks for it.
  armed_ = false;
  if (button == kPrimaryButton) down_ = Press{at};
}

void TitleBarDrag::pressed_twice() noexcept {
  if (down_) down_->second = true;
}

void TitleBarDrag::released(unsigned button) noexcept {
  if (button != kPrimaryButton) return;
  down_.reset();
  armed_ = false;
}

bool TitleBarDrag::arm() noexcept {
  armed_ = down_.has_value() && !down_->second;
  return armed_;
}

std::optional<MoveStart> TitleBarDrag::moved(PointerPoint at, bool primary_down, int threshold) noexcept {
  if (!armed_) return std::nullopt;
  if (!primary_down) {
    // The release went where this window does not see it.
    cancel();
    return std::nullopt;
  }
  const PointerPoint from = down_->at;
  if (std::abs(at.x - from.x) <= threshold && std::abs(at.y - from.y) <= threshold) return std::nullopt;
  cancel();
  return MoveStart{kPrimaryButton, from};
}

void TitleBarDrag::cancel() noexcept {
  down_.reset();
  armed_ = false;
}

}  // namespace ledgrove::desktop::shell
