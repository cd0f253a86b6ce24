#pragma once
// Exports to a file the user picks in a save dialog: a run's result (CSV, XLSX or JSON) and the
// demonstration's CSV. A chosen file is published, never written in place: the content goes to a
// hidden temporary file in the destination's folder (".<name>.<pid>.<n>.partial", created
// exclusively), is flushed to the disk, and then takes the destination's name by a hard link,
// which never replaces an existing file (or, where the folder's file system has no hard links,
// by a copy into an exclusively created destination). The temporary name is removed on every
// path, so a failed export leaves the folder as it was. While it exists, the lock file beside it
// (its name + ".lock", ledgrove/platform/temporary_claim.hpp) is held, so that the next export
// into the folder removes what an export killed midway left, and nothing else. A name of that
// form may also be a backup's temporary; such a leftover goes with its database companions.
//
// Every way an export ends is one "EXPORT_" code telling how far it got (export_step_error).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ledgrove/desktop/core/folder_writers.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/engine/export/document.hpp"

namespace ledgrove::desktop::commands {

// The file system calls of a publication, one virtual each, so that a test can make any of them
// fail or take the copy path. Failures are errno values; 0 is success.
class ExportFileOps {
 public:
  virtual ~ExportFileOps() = default;
  // A new file for writing (O_CREAT|O_EXCL, never through a link); EEXIST when the name is taken.
  [[nodiscard]] virtual std::expected<int, int> create_exclusive(const std::filesystem::path& path);
  // Writes at `offset`; answers how many bytes were taken (a short count is legal).
  [[nodiscard]] virtual std::expected<std::size_t, int> write_at(int fd, std::span<const char> bytes,
                                                                 std::uint64_t offset);
  [[nodiscard]] virtual int sync(int fd);
  [[nodiscard]] virtual int close(int fd);
  // A second name for `from`; EEXIST when `to` is taken.
  [[nodiscard]] virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  // Whether anything (a link included) has the name.
  [[nodiscard]] virtual std::expected<bool, int> exists(const std::filesystem::path& path);
  [[nodiscard]] virtual std::expected<int, int> open_read(const std::filesystem::path& path);
  // Answers 0 at the end of the file.
  [[nodiscard]] virtual std::expected<std::size_t, int> read(int fd, std::span<char> buffer);
  [[nodiscard]] virtual int unlink(const std::filesystem::path& path);
  [[nodiscard]] virtual int sync_folder(const std::filesystem::path& folder);
};

// How a publication ended.
struct PublicationOutcome {
  enum class Failed : std::uint8_t { None, Write, Flush, DestinationExists, Publish };
  Failed failed = Failed::None;
  bool cleanup_failed = false;  // the temporary name could not be removed
};

// The code of an outcome; none when the file is published and nothing was left behind.
[[nodiscard]] std::optional<std::string_view> export_step_error(PublicationOutcome outcome) noexcept;

// Largest export file, checked by a dry run into a counting sink before anything is created.
inline constexpr std::uint64_t kExportFileLimit = 104'857'600;

// The temporary name for a destination and an attempt: ".<name>.<pid>.<attempt>.partial" in the
// destination's folder.
[[nodiscard]] std::filesystem::path temporary_export_name(const std::filesystem::path& destination,
                                                          std::uint64_t process_id, unsigned attempt);
// Whether a file name has that form: "." + a name + "." + digits + "." + digits + ".partial".
[[nodiscard]] bool is_export_temporary_name(std::string_view name) noexcept;


// Publishes a run's export: consistency check and size dry run first (nothing created when
// either fails), then the temporary file, the export, flush, publication. Success or a code.
[[nodiscard]] std::expected<void, std::string> export_result_file(ExportFileOps& ops,
                                                                  const std::filesystem::path& destination,
                                                                  engine::ExportFormat format,
                                                                  const engine::ExportDocument& document,
                                                                  std::uint64_t byte_limit = kExportFileLimit);

// Publishes the given bytes the same way.
[[nodiscard]] std::expected<void, std::string> export_demo_file(ExportFileOps& ops,
                                                                const std::filesystem::path& destination,
                                                                std::string_view bytes);

// What the two export commands need beyond the managed states.
struct ExportCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<FolderWriters> writers;  // the publications
  std::shared_ptr<shell::DialogProvider> dialogs;
  std::shared_ptr<ExportFileOps> files;  // none: the system's calls
};

// Adds `export_local_result` and `export_demo_tour`. The shell creates the shared BlockingPool,
// the FolderWriters and its dialog provider and keeps them for the program's life;
// `export_local_result` also needs the managed states DesktopState and RunCoordinator (the
// workspace store is the coordinator's).
void register_export_commands(shell::CommandRegistry& registry, ExportCommandDeps deps);

}  // namespace ledgrove::desktop::commands
