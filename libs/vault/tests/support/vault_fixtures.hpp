#pragma once
// Real encrypted workspaces in temporary folders, and small valid contract values to store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "sql/connection.hpp"
#include "ledgrove/vault/error.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

// Failed expectations show "DATABASE_BUSY" rather than a byte.
void PrintTo(VaultErrorCode code, std::ostream* out);
void PrintTo(const VaultError& error, std::ostream* out);

namespace fixtures {

inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";
inline constexpr std::string_view kSha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kVersionText =
    "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A folder made with mkdtemp under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Bytes seed, seed+1, ... (so two seeds give two keys).
[[nodiscard]] WorkspaceKey test_key(std::uint8_t seed = 1);

// The outcome of a status or result as a code, nullopt meaning success.
template <class R>
std::optional<VaultErrorCode> code_of(const R& result) {
  if (result) return std::nullopt;
  return result.error().code();
}

// --- contract values --------------------------------------------------------------------------
// A manifest without a window and one input digest (src-1, file-1).
[[nodiscard]] contracts::RunManifest manifest(std::string_view run_id);
// An erp entry of src-1/file-1.
[[nodiscard]] contracts::Entry entry(std::string_view id, std::string_view cents);
[[nodiscard]] contracts::Allocation allocation(std::string_view left, std::string_view right, std::string_view cents);
[[nodiscard]] std::string manifest_json(std::string_view run_id);
[[nodiscard]] std::string entry_json(const contracts::Entry& entry);
[[nodiscard]] std::string allocation_json(const contracts::Allocation& allocation);
[[nodiscard]] std::string result_json(const contracts::ReconciliationResult& result);

// --- raw database work (each step must succeed; a failure is reported to the test) ------------
// A keyed connection with no settings applied.
[[nodiscard]] Connection open_keyed(const std::filesystem::path& path, const WorkspaceKey& key);
void exec(Connection& connection, std::string_view sql);
[[nodiscard]] std::int64_t query_integer(Connection& connection, std::string_view sql);
[[nodiscard]] std::string query_text(Connection& connection, std::string_view sql);
// Runs the migration scripts 1 to `version` as an older program would have.
void build_schema(Connection& connection, std::int64_t version);
// Creates an encrypted database at `version` with no rows.
void create_database(const std::filesystem::path& path, const WorkspaceKey& key, std::int64_t version);

// A pre-migration copier that only records what it was asked.
struct CopyCalls {
  int count = 0;
  std::int64_t version = -1;
};
[[nodiscard]] PreMigrationCopier recording_copier(CopyCalls& calls);

}  // namespace fixtures
}  // namespace ledgrove::vault
