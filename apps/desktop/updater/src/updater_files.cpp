/*
 * Provides the file operations a staged release rests on: private folders, randomly named stage
 * files, copying and digest checks by descriptor, and atomic replacement. A stage file from
 * create_private_stage_file moves, with its open descriptor and path, into a VerifiedArtifact,
 * which deletes the file when destroyed. Copying and hashing share one positional read, so neither
 * depends on where the descriptor currently stands. Release-level steps answer with a
 * ReleaseError, while the lower-level ones pass on a std::error_code.
 */
#include "ledgrove/desktop/updater/updater_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/platform/random.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestBlock = 32768;
constexpr std::size_t kCopyBlock = 8192;

// Call this directly after the failed system call, because a later library call may overwrite
// errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class StageFileCategory final : public std::error_category {
 public:
  // The text in message() ignores the code it is given; the category itself is what tells this
  // failure from a plain system EEXIST.
  const char* name() const noexcept override { return "ledgrove.stage-file"; }
  std::string message(int) const override { return "could not create private release staging file"; }
};

// Reads up to `size` bytes at `offset`, repeating interrupted reads; 0 at the end.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  for (;;) {
    // pread takes its offset from the caller and leaves the descriptor's own position alone, which
    // matters for duplicates, since they share one position.
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    // A short read is passed on as it is, so callers must add up the counts and loop until 0.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

// Reduces the platform result to a bool; the cause of a failure is dropped here, and
// create_private_stage_file reports io_error in its place.
RandomSource system_random() {
  return [](std::span<std::uint8_t> bytes) { return platform::fill_random(bytes).has_value(); };
}

// Writes two digits per byte, high half first, so 0xAB becomes "ab". Digest checks compare this
// text exactly, so an expected digest in upper case would not match.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

ReleaseStatus ensure_private_folder(const fs::path& folder) {
  // create_private_folder creates what is missing, refuses a link, a non-directory or another
  // owner, and leaves the folder 0700 without access lists.
  if (!platform::create_private_folder(folder)) return std::unexpected(ReleaseError::InstallerUnavailable);
  return {};
}

// Accepts a folder it has just created or one that already fits. lstat looks at the name itself,
// so a link is judged as a link and refused, even when it leads to a suitable folder.
ReleaseStatus ensure_private_stage_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    // Only a missing name leads to creation; with another error the state of the name is unknown,
    // so the folder is refused.
    if (errno != ENOENT) return std::unexpected(ReleaseError::InstallerUnavailable);
    if (!platform::create_fresh_private_folder(folder)) return std::unexpected(ReleaseError::InstallerUnavailable);
    return {};
  }
  // Someone else may have made the name first: take it only when it is already ours and closed.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    // The mask 07777 takes in the set-id and sticky bits too, so 0750 and 01700 are refused alike;
    // nothing but exactly 0700 passes.
    return std::unexpected(ReleaseError::InstallerUnavailable);
  }
  if (!platform::restrict_folder_to_current_user(folder)) return std::unexpected(ReleaseError::InstallerUnavailable);
  return {};
}

fs::path default_private_stage_folder() { return platform::runtime_temp_folder() / kPrivateStageFolderName; }

const std::error_category& stage_file_category() noexcept {
  // Error categories compare by address, so all codes must refer to this single instance.
  static const StageFileCategory category;
  return category;
}

// Draws 16 random bytes per attempt, giving a name of 32 hex digits plus ".stage". The caller
// receives the open descriptor together with the path and becomes responsible for removing the
// file.
std::expected<StageFile, std::error_code> create_private_stage_file(const fs::path& folder, const RandomSource& random) {
  for (int attempt = 0; attempt < kStageNameAttempts; ++attempt) {
    std::array<std::uint8_t, 16> name_bytes{};
    if (!random(name_bytes)) return std::unexpected(std::make_error_code(std::errc::io_error));
    const fs::path path = folder / (hex_lower(name_bytes) + ".stage");
    // O_EXCL makes the check for the name and the creation one step: an existing entry, even a
    // dangling link, yields EEXIST, so the descriptor is sure to belong to a new file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return StageFile{platform::File(fd), path};
    // Another name helps only against a collision; a full disk or a missing folder would fail the
    // same way each time.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, stage_file_category()));
}

VerifiedArtifact::VerifiedArtifact(StageFile stage, VerifiedArtifactInfo info, std::string version)
    : file_(std::move(stage.file)), path_(std::move(stage.path)), info_(std::move(info)), version_(std::move(version)) {}

// Closes the descriptor and then removes the name. Both results are ignored, as a destructor
// cannot report them.
VerifiedArtifact::~VerifiedArtifact() {
  (void)file_.close();
  if (!path_.empty()) (void)platform::remove_file(path_);
}

// Copies the artifact from its first byte into target and returns the number of bytes written. On
// an error target may already hold part of the content, so the caller has to discard it.
std::expected<std::uint64_t, std::error_code> guard_verified_artifact(const VerifiedArtifact& artifact,
                                                                     platform::File& target) {
  // The duplicate refers to the same open file but is closed on its own, and close-on-exec keeps
  // it out of a program started meanwhile.
  const platform::File duplicate(::fcntl(artifact.descriptor(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.is_open()) return std::unexpected(last_error());
  std::vector<std::uint8_t> buffer(kCopyBlock, 0);
  std::uint64_t copied = 0;
  for (;;) {
    // The running count doubles as the offset: an artifact of 8200 bytes is read as 8192, then 8,
    // then 0, which ends the loop.
    auto got = read_at(duplicate.descriptor(), buffer.data(), buffer.size(), copied);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return copied;
    if (auto written = target.write_all(std::span(buffer.data(), *got)); !written) {
      return std::unexpected(written.error());
    }
    copied += *got;
  }
}

// Hashes from offset 0 whatever the descriptor's position. With 40000 expected bytes the reads
// give 32768, 7232 and 0, and only then are length and digest compared.
ReleaseStatus verify_descriptor_digest(int fd, std::uint64_t bytes, std::string_view sha256) {
  std::vector<std::uint8_t> buffer(kDigestBlock, 0);
  contracts::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    auto got = read_at(fd, buffer.data(), buffer.size(), total);
    if (!got) return std::unexpected(ReleaseError::Invalid);
    if (*got == 0) break;
    // An unsigned sum that wraps round would come out smaller than before and slip past the length
    // check below.
    if (total + *got < total) return std::unexpected(ReleaseError::Invalid);
    total += *got;
    // Stops at the first block past the expected length, so a file that keeps growing cannot keep
    // the loop running.
    if (total > bytes) return std::unexpected(ReleaseError::Invalid);
    digest.update(buffer.data(), *got);
  }
  if (total != bytes || hex_lower(digest.finish()) != sha256) return std::unexpected(ReleaseError::Invalid);
  return {};
}

ReleaseStatus verify_file_digest(const fs::path& path, const VerifiedRelease& release) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::unexpected(ReleaseError::Invalid);
  auto kind = file->kind();
  // The kind is asked of the opened file rather than the path, so the check and the digest concern
  // the same file even if the name is replaced in between.
  if (!kind || *kind != platform::EntryKind::File) return std::unexpected(ReleaseError::Invalid);
  return verify_descriptor_digest(file->descriptor(), release.artifact.bytes, release.artifact.sha256);
}

// Writes a complete temporary file and then moves it over target, so a reader of target finds the
// old content or the new, never half of it. The temporary name is fixed, so writers of one target
// must take turns.
ReleaseStatus write_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  // Appends to the file name instead of adding a path component: "state.json" becomes
  // "state.json.tmp" in the same folder, which keeps the move within one file system.
  temporary += ".tmp";
  const auto fail = [&] {
    (void)platform::remove_file(temporary);
    return std::unexpected(ReleaseError::InstallerUnavailable);
  };
  // O_TRUNC lets a leftover from an interrupted write be reused, while O_NOFOLLOW fails on a link
  // in its place.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail();
  platform::File file(fd);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The content must be synced before the move, or a crash could leave the new name on incomplete
  // data. close is checked too, since it can report a late write error.
  if (!file.write_all(std::span(data, bytes.size())) || !file.sync() || !file.close()) return fail();
  if (!platform::move_replacing(temporary, target)) return fail();
  return {};
}

// Describes the entry itself without following a link. A missing entry is a normal answer, the
// default EntryFacts, and not an error.
std::expected<EntryFacts, std::error_code> entry_facts(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means that a parent in the path is no directory, so the entry cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return EntryFacts{};
    return std::unexpected(last_error());
  }
  EntryFacts facts;
  facts.size = static_cast<std::uint64_t>(info.st_size);
  if (S_ISDIR(info.st_mode)) facts.kind = platform::EntryKind::Directory;
  else if (S_ISREG(info.st_mode)) facts.kind = platform::EntryKind::File;
  else if (S_ISLNK(info.st_mode)) facts.kind = platform::EntryKind::Link;
  else facts.kind = platform::EntryKind::Other;
  return facts;
}

// Accepts exactly one path component, so joining it to a folder cannot lead out of that folder:
// "../victim.exe" fails on the slash. A NUL is refused because C calls would cut the name short
// there.
bool is_bare_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace ledgrove::desktop
