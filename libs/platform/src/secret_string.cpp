#include "ledgrove/platform/secret_string.hpp"

#include <utility>

#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::platform {
namespace {

// The whole allocation, not only the characters in use: a shortened text leaves key bytes
// behind its end.
void zero_capacity(std::string& text) noexcept { secure_zero(text.data(), text.capacity()); }

}  // namespace

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  // A short text is copied, not moved, by std::string: the source's own buffer still holds it.
  other.clear();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

void SecretString::clear() noexcept {
  zero_capacity(text_);
  text_.clear();
  text_.shrink_to_fit();
  zero_capacity(text_);
}

void SecretString::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(text_);
  clear();
  text_ = std::move(grown);
}

void SecretString::append(std::string_view text) {
  if (text_.size() + text.size() > text_.capacity()) reserve(2 * (text_.size() + text.size()));
  text_.append(text);
}

}  // namespace ledgrove::platform
