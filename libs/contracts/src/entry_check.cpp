#include "ledgrove/contracts/shapes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::contracts {
namespace {

// The bounds of the record's texts, as the JSON form's checks hold them.
constexpr std::size_t kMaxEntryComponents = 64;
constexpr std::size_t kMaxSheetBytes = 128;
constexpr std::size_t kMaxEntryTextBytes = 512;  // reference and description

std::unexpected<ContractError> invalid() { return std::unexpected(ContractError::InvalidContract); }

constexpr bool is_control(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7F; }

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` is a control byte, tested on all of them at once.
// `(x - n * kEveryByte) & ~x & kHighBits` is non-zero exactly when some byte of x is below n,
// for n up to 0x80. With no such byte nothing borrows between bytes, and each byte either had
// its high bit set or stays below 0x80. The lowest such byte gets no borrow from below and
// wraps to 0x80 or more while its own high bit was clear.
constexpr bool has_control_byte(std::uint64_t word) noexcept {
  const std::uint64_t below_space = (word - 0x20 * kEveryByte) & ~word & kHighBits;
  const std::uint64_t del = word ^ (0x7F * kEveryByte);
  const std::uint64_t is_del = (del - kEveryByte) & ~del & kHighBits;
  return (below_space | is_del) != 0;
}

// 1 to `max_bytes` bytes, none of them a control byte. Descriptions are checked for every
// entry, so the scan takes eight bytes a step.
bool is_bounded_text(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return false;
  const std::size_t size = text.size();
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof(word));
    if (has_control_byte(word)) return false;
  }
  for (; at < size; ++at) {
    if (is_control(static_cast<unsigned char>(text[at]))) return false;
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

Status check_entry_shared_fields(SourceRole role, std::string_view root, std::string_view establishment,
                                 std::string_view account_id) {
  if (!has_spelling(role)) return invalid();
  if (!is_root_code(root)) return invalid();
  LEDGROVE_TRY(check_establishment(establishment));
  if (!establishment.starts_with(root)) return invalid();
  if (!is_identifier(account_id)) return invalid();
  return {};
}

Status check_entry_origin(const Ref& origin) { return check_ref_fields(origin); }

Status check_entry_own_fields(std::string_view date, std::string_view cents,
                              std::optional<std::string_view> reference,
                              std::optional<std::string_view> description,
                              std::span<const EntryComponent> components, const Ref& origin,
                              const Status& origin_status) {
  if (auto parsed = parse_date(date); !parsed) return std::unexpected(parsed.error());
  LEDGROVE_TRY(check_money_text(cents));
  if (reference && !is_bounded_text(*reference, kMaxEntryTextBytes)) return invalid();
  if (description && !is_bounded_text(*description, kMaxEntryTextBytes)) return invalid();
  LEDGROVE_TRY(origin_status);
  if (components.size() > kMaxEntryComponents) return invalid();
  for (const EntryComponent& component : components) {
    if (!has_spelling(component.kind)) return invalid();
    LEDGROVE_TRY(check_money_text(component.cents));
    const bool shares_origin = component.origin.source_id == origin.source_id &&
                               component.origin.file_id == origin.file_id && component.origin.sheet == origin.sheet;
    if (shares_origin) {
      LEDGROVE_TRY(origin_status);
    } else {
      LEDGROVE_TRY(check_ref_fields(component.origin));
    }
  }
  return {};
}

}  // namespace ledgrove::contracts
