#pragma once
// Text that holds key material (a key's hex digits, its raw-key form, a recovery key). It is
// overwritten with zeros, over its whole capacity, when it is cleared, replaced, moved from or
// destroyed; growing it zeroes the old allocation first, so reserve the final size up front.

#include <cstddef>
#include <string>
#include <string_view>

namespace ledgrove::platform {

class SecretString {
 public:
  SecretString() = default;
  // Takes over the text's allocation (nothing of it is copied).
  explicit SecretString(std::string&& text) noexcept : text_(std::move(text)) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { clear(); }

  // Zeroes the whole capacity and releases it.
  void clear() noexcept;
  void reserve(std::size_t capacity);
  // Appends, zeroing the old allocation when the text has to grow.
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] const char* data() const noexcept { return text_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] char operator[](std::size_t i) const noexcept { return text_[i]; }

  friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::string text_;
};

}  // namespace ledgrove::platform
