#include "ledgrove/contracts/shapes.hpp"

#include <cstddef>
#include <string_view>

#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::contracts {
namespace {

// The bounds of the record's texts, as the JSON form's checks hold them.
constexpr std::size_t kMaxEntryComponents = 64;
constexpr std::size_t kMaxSheetBytes = 128;
constexpr std::size_t kMaxEntryTextBytes = 512;  // reference and description

std::unexpected<ContractError> invalid() { return std::unexpected(ContractError::InvalidContract); }

// 1 to `max_bytes` bytes, none of them a control byte.
bool is_bounded_text(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// An enumerator outside the named ones has no spelling that reads back, as in the JSON form.
template <class E>
bool has_spelling(E value) noexcept {
  return from_spelling<E>(spelling(value)).has_value();
}

// A record's row is a 32-bit number, always a safe integer within the row bound.
Status check_ref_fields(const Ref& ref) {
  if (!is_identifier(ref.source_id)) return invalid();
  if (!is_identifier(ref.file_id)) return invalid();
  if (ref.sheet && !is_bounded_text(*ref.sheet, kMaxSheetBytes)) return invalid();
  return {};
}

Status check_money_text(std::string_view text) {
  auto cents = parse_cents(text);
  if (!cents) return std::unexpected(cents.error());
  return {};
}

}  // namespace

Status check_entry_fields(const Entry& entry) {
  if (!is_identifier(entry.id)) return invalid();
  if (!has_spelling(entry.role)) return invalid();
  if (!is_root_code(entry.root)) return invalid();
  LEDGROVE_TRY(check_establishment(entry.establishment));
  if (!std::string_view(entry.establishment).starts_with(entry.root)) return invalid();
  if (!is_identifier(entry.account_id)) return invalid();
  if (auto date = parse_date(entry.date); !date) return std::unexpected(date.error());
  LEDGROVE_TRY(check_money_text(entry.cents));
  if (entry.reference && !is_bounded_text(*entry.reference, kMaxEntryTextBytes)) return invalid();
  if (entry.description && !is_bounded_text(*entry.description, kMaxEntryTextBytes)) return invalid();
  LEDGROVE_TRY(check_ref_fields(entry.origin));
  if (entry.components.size() > kMaxEntryComponents) return invalid();
  for (const EntryComponent& component : entry.components) {
    if (!has_spelling(component.kind)) return invalid();
    LEDGROVE_TRY(check_money_text(component.cents));
    LEDGROVE_TRY(check_ref_fields(component.origin));
  }
  return {};
}

}  // namespace ledgrove::contracts
