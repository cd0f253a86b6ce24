#pragma once
// The cipher self-test: proves on this computer, without touching the workspace, that the store
// really encrypts. It builds a throwaway database in a fresh private folder, protects and
// recovers its key through the data protection facility, writes and reads back one synthetic
// value, tries a wrong key and no key, and scans the raw files for the plaintext.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/vault/error.hpp"

namespace ledgrove::vault {

struct VaultProbeReport {
  std::string cipher_version;       // what "PRAGMA cipher_version" gave on the probe database
  std::string value_read;           // the value read back after the keyed reopen
  bool wrong_key_rejected = false;  // opening or reading with the wrong key failed
  bool keyless_rejected = false;    // opening or reading without a key failed
  bool plaintext_found = false;     // some file of the probe folder holds the plaintext
  friend bool operator==(const VaultProbeReport&, const VaultProbeReport&) = default;
};

enum class ProbeFailure : std::uint8_t {
  Clock,     // "VAULT_CLOCK_FAILED"
  Temp,      // "VAULT_TEMP_FAILED"
  Dpapi,     // "VAULT_DPAPI_FAILED"
  Open,      // "VAULT_OPEN_FAILED"
  Provider,  // "VAULT_PROVIDER_FAILED"
  Write,     // "VAULT_WRITE_FAILED"
  Key,       // "VAULT_KEY_FAILED"
  Reopen,    // "VAULT_REOPEN_FAILED"
  Read,      // "VAULT_READ_FAILED"
  Scan,      // "VAULT_SCAN_FAILED"
};

[[nodiscard]] std::string_view to_text(ProbeFailure failure) noexcept;

inline constexpr std::string_view kProbeFolderPrefix = "ledgrove-f0-";
inline constexpr std::string_view kProbeSyntheticValue = "synthetic-only";
inline constexpr std::string_view kProbeWrongKey = "mistaken-k7-pass";

enum class ProtectDirection : std::uint8_t { Unprotect = 0, Protect = 1 };

// The per-user data protection facility: protects or unprotects a buffer for the current user;
// nullopt on failure.
using DataProtection =
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>, ProtectDirection)>;

// Runs the self-test in "ledgrove-f0-" + stamp under platform::runtime_temp_folder(). The folder
// is made by one mkdir (mode 0700) that fails when the name exists, and is removed, without
// following links, before the call returns whatever the outcome.
[[nodiscard]] std::expected<VaultProbeReport, ProbeFailure> probe_vault(const DataProtection& protection);

}  // namespace ledgrove::vault
