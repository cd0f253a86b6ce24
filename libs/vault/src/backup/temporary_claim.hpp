#pragma once
// The hidden temporary files that a backup or a restore writes into a folder of the user's, held
// by the lock file beside each while it is written (see ledgrove/platform/temporary_claim.hpp),
// so that the next backup or restore into that folder removes what one killed midway left: the
// temporary, with the "-journal", "-wal" and "-shm" that SQLite may have made beside it.

#include <filesystem>
#include <string_view>

#include "ledgrove/platform/temporary_claim.hpp"

namespace ledgrove::vault {

using platform::claim_temporary;
using platform::kTemporaryLockSuffix;
using platform::TemporaryClaim;
using platform::temporary_lock_path;
using platform::temporary_lock_text;

// Removes `temporary`, its database companions and its lock file when that lock file is ours
// and nobody holds it; answers whether it did.
bool remove_abandoned_temporary(const std::filesystem::path& temporary) noexcept;

// A backup's temporary name: "." + a file name + "." + decimal digits + ".partial".
[[nodiscard]] bool is_backup_temporary_name(std::string_view name) noexcept;

// remove_abandoned_temporary for every backup temporary of `folder` that has a lock file; a
// folder that cannot be read is left as it is.
void remove_abandoned_backup_temporaries(const std::filesystem::path& folder) noexcept;

}  // namespace ledgrove::vault
