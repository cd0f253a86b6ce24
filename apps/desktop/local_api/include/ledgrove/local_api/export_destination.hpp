#pragma once
// Folders the user granted to the local API for exports. The folder is opened once, component by
// component from the root, each relative to the one before and without following links, and kept
// open; every export file is created relative to that open folder. A caller of the API never sees
// or sends a path, only the folder's destination handle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/local_api/backend.hpp"
#include "ledgrove/platform/file_identity.hpp"

namespace ledgrove::desktop::local_api {

inline constexpr std::size_t kMaxExportDestinations = 256;
inline constexpr std::size_t kDestinationHandleBytes = 32;  // 43 characters

// Fills the span with random bytes, or answers false.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// Refuses NUL, the empty name, ":", a last character blank or ".", and the reserved device
// names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with a superscript digit) before the
// first "." in any case.
[[nodiscard]] bool check_path_component(std::string_view name) noexcept;

// An absolute path of plain names ("." and repeated "/" ignored); opens it and stores the open
// folder under a new handle. EXPORT_DESTINATION_UNAVAILABLE or INPUT_STORE_FULL.
[[nodiscard]] std::expected<std::string, std::string_view> register_export_destination(
    ExportDestinations& store, const std::filesystem::path& folder);

// Writes one export file named `file_name` into the folder of `handle`. The store's lock is held
// only to find the folder and take a descriptor of it, and again for a look just before the file
// takes its name: nothing is written under it, so emptying the store never waits for a slow disk.
// The file is rendered, flushed and read back under a temporary name in the same folder and
// takes its name only when complete, without replacing anything; on any failure the temporary is
// removed, so a failed export leaves nothing behind and a retry can succeed. A handle no longer
// in the store by then (its grant withdrawn meanwhile) is such a failure: INPUT_HANDLE_UNKNOWN. The
// temporary name carries 16 bytes of `random` (none: the operating system's generator); when
// they cannot be drawn nothing is created. While the temporary exists, the lock file beside it
// (its name + ".lock", ledgrove/platform/temporary_claim.hpp) is held, and every export first
// removes from the folder what an export killed midway left, and nothing else.
// Answers the file's length, or EXPORT_DESTINATION_UNAVAILABLE, INPUT_HANDLE_UNKNOWN,
// EXPORT_DESTINATION_EXISTS, EXPORT_INCOMPLETE_OR_INVALID, EXPORT_SYNC_FAILED.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> write_export_file(
    ExportDestinations& store, std::string_view handle, std::string_view file_name, const ExportRenderer& render,
    std::uint64_t cap = 104857600, const RandomFill& random = {});

// How the program hands an export's temporary and its lock file to its termination handler while
// they exist, so that a signal, or an exit that gives up on an export stalled in its write, takes
// them with the process: `arm` takes an absolute path and answers the handler's entry (none when
// it cannot take it), `let_go` gives the entry back once the file is gone or in place, and
// `made` (when set) tells an entry which file the export made at its name, so that only that file
// is removed with it. Set once by the program; without it nothing is handed over, and a leftover
// is removed by the next export into that folder.
struct ExportTemporaryArming {
  std::function<std::optional<std::size_t>(const std::filesystem::path&)> arm;
  std::function<void(std::size_t)> let_go;
  std::function<void(std::size_t, platform::FileIdentity)> made;
};
void set_export_temporary_arming(ExportTemporaryArming arming);

// The names one export (the local API's, or the window's) gave the termination handler through
// that arming, given back with the value. Declared before the claim and the file, it outlives
// both: a name goes back only once its file is gone or in place.
class ArmedExportNames {
 public:
  ArmedExportNames();  // with the arming set at this moment
  ArmedExportNames(ArmedExportNames&& other) noexcept;
  ArmedExportNames& operator=(ArmedExportNames&&) = delete;
  ArmedExportNames(const ArmedExportNames&) = delete;
  ArmedExportNames& operator=(const ArmedExportNames&) = delete;
  ~ArmedExportNames();

  // The handler removes by path, and only an absolute one names the same file at its end; `made`
  // is the file this export made there, which alone goes with it (none: one it could not look
  // at, which goes by its name).
  void arm(const std::filesystem::path& path, std::optional<platform::FileIdentity> made);

 private:
  std::shared_ptr<const ExportTemporaryArming> arming_;
  std::vector<std::size_t> armed_;
};

// Whether a file name has the form of write_export_file's temporaries: "." + a name + "." + 32
// lower-case hexadecimal digits + ".tmp".
[[nodiscard]] bool is_export_temporary_name(std::string_view name) noexcept;

}  // namespace ledgrove::desktop::local_api
