// The system calls behind ExportFileOps, and the publication procedure over them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/engine/export/export.hpp"
#include "ledgrove/engine/export/sink.hpp"
#include "ledgrove/local_api/export_destination.hpp"
#include "ledgrove/platform/temporary_claim.hpp"
#include "ledgrove/vault/backup.hpp"

namespace ledgrove::desktop::commands {

// --- the system's calls ---------------------------------------------------------------------------

std::expected<int, int> ExportFileOps::create_exclusive(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // 0666 before the umask: an export is an ordinary document of the user's.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<std::size_t, int> ExportFileOps::write_at(int fd, std::span<const char> bytes, std::uint64_t offset) {
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

int ExportFileOps::sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int ExportFileOps::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int ExportFileOps::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
}

std::expected<bool, int> ExportFileOps::exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errno);
}

std::expected<int, int> ExportFileOps::open_read(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<std::size_t, int> ExportFileOps::read(int fd, std::span<char> buffer) {
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

int ExportFileOps::unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int ExportFileOps::sync_folder(const std::filesystem::path& folder) {
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int answer = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return answer;
}

namespace {

constexpr std::string_view kDestinationUnavailable = "EXPORT_DESTINATION_UNAVAILABLE";
constexpr std::string_view kTemporaryFailed = "EXPORT_TEMPORARY_FAILED";
constexpr unsigned kTemporaryAttempts = 16;

using Failed = PublicationOutcome::Failed;

// An open descriptor closed through the seam when it goes, unless closed already.
class OpenFile {
 public:
  OpenFile(ExportFileOps& ops, int fd) noexcept : ops_(&ops), fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : ops_(other.ops_), fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) (void)ops_->close(fd_);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // The close's own error; a second close is success.
  [[nodiscard]] int close() noexcept {
    if (fd_ < 0) return 0;
    return ops_->close(std::exchange(fd_, -1));
  }

 private:
  ExportFileOps* ops_;
  int fd_;
};

// Every byte at `offset`, repeating interrupted and short writes; a write that takes nothing fails.
int write_all_at(ExportFileOps& ops, int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    auto written = ops.write_at(fd, std::span(bytes.data(), bytes.size()), offset);
    if (!written) {
      if (written.error() == EINTR) continue;
      return written.error();
    }
    if (*written == 0) return EIO;
    bytes.remove_prefix(*written);
    offset += *written;
  }
  return 0;
}

engine::IoError io_error(int error) { return engine::IoError{engine::IoErrorKind::Other, std::strerror(error)}; }

// The exporters' sink over the open temporary file. Writes are gathered into large chunks, since
// the exporters write many small ones; a seek first writes out what was gathered.
class TemporaryFileSink final : public engine::ExportSink {
 public:
  TemporaryFileSink(ExportFileOps& ops, int fd) : ops_(ops), fd_(fd) {}

  engine::IoResult<std::uint64_t> write(std::string_view bytes) override {
    if (buffer_.empty()) buffer_start_ = position_;
    buffer_.append(bytes);
    position_ += bytes.size();
    length_ = std::max(length_, position_);
    if (buffer_.size() >= kChunk) {
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    }
    return bytes.size();
  }

  engine::IoStatus flush() override { return drain(); }

  engine::IoResult<std::uint64_t> seek(engine::SeekFrom target) override {
    std::uint64_t next = 0;
    switch (target.origin) {
      case engine::SeekFrom::Origin::Start: next = target.start_offset; break;
      case engine::SeekFrom::Origin::End: {
        auto moved = engine::offset_position(length_, target.delta);
        if (!moved) return std::unexpected(moved.error());
        next = *moved;
        break;
      }
      case engine::SeekFrom::Origin::Current: {
        auto moved = engine::offset_position(position_, target.delta);
        if (!moved) return std::unexpected(moved.error());
        next = *moved;
        break;
      }
    }
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    position_ = next;
    return position_;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  engine::IoStatus drain() {
    if (buffer_.empty()) return {};
    const int error = write_all_at(ops_, fd_, buffer_, buffer_start_);
    buffer_.clear();
    if (error != 0) return std::unexpected(io_error(error));
    return {};
  }

  ExportFileOps& ops_;
  int fd_;
  std::string buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
};

// The temporary file, open, and the claim on it (none where the folder takes no lock file),
// which outlives the file's descriptor and goes once the temporary name is gone too; both names
// are the termination handler's for as long.
struct Temporary {
  local_api::ArmedExportNames armed;
  std::filesystem::path path;
  std::optional<platform::TemporaryClaim> claim;
  OpenFile file;
};

// The destination's folder and name, the name valid UTF-8 (it also enters the temporary name).
std::expected<std::pair<std::filesystem::path, std::string>, std::string> split_destination(
    const std::filesystem::path& destination) {
  const std::string& text = destination.native();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return std::unexpected(std::string(kDestinationUnavailable));
  std::string name = text.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !contracts::is_valid_utf8(name)) {
    return std::unexpected(std::string(kDestinationUnavailable));
  }
  std::filesystem::path folder = slash == 0 ? std::filesystem::path("/") : std::filesystem::path(text.substr(0, slash));
  return std::pair{std::move(folder), std::move(name)};
}

std::expected<Temporary, std::string> temporary_export_path(ExportFileOps& ops,
                                                            const std::filesystem::path& destination) {
  LEDGROVE_TRY_ASSIGN(const auto split, split_destination(destination));
  // What an export killed midway left in this folder goes now; a live one holds its lock and
  // stays. Ours is held the same way, from before its temporary exists until that is gone.
  // Each of our names is also one a backup may give its temporary (a backup to "copia.2026"
  // writes ".copia.2026.<time>.partial"), and a leftover does not tell which of the two made it:
  // it goes with the database's companions that a backup leaves beside its own, never without.
  platform::remove_abandoned_temporaries(split.first, is_export_temporary_name, vault::kDatabaseCompanionSuffixes);
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  for (unsigned attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::filesystem::path candidate = temporary_export_name(destination, pid, attempt);
    // Only names this export made new are handed over, each the moment its exclusive creation
    // succeeds and before anything is written into it: a signal or an exit that gives up during
    // that write takes it too.
    local_api::ArmedExportNames armed;
    // A lock file that cannot be made for another reason than a taken name (a file system without
    // locks) leaves the export as it would be without one: written, and left if it is killed.
    auto claim = platform::claim_temporary(
        candidate, [&](platform::FileIdentity made) { armed.arm(platform::temporary_lock_path(candidate), made); });
    if (!claim && claim.error() == std::errc::file_exists) continue;
    auto created = ops.create_exclusive(candidate);
    if (created) {
      armed.arm(candidate, platform::identity_of_descriptor(*created));
      std::optional<platform::TemporaryClaim> held;
      if (claim) held.emplace(std::move(*claim));
      return Temporary{std::move(armed), std::move(candidate), std::move(held), OpenFile(ops, *created)};
    }
    // A name taken without a lock file of ours beside it is somebody else's: left as it is.
    if (created.error() != EEXIST) return std::unexpected(std::string(kTemporaryFailed));
  }
  return std::unexpected(std::string(kTemporaryFailed));
}

// The copy path for a folder whose file system refuses hard links: an exclusively created
// destination receives the temporary file's bytes and is flushed; on any failure it goes again.
Failed copy_into_new(ExportFileOps& ops, const std::filesystem::path& temporary,
                     const std::filesystem::path& destination) {
  auto created = ops.create_exclusive(destination);
  if (!created) return created.error() == EEXIST ? Failed::DestinationExists : Failed::Publish;
  OpenFile target(ops, *created);
  const bool copied = [&] {
    auto opened = ops.open_read(temporary);
    if (!opened) return false;
    OpenFile source(ops, *opened);
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t offset = 0;
    for (;;) {
      auto got = ops.read(source.fd(), buffer);
      if (!got) {
        if (got.error() == EINTR) continue;
        return false;
      }
      if (*got == 0) break;
      if (write_all_at(ops, target.fd(), std::string_view(buffer.data(), *got), offset) != 0) return false;
      offset += *got;
    }
    return ops.sync(target.fd()) == 0 && target.close() == 0;
  }();
  if (copied) return Failed::None;
  (void)target.close();
  (void)ops.unlink(destination);
  return Failed::Publish;
}

Failed publish_export_file(ExportFileOps& ops, const std::filesystem::path& temporary,
                           const std::filesystem::path& destination) {
  const int linked = ops.link(temporary, destination);
  if (linked == 0) return Failed::None;
  if (linked == EEXIST) return Failed::DestinationExists;
  // Something under the name, even where the link failed for another reason, is never touched.
  auto present = ops.exists(destination);
  if (!present) return Failed::Publish;
  if (*present) return Failed::DestinationExists;
  return copy_into_new(ops, temporary, destination);
}

// Steps after the temporary file exists: content, flush, close, publication, the folder's flush,
// and in every case the removal of the temporary name.
template <class Write>
std::expected<void, std::string> publish_through(ExportFileOps& ops, const std::filesystem::path& destination,
                                                 Write&& write_content) {
  LEDGROVE_TRY_ASSIGN(auto temporary, temporary_export_path(ops, destination));
  PublicationOutcome outcome;
  try {
    if (!write_content(temporary.file.fd())) {
      outcome.failed = Failed::Write;
    } else if (ops.sync(temporary.file.fd()) != 0 || temporary.file.close() != 0) {
      outcome.failed = Failed::Flush;
    }
    (void)temporary.file.close();
    if (outcome.failed == Failed::None) {
      outcome.failed = publish_export_file(ops, temporary.path, destination);
      // The new name must survive a power cut before the export is reported as published.
      if (outcome.failed == Failed::None && ops.sync_folder(destination.parent_path()) != 0) {
        (void)ops.unlink(destination);
        outcome.failed = Failed::Flush;
      }
    }
  } catch (...) {
    // The caller answers its own code for a step that ended this way; the temporary still goes.
    (void)temporary.file.close();
    (void)ops.unlink(temporary.path);
    throw;
  }
  outcome.cleanup_failed = ops.unlink(temporary.path) != 0;
  if (auto code = export_step_error(outcome)) return std::unexpected(std::string(*code));
  return {};
}

}  // namespace

std::optional<std::string_view> export_step_error(PublicationOutcome outcome) noexcept {
  const bool left = outcome.cleanup_failed;
  switch (outcome.failed) {
    case Failed::Write:
      return left ? "EXPORT_INCOMPLETE_OR_INVALID_CLEANUP_FAILED" : "EXPORT_INCOMPLETE_OR_INVALID";
    case Failed::Flush: return left ? "EXPORT_SYNC_CLEANUP_FAILED" : "EXPORT_SYNC_FAILED";
    case Failed::DestinationExists:
      return left ? "EXPORT_DESTINATION_EXISTS_CLEANUP_FAILED" : "EXPORT_DESTINATION_EXISTS";
    case Failed::Publish: return left ? "EXPORT_PUBLISH_CLEANUP_FAILED" : "EXPORT_PUBLISH_FAILED";
    case Failed::None: break;
  }
  if (left) return "EXPORT_PUBLISHED_CLEANUP_FAILED";
  return std::nullopt;
}

bool is_export_temporary_name(std::string_view name) noexcept {
  constexpr std::string_view kPartial = ".partial";
  if (!name.starts_with('.') || !name.ends_with(kPartial)) return false;
  name.remove_suffix(kPartial.size());
  // The attempt, then the process id: two runs of decimal digits, each after a ".".
  for (int field = 0; field < 2; ++field) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (const char c : name.substr(dot + 1))
      if (c < '0' || c > '9') return false;
    name = name.substr(0, dot);
  }
  return name.size() > 1;  // "." and the destination's name
}

std::filesystem::path temporary_export_name(const std::filesystem::path& destination, std::uint64_t process_id,
                                            unsigned attempt) {
  const std::string& text = destination.native();
  const std::size_t slash = text.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(process_id) + "." + std::to_string(attempt) + ".partial";
}

std::expected<void, std::string> export_result_file(ExportFileOps& ops, const std::filesystem::path& destination,
                                                    engine::ExportFormat format,
                                                    const engine::ExportDocument& document,
                                                    std::uint64_t byte_limit) {
  // The document's check and the dry run come before anything is created, so an export that
  // cannot be written, or would be too large, leaves no trace in the folder.
  const std::string refused(*export_step_error({Failed::Write, false}));
  if (document.projection.next_cursor.has_value()) return std::unexpected(refused);
  if (!engine::check_result_document(document)) return std::unexpected(refused);
  {
    auto counter = engine::limited_export_writer(byte_limit);
    const auto measured = engine::export_result(document, format, counter);
    if (counter.exceeded() || !measured) return std::unexpected(refused);
  }
  return publish_through(ops, destination, [&](int fd) {
    TemporaryFileSink sink(ops, fd);
    return engine::export_result(document, format, sink).has_value() && sink.flush().has_value();
  });
}


std::expected<void, std::string> export_demo_file(ExportFileOps& ops, const std::filesystem::path& destination,
                                                  std::string_view bytes) {
  return publish_through(ops, destination, [&](int fd) { return write_all_at(ops, fd, bytes, 0) == 0; });
}

}  // namespace ledgrove::desktop::commands
