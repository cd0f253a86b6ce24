#pragma once
// A signed-in desktop state over picked files in a temporary folder, mapping requests for them,
// generated source files of every format the session reads, and a real workspace store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/session/run_preparer.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/state_fixtures.hpp"

namespace ledgrove::desktop::session::testing {

inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";

struct World {
  explicit World(bool signed_in = true);
  DesktopState& state() { return *test.state; }
  // Writes the file under `name` (replacing it) and registers it: its handle.
  std::string add_file(std::string_view name, std::string_view bytes);
  // Rewrites a file already registered.
  void rewrite(std::string_view name, std::string_view bytes);

  fixtures::TestState test;
  fixtures::TempDir dir;
};

// A CSV request over the generated ERP layout ("data;valor;documento", ";").
[[nodiscard]] wire::SourceMappingRequest csv_request(std::string handle, std::string role = "erp",
                                                     std::string source_id = "erp-1");
// An OFX request (no columns) confirming the generated statement's bank account.
[[nodiscard]] wire::SourceMappingRequest ofx_request(std::string handle, std::string role = "bank",
                                                     std::string source_id = "bank-1");
// An XLSX request over sheet "Extrato" with "data", "valor", "documento".
[[nodiscard]] wire::SourceMappingRequest xlsx_request(std::string handle, std::string role = "erp",
                                                      std::string source_id = "erp-x");

// `rows` ERP lines dated 05/03/2024 onward (one a day, wrapping within March), amounts 1,00 up.
[[nodiscard]] std::string erp_csv(std::size_t rows);
// A statement of account 001/0001/123 with `rows` transactions from 2024-03-05 (one a day,
// wrapping within March); `padding` bytes of memo text in each.
[[nodiscard]] std::string bank_ofx_sgml(std::size_t rows, std::size_t padding = 0);
[[nodiscard]] std::string bank_ofx_xml(std::size_t rows);
// One sheet "Extrato" with ISO dates.
[[nodiscard]] std::string erp_xlsx(std::size_t rows);

// A new workspace store in its own temporary folder.
class TestVault {
 public:
  TestVault();
  ~TestVault();
  vault::Vault& vault() { return *vault_; }
  // Runs raw statements on a connection of its own to the workspace, as another program would:
  // the store sees the change only by reading the database again.
  void tamper(std::string_view sql);

 private:
  fixtures::TempDir dir_;
  std::unique_ptr<vault::Vault> vault_;
};

}  // namespace ledgrove::desktop::session::testing
