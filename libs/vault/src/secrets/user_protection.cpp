#include "ledgrove/vault/user_protection.hpp"

#include "ledgrove/platform/data_protection.hpp"

namespace ledgrove::vault {

DataProtection user_data_protection() {
  return [](std::span<const std::uint8_t> input,
            ProtectDirection direction) -> std::optional<std::vector<std::uint8_t>> {
    auto output = direction == ProtectDirection::Protect ? platform::dpapi_protect(input)
                                                         : platform::dpapi_unprotect(input);
    if (!output) return std::nullopt;
    // The zeroing buffer is cleared when it goes; the copy belongs to the self-test.
    return std::vector<std::uint8_t>(output->span().begin(), output->span().end());
  };
}

}  // namespace ledgrove::vault
