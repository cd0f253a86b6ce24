#pragma once
// Buffers that hold key material or a protected file's plaintext. They are overwritten with
// zeros, over their whole capacity, before the memory goes back to the allocator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ledgrove::platform {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size) noexcept;

// Makes the cryptographic library zero every block before it frees it: its TLS buffers hold
// the decrypted replies of the service (a new bearer token among them) and the requests before
// encryption. It can only be set before the library's first allocation, so the program does it
// first thing; false when it came too late.
[[nodiscard]] bool zero_crypto_library_frees() noexcept;
inline void secure_zero(std::span<std::uint8_t> bytes) noexcept { secure_zero(bytes.data(), bytes.size()); }

// A byte buffer that zeroes itself when it is cleared, replaced or destroyed. Growing it
// moves the bytes into a new allocation; the old one is zeroed first, so reserve the final size
// up front where it is known.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  // Zeroes the whole capacity and releases it.
  void clear() noexcept;
  // Appends, zeroing the old allocation when the buffer has to grow.
  void append(std::span<const std::uint8_t> bytes);
  void reserve(std::size_t capacity);
  void resize(std::size_t size);

  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Zeroes an object (a key array, a text) when the scope ends.
template <class T>
class ZeroOnExit {
 public:
  explicit ZeroOnExit(T& object) noexcept : object_(object) {}
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit() { secure_zero(object_.data(), object_.size() * sizeof(*object_.data())); }

 private:
  T& object_;
};

}  // namespace ledgrove::platform
