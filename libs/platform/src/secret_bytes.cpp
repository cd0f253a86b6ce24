/*
 * Zeroes secret memory before it is freed, in OpenSSL's heap blocks and in the buffer of
 * SecretBytes. The crypto functions serve OpenSSL once installed; SecretBytes grows through
 * reserve, which copies into a new buffer and clears the old one, so the vector never reallocates
 * by itself.
 */
#include "ledgrove/platform/secret_bytes.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ledgrove::platform {
namespace {

void* crypto_malloc(std::size_t size, const char*, int) { return std::malloc(size); }

void crypto_free(void* block, const char*, int) {
  if (block == nullptr) return;
  // The free callback is given no size, so the allocator is asked for the block's.
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

void* crypto_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    crypto_free(block, file, line);
    return nullptr;
  }
  // A new block and a copy, so the old one is zeroed before it is given back.
  void* moved = std::malloc(size);
  // The old block stays valid and unchanged, as callers of realloc expect.
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(malloc_usable_size(block), size));
  crypto_free(block, file, line);
  return moved;
}

}  // namespace

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// OpenSSL refuses replacements once it has allocated anything, so this must run before other use
// of the library.
bool zero_crypto_library_frees() noexcept {
  return CRYPTO_set_mem_functions(&crypto_malloc, &crypto_realloc, &crypto_free) == 1;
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
  // Doubling keeps repeated appends cheap: with 30 bytes in a capacity of 32, appending 4 needs 34
  // and reserves 64.
  if (needed > bytes_.capacity()) reserve(std::max(needed, bytes_.capacity() * 2));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace ledgrove::platform
