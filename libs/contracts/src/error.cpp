/*
 * Turns each contract error code into the fixed upper-case text that names it.
 */
#include "ledgrove/contracts/error.hpp"

namespace ledgrove::contracts {

std::string_view to_text(ContractError code) noexcept {
  switch (code) {
    case ContractError::InvalidMoney: return "INVALID_MONEY";
    case ContractError::InvalidDate: return "INVALID_DATE";
    case ContractError::InvalidWindow: return "INVALID_WINDOW";
    case ContractError::OutOfRange: return "OUT_OF_RANGE";
    case ContractError::MoneyOverflow: return "MONEY_OVERFLOW";
    case ContractError::InvalidContract: return "INVALID_CONTRACT";
    case ContractError::UnknownField: return "UNKNOWN_FIELD";
  }
  // Reached only by a value outside the listed enumerators, which then reads as the general
  // contract failure.
  return "INVALID_CONTRACT";
}

}  // namespace ledgrove::contracts
