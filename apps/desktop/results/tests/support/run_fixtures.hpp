#pragma once
// A real temporary workspace and runs seeded into it through the store's own commits: a prepared
// run, then its completed state with the engine's result, as the coordinator would leave them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/vault/local_read_identity.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::results::testing {

inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kOtherRoot = "99ZZZ999";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";

// An mkdtemp folder under /tmp with an open workspace in it, removed at scope end.
class Workspace {
 public:
  Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace();
  [[nodiscard]] vault::Vault& store() { return *vault_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // Closes and opens the workspace again (what a restart of the program does to the store).
  void reopen();
  // Runs raw statements on a connection of its own to the workspace, as another program would.
  void tamper(std::string_view sql);

 private:
  std::filesystem::path folder_;
  std::optional<vault::Vault> vault_;
};

// An entry of the erp or bank source with its own origin row.
[[nodiscard]] contracts::Entry entry(std::string id, contracts::SourceRole role, std::string cents,
                                     std::optional<std::string> reference, std::string date = "2026-08-03");

// The prepared run: manifest of this program's rules (engine "0.1.0"), one erp and one bank source.
[[nodiscard]] vault::RunSnapshot prepared_run(std::string_view run_id, std::vector<contracts::Entry> entries,
                                              std::string_view root = kRoot);

// Commits the prepared run (store version 0); with `complete`, then its completed state with the
// engine's fresh result (store version 1). Fails the test on any refusal.
void seed_run(vault::Vault& store, const vault::RunSnapshot& prepared, bool complete = true);

// `pairs` erp/bank pairs sharing a reference, the bank line 100 cents short: one erp-bank
// suggestion each, in id order.
[[nodiscard]] std::vector<contracts::Entry> suggestion_pairs(std::size_t pairs, std::string_view prefix = "p");

// A distinct day for each index, so that no same-day bucket grows with the run.
[[nodiscard]] std::string date_of(std::size_t i);

[[nodiscard]] vault::LocalReadIdentity identity(std::string_view root = kRoot);

}  // namespace ledgrove::results::testing
