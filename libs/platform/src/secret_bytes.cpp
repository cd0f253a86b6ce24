#include "ledgrove/platform/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace ledgrove::platform {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  // The whole capacity: bytes beyond size() may still hold what a shrink left behind.
  secure_zero(bytes_.data(), bytes_.capacity());
  std::vector<std::uint8_t>().swap(bytes_);
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= bytes_.capacity()) return;
  std::vector<std::uint8_t> grown;
  grown.reserve(capacity);
  grown.assign(bytes_.begin(), bytes_.end());
  clear();
  bytes_ = std::move(grown);
}

void SecretBytes::resize(std::size_t size) {
  if (size > bytes_.capacity()) reserve(size);
  if (size < bytes_.size()) secure_zero(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = bytes_.size() + bytes.size();
  if (needed > bytes_.capacity()) reserve(std::max(needed, bytes_.capacity() * 2));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace ledgrove::platform
