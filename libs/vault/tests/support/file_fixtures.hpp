#pragma once
// Whole-file bytes, protected blobs of chosen plaintexts, a full disk on demand, and work done
// in another process: killed midway, or holding something until the test lets go.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/platform/testing/other_process.hpp"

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

using platform::testing::signal_ending;

// In a child of signal_ending: from now on, the first write that would make any file of this
// process larger than `bytes` kills it (SIGXFSZ), as a kill at that moment of its work would.
void die_at_file_size(rlim_t bytes);

using platform::testing::OtherProcess;

}  // namespace ledgrove::vault::fixtures
