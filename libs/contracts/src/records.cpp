/*
 * Converts the contract enums to and from their fixed texts and orders records by origin. An
 * enumerator's numeric value is its index in that enum's table, so writing indexes the table and
 * reading scans the same one, which keeps both directions in agreement.
 */
#include "ledgrove/contracts/records.hpp"

#include <array>

namespace ledgrove::contracts {
namespace {

// Position carries meaning in these tables: moving an entry without renumbering its enumerator
// would silently change what is written and read.
constexpr std::array<std::string_view, 4> kSourceRoles{"erp", "sales", "settlement", "bank"};
constexpr std::array<std::string_view, 2> kComponentKinds{"fee", "reversal"};
constexpr std::array<std::string_view, 3> kReasonCodes{"reference-match", "documented-composition", "review-approved"};
constexpr std::array<std::string_view, 3> kStages{"erp-bank", "sales-settlement", "settlement-bank"};
constexpr std::array<std::string_view, 3> kStates{"matched", "partial", "pending"};
constexpr std::array<std::string_view, 3> kEventKinds{"started", "stopped", "completed"};

// The match is exact and case-sensitive, and its index becomes the enum value: "settlement" sits
// at index 2 of kSourceRoles, so it yields the SourceRole whose value is 2. Unmatched text gives
// nullopt.
template <class E, std::size_t N>
std::optional<E> find_spelling(const std::array<std::string_view, N>& table, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, std::size_t index) noexcept {
  // A value outside the table yields an empty view instead of a read past the end; a negative one
  // turns into a huge size_t in the callers' cast and is caught too.
  return index < N ? table[index] : std::string_view();
}

}  // namespace

std::string_view spelling(SourceRole v) noexcept { return lookup(kSourceRoles, static_cast<std::size_t>(v)); }
std::string_view spelling(EntryComponentKind v) noexcept { return lookup(kComponentKinds, static_cast<std::size_t>(v)); }
std::string_view spelling(ReasonCode v) noexcept { return lookup(kReasonCodes, static_cast<std::size_t>(v)); }
std::string_view spelling(AllocationStage v) noexcept { return lookup(kStages, static_cast<std::size_t>(v)); }
std::string_view spelling(LocalReadState v) noexcept { return lookup(kStates, static_cast<std::size_t>(v)); }
std::string_view spelling(RunEventKind v) noexcept { return lookup(kEventKinds, static_cast<std::size_t>(v)); }

template <>
std::optional<SourceRole> from_spelling<SourceRole>(std::string_view t) noexcept { return find_spelling<SourceRole>(kSourceRoles, t); }
template <>
std::optional<EntryComponentKind> from_spelling<EntryComponentKind>(std::string_view t) noexcept {
  return find_spelling<EntryComponentKind>(kComponentKinds, t);
}
template <>
std::optional<ReasonCode> from_spelling<ReasonCode>(std::string_view t) noexcept { return find_spelling<ReasonCode>(kReasonCodes, t); }
template <>
std::optional<AllocationStage> from_spelling<AllocationStage>(std::string_view t) noexcept {
  return find_spelling<AllocationStage>(kStages, t);
}
template <>
std::optional<LocalReadState> from_spelling<LocalReadState>(std::string_view t) noexcept { return find_spelling<LocalReadState>(kStates, t); }
template <>
std::optional<RunEventKind> from_spelling<RunEventKind>(std::string_view t) noexcept { return find_spelling<RunEventKind>(kEventKinds, t); }

// Appends to out without clearing it. kDisplay must keep the order of kStates, and from_spelling
// rejects these capitalised forms.
void fmt_local_read_state(LocalReadState state, std::string& out) {
  static constexpr std::array<std::string_view, 3> kDisplay{"Matched", "Partial", "Pending"};
  out.append(lookup(kDisplay, static_cast<std::size_t>(state)));
}

std::strong_ordering compare_origin(const Ref& a, const Ref& b) noexcept {
  // std::string compares bytes as unsigned char, shorter first on a common prefix.
  if (auto c = a.source_id.compare(b.source_id); c != 0) return c <=> 0;
  if (auto c = a.file_id.compare(b.file_id); c != 0) return c <=> 0;
  // A missing sheet sorts before a present one, even an empty string. Past this line both sides
  // have a sheet or neither does, so testing a.sheet alone makes both dereferences valid.
  if (a.sheet.has_value() != b.sheet.has_value()) return a.sheet.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.sheet) {
    if (auto c = a.sheet->compare(*b.sheet); c != 0) return c <=> 0;
  }
  return a.row <=> b.row;
}

}  // namespace ledgrove::contracts
