#pragma once
// Whole-file bytes, protected blobs of chosen plaintexts, and a full disk on demand.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::vault::fixtures {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] Bytes bytes_of(std::string_view text);
[[nodiscard]] Bytes concat(std::initializer_list<Bytes> parts);
[[nodiscard]] Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
// The same as text (any bytes), for comparing files whole.
[[nodiscard]] std::string file_bytes(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
// The names of a folder's entries (none when it cannot be read).
[[nodiscard]] std::set<std::string> names_in(const std::filesystem::path& folder);

// The protected form of a chosen plaintext, as the current user would have written it; a
// failure is reported to the test and gives no bytes.
[[nodiscard]] Bytes protect_for_user(const Bytes& plaintext);

// Makes every file of this process stop growing at `bytes`, as a full disk would, for the life of
// the value: writes past it fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

}  // namespace ledgrove::vault::fixtures
