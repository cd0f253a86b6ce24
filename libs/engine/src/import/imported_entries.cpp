#include "ledgrove/engine/import/imported_entries.hpp"

#include <cstring>

namespace ledgrove::engine {

std::optional<std::string> ImportedEntries::text(const Text& t) const {
  if (!t.present) return std::nullopt;
  return std::string(std::string_view(texts_).substr(t.offset, t.length));
}

std::string ImportedEntries::id(std::size_t i) const {
  constexpr std::string_view kPrefix = "entry:";
  constexpr char kHex[] = "0123456789abcdef";
  const contracts::Sha256Digest& digest = rows_[i].digest;
  std::string out;
  out.reserve(kPrefix.size() + 2 * digest.size());
  out = kPrefix;
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

contracts::Entry ImportedEntries::operator[](std::size_t i) const {
  const Row& row = rows_[i];
  contracts::Cents amount = 0;
  std::memcpy(&amount, row.amount.data(), sizeof(amount));
  const auto components = components_.begin() + row.first_component;
  return contracts::Entry{id(i),
                          role_,
                          root_,
                          establishment_,
                          account_id_,
                          std::string(row.date.data(), row.date.size()),
                          contracts::format_cents(amount),
                          text(row.reference),
                          text(row.description),
                          contracts::Ref{source_id_, file_id_, sheet_, row.row},
                          std::vector<contracts::EntryComponent>(components, components + row.component_count)};
}

std::vector<contracts::Entry> ImportedEntries::to_vector() const {
  std::vector<contracts::Entry> out;
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back((*this)[i]);
  return out;
}

void ImportedEntries::clear() noexcept {
  rows_.clear();
  components_.clear();
  texts_.clear();
}

void ImportedEntries::pop_back() noexcept {
  components_.resize(rows_.back().first_component);
  rows_.pop_back();
}

bool operator==(const ImportedEntries& a, const ImportedEntries& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace ledgrove::engine
