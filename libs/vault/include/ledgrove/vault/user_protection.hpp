#pragma once
// The cipher self-test's protection facility backed by the current user's real data protection,
// so that the self-test proves the whole chain the workspace key goes through.

#include "ledgrove/vault/probe.hpp"

namespace ledgrove::vault {

// Protects with platform::dpapi_protect and unprotects with platform::dpapi_unprotect; nullopt
// when that fails. The plain copy it hands back is the self-test's to clear.
[[nodiscard]] DataProtection user_data_protection();

}  // namespace ledgrove::vault
