/*
 * Ties the platform's removal of abandoned temporaries to this library: both removals pass on the
 * database companion suffixes, and the folder sweep uses the name test here as its filter.
 */
#include "backup/temporary_claim.hpp"

#include "ledgrove/vault/backup.hpp"

namespace ledgrove::vault {
namespace {

constexpr std::string_view kPartialSuffix = ".partial";

}  // namespace

bool remove_abandoned_temporary(const std::filesystem::path& temporary) noexcept {
  return platform::remove_abandoned_temporary(temporary, kDatabaseCompanionSuffixes);
}

bool is_backup_temporary_name(std::string_view name) noexcept {
  if (name.size() <= kPartialSuffix.size() || !name.ends_with(kPartialSuffix) || name.front() != '.') return false;
  name.remove_suffix(kPartialSuffix.size());
  const std::size_t dot = name.rfind('.');
  // ".db.7.partial" is cut to ".db.7", whose last dot is at 3, and passes; "..7.partial" leaves
  // the dot at 1, an empty file name, and is refused.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == name.size()) return false;  // "." + name + "."
  for (const char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_abandoned_backup_temporaries(const std::filesystem::path& folder) noexcept {
  platform::remove_abandoned_temporaries(folder, is_backup_temporary_name, kDatabaseCompanionSuffixes);
}

}  // namespace ledgrove::vault
