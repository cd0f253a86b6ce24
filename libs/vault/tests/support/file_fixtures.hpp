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

// Runs `body` in a forked child (core dumps off) and answers the signal that ended it, or 0
// when it exited.
[[nodiscard]] int signal_ending(const std::function<void()>& body);

// In a child of signal_ending: from now on, the first write that would make any file of this
// process larger than `bytes` kills it (SIGXFSZ), as a kill at that moment of its work would.
void die_at_file_size(rlim_t bytes);

// A forked child that runs `body` and, when the body calls the `hold` it is given, stays there
// until the value goes (or `finish` is called): whatever the body holds at that moment is held
// by another process in the meantime. The child exits with the body's answer.
class OtherProcess {
 public:
  using Body = std::function<int(const std::function<void()>& hold)>;
  explicit OtherProcess(const Body& body);
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess();

  // Whether the body reached its hold (false when it answered before).
  [[nodiscard]] bool holding() const noexcept { return holding_; }
  // Lets the child go on and answers its exit status (255 when it did not exit normally).
  int finish();

 private:
  int pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

}  // namespace ledgrove::vault::fixtures
