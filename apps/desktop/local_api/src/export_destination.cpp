#include "ledgrove/local_api/export_destination.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "ledgrove/desktop/state/random_text.hpp"
#include "ledgrove/platform/random.hpp"
#include "ledgrove/platform/temporary_claim.hpp"

namespace ledgrove::desktop::local_api {
namespace {

constexpr std::string_view kUnavailable = "EXPORT_DESTINATION_UNAVAILABLE";

std::mutex arming_mutex;
std::shared_ptr<const ExportTemporaryArming> arming_hook;  // guarded by arming_mutex

// The folder's path, read off its descriptor, for the termination handler, which removes by path;
// none for a folder removed meanwhile, and then nothing is handed over.
std::optional<std::filesystem::path> path_of_folder(int folder) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<std::size_t>(got) == target.size() || target[0] != '/') return std::nullopt;
  const std::string_view path(target.data(), static_cast<std::size_t>(got));
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(path);
}

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_reserved_device(std::string_view stem) noexcept {
  std::string up(stem);
  for (char& c : up) c = upper(c);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() < 4 || (!up.starts_with("COM") && !up.starts_with("LPT"))) return false;
  const std::string_view digit = std::string_view(up).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // superscript one, two, three
}

int open_directory_at(int parent, const char* name) noexcept {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// ".<name>.<32 hexadecimal digits>.tmp"; none when the random bytes cannot be drawn, since a
// name without them would be the same for every export of that file name.
std::optional<std::string> temporary_name(std::string_view file_name, const RandomFill& random) {
  std::array<std::uint8_t, 16> bytes{};
  const bool drawn = random ? random(bytes) : platform::fill_random(bytes).has_value();
  if (!drawn) return std::nullopt;
  std::string name = ".";
  name += file_name;
  name += '.';
  constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += ".tmp";
  return name;
}

bool is_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Gives the temporary the final name without replacing anything that has it.
int publish(int folder, const std::string& temporary, const std::string& final_name) noexcept {
  if (::renameat2(folder, temporary.c_str(), folder, final_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link fails the same way on a taken name.
  if (::linkat(folder, temporary.c_str(), folder, final_name.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, temporary.c_str(), 0);
  return 0;
}

// None while `handle` is still granted; else the code a request naming it now would get.
std::optional<std::string_view> grant_withdrawn(ExportDestinations& store, std::string_view handle) {
  auto map = store.lock();
  if (!map) return kUnavailable;
  if (!(*map)->contains(handle)) return "INPUT_HANDLE_UNKNOWN";
  return std::nullopt;
}

}  // namespace

bool is_export_temporary_name(std::string_view name) noexcept {
  constexpr std::string_view kTmp = ".tmp";
  constexpr std::size_t kDigits = 32;
  // "." + at least one character of name + "." + the digits + ".tmp"
  if (name.size() < 3 + kDigits + kTmp.size() || !name.starts_with('.') || !name.ends_with(kTmp)) return false;
  name.remove_suffix(kTmp.size());
  const std::string_view digits = name.substr(name.size() - kDigits);
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return false;
  return name[name.size() - kDigits - 1] == '.';
}

bool check_path_component(std::string_view name) noexcept {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.empty()) return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.empty()) return true;
  return !is_reserved_device(stem);
}

std::expected<std::string, std::string_view> register_export_destination(ExportDestinations& store,
                                                                          const std::filesystem::path& folder) {
  const std::string text = folder.native();
  if (text.empty() || text.front() != '/') return std::unexpected(kUnavailable);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t slash = text.find('/', at);
    const std::string name = text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? text.size() : slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == ".." || !check_path_component(name)) return std::unexpected(kUnavailable);
    names.push_back(name);
  }

  platform::File current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.is_open()) return std::unexpected(kUnavailable);
  for (const std::string& name : names) {
    platform::File next(open_directory_at(current.descriptor(), name.c_str()));
    if (!next.is_open()) return std::unexpected(kUnavailable);
    current = std::move(next);
  }

  auto map = store.lock();
  if (!map) return std::unexpected(kUnavailable);
  if ((*map)->size() >= kMaxExportDestinations) return std::unexpected("INPUT_STORE_FULL");
  for (int draw = 0; draw < 16; ++draw) {
    auto handle = draw_random_text(kDestinationHandleBytes);
    if (!handle) return std::unexpected(kUnavailable);
    if ((*map)->contains(*handle)) continue;
    (*map)->emplace(*handle, std::move(current));
    return std::move(*handle);
  }
  return std::unexpected(kUnavailable);
}

std::expected<std::uint64_t, std::string_view> write_export_file(ExportDestinations& store, std::string_view handle,
                                                                std::string_view file_name,
                                                                const ExportRenderer& render, std::uint64_t cap,
                                                                const RandomFill& random) {
  if (file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos ||
      !check_path_component(file_name)) {
    return std::unexpected(kUnavailable);
  }
  // The export works in a descriptor of its own for the folder, and the map's lock goes before
  // anything is written: a granted folder whose writes stall then holds this export alone, never
  // the disable, the sign-out, the session's end or the exit, which empty the map meanwhile.
  platform::File held;
  {
    auto map = store.lock();
    if (!map) return std::unexpected(kUnavailable);
    const auto entry = (*map)->find(handle);
    if (entry == (*map)->end()) return std::unexpected("INPUT_HANDLE_UNKNOWN");
    held = platform::File(::fcntl(entry->second.descriptor(), F_DUPFD_CLOEXEC, 0));
  }
  if (!held.is_open()) return std::unexpected(kUnavailable);
  const int folder = held.descriptor();
  const std::string final_name(file_name);
  // What an export killed midway left in this folder goes now. Ours is held the same way, from
  // before its temporary exists until that is gone or in place.
  platform::remove_abandoned_temporaries_at(folder, is_export_temporary_name);

  struct stat existing {};
  if (::fstatat(folder, final_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected("EXPORT_DESTINATION_EXISTS");
  }
  if (errno != ENOENT) return std::unexpected(kUnavailable);

  const auto drawn = temporary_name(file_name, random);
  if (!drawn) return std::unexpected(kUnavailable);
  const std::string& temporary = *drawn;
  ArmedExportNames termination;
  const auto folder_path = path_of_folder(folder);
  const auto arm = [&](const std::string& name, std::optional<platform::FileIdentity> made) {
    if (folder_path) termination.arm(*folder_path / name, made);
  };
  // A lock file that cannot be made for another reason than a taken name (a file system without
  // locks) leaves the export as it would be without one.
  // Only names this export made new are handed over, each the moment its exclusive creation
  // succeeds and before anything is written into it: a signal or an exit that gives up during
  // that write takes it too.
  const auto claim = platform::claim_temporary_at(
      folder, temporary,
      [&](platform::FileIdentity made) { arm(platform::temporary_lock_path(temporary).native(), made); });
  if (!claim && claim.error() == std::errc::file_exists) return std::unexpected("EXPORT_DESTINATION_EXISTS");
  platform::File file(
      ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.is_open()) return std::unexpected(errno == EEXIST ? "EXPORT_DESTINATION_EXISTS" : kUnavailable);
  arm(temporary, platform::identity_of_descriptor(file.descriptor()));
  const auto fail = [&](std::string_view code) -> std::expected<std::uint64_t, std::string_view> {
    (void)file.close();
    ::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(code);
  };

  bool rendered = false;
  try {
    rendered = render && render(file.descriptor(), cap);
  } catch (...) {
    (void)fail("EXPORT_INCOMPLETE_OR_INVALID");
    throw;
  }
  if (!rendered) return fail("EXPORT_INCOMPLETE_OR_INVALID");
  if (!file.sync()) return fail("EXPORT_SYNC_FAILED");

  const auto length = file.size();
  if (!length) return fail("EXPORT_INCOMPLETE_OR_INVALID");
  std::array<char, 8192> buffer{};
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::pread(file.descriptor(), buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("EXPORT_INCOMPLETE_OR_INVALID");
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  if (total != *length) return fail("EXPORT_INCOMPLETE_OR_INVALID");

  if (!file.close()) return fail("EXPORT_SYNC_FAILED");
  // A grant withdrawn while the file was written (the map emptied) publishes nothing into a
  // folder the program no longer holds: the export ends as a failed one, as a request made after
  // the withdrawal would. One that passed this look before the withdrawal publishes, as if it had
  // ended just before it.
  if (const auto withdrawn = grant_withdrawn(store, handle)) return fail(*withdrawn);
  if (const int error = publish(folder, temporary, final_name); error != 0) {
    return fail(error == EEXIST ? "EXPORT_DESTINATION_EXISTS" : kUnavailable);
  }
  ::fsync(folder);  // the new name itself; the file's bytes are already on disk
  return total;
}

void set_export_temporary_arming(ExportTemporaryArming arming) {
  auto hook = std::make_shared<const ExportTemporaryArming>(std::move(arming));
  const std::lock_guard hold(arming_mutex);
  arming_hook = std::move(hook);
}

ArmedExportNames::ArmedExportNames() {
  const std::lock_guard hold(arming_mutex);
  arming_ = arming_hook;
}

ArmedExportNames::ArmedExportNames(ArmedExportNames&& other) noexcept
    : arming_(std::move(other.arming_)), armed_(std::exchange(other.armed_, {})) {}

ArmedExportNames::~ArmedExportNames() {
  for (const std::size_t entry : armed_) arming_->let_go(entry);
}

void ArmedExportNames::arm(const std::filesystem::path& path, std::optional<platform::FileIdentity> made) {
  if (!arming_ || !arming_->arm || !arming_->let_go || !path.is_absolute()) return;
  if (auto entry = arming_->arm(path)) {
    armed_.push_back(*entry);
    if (made && arming_->made) arming_->made(*entry, *made);
  }
}

}  // namespace ledgrove::desktop::local_api
