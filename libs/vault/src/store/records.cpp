/*
 * Converts the stored enums to the words kept for them and back. Each word's position in its array
 * is the enum's number, so reordering an array or an enum alone would change what stored text
 * means.
 */
#include "ledgrove/vault/records.hpp"

#include <array>

namespace ledgrove::vault {
namespace {

constexpr std::array<std::string_view, 5> kStates = {"prepared", "running", "completed", "cancelled", "failed"};
constexpr std::array<std::string_view, 3> kActions = {"accept", "reject", "undo"};
constexpr std::array<std::string_view, 4> kRoles = {"erp", "sales", "settlement", "bank"};

// The match is exact, case included: "running" is at index 1 and becomes the state numbered 1,
// while "Running" answers nothing.
template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// A number outside the table falls back to the first word, so an invalid state is spelled
// "prepared" and raises no error.
std::string_view spelling(StoredRunState state) noexcept {
  const auto index = static_cast<std::size_t>(state);
  return index < kStates.size() ? kStates[index] : "prepared";
}

std::optional<StoredRunState> stored_run_state_from_text(std::string_view text) noexcept {
  return find_word<StoredRunState>(kStates, text);
}

std::string_view spelling(ReviewAction action) noexcept {
  const auto index = static_cast<std::size_t>(action);
  return index < kActions.size() ? kActions[index] : "accept";
}

std::optional<ReviewAction> review_action_from_text(std::string_view text) noexcept {
  return find_word<ReviewAction>(kActions, text);
}

std::optional<contracts::SourceRole> source_role_from_text(std::string_view text) noexcept {
  return find_word<contracts::SourceRole>(kRoles, text);
}

}  // namespace ledgrove::vault
