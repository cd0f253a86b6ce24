/*
 * Keeps imported entries and transaction ids in compact form and builds the full records only when
 * asked. Each row holds its digest, its numbers and offsets into shared buffers, while the source
 * fields common to all rows are stored once. Reading by index joins the two and returns an
 * independent copy, so a loop over many entries pays for new strings each time. Transaction ids
 * copy the digest and row number of their entry, which gives both the same id text.
 */
#include "ledgrove/engine/import/imported_entries.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "import/frame.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {

// The present flag tells an absent text from an empty one: present with length 0 gives an empty
// string. Offsets, unlike pointers, stay valid when texts_ grows and moves.
std::optional<std::string> ImportedEntries::text(const Text& t) const {
  if (!t.present) return std::nullopt;
  return std::string(std::string_view(texts_).substr(t.offset, t.length));
}

namespace {
std::string hex_id(const contracts::Sha256Digest& digest);
}  // namespace

std::string ImportedEntries::id(std::size_t i) const { return hex_id(rows_[i].digest); }

contracts::Entry ImportedEntries::operator[](std::size_t i) const {
  const Row& row = rows_[i];
  contracts::Cents amount = 0;
  // The row holds the amount as raw bytes, and copying them out works at any alignment.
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

// Only the per-row data goes; the role, account and source fields stay as they were.
void ImportedEntries::clear() noexcept {
  rows_.clear();
  components_.clear();
  texts_.clear();
}

// Needs at least one row. The last row's components sit at the end, so cutting back to its
// first_component removes just those: with 6 stored and a first of 4, 4 remain. Its text stays in
// texts_, where no row points to it any longer.
void ImportedEntries::pop_back() noexcept {
  components_.resize(rows_.back().first_component);
  rows_.pop_back();
}

// Compares the built entries and not the buffers, so leftover text or different offsets do not
// make equal contents differ.
bool operator==(const ImportedEntries& a, const ImportedEntries& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

namespace {
std::string hex_id(const contracts::Sha256Digest& digest) {
  constexpr std::string_view kPrefix = "entry:";
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kPrefix.size() + 2 * digest.size());
  out = kPrefix;
  for (std::uint8_t b : digest) {
    // The high half goes first, so the byte 0xA3 becomes "a3".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}
}  // namespace

OfxTransactionId OfxTransactionIds::operator[](std::size_t i) const {
  const Row& row = rows_[i];
  return OfxTransactionId{hex_id(row.digest), contracts::Ref{source_id_, file_id_, sheet_, row.row},
                          fitids_.substr(row.fitid_offset, row.fitid_length)};
}

std::vector<OfxTransactionId> OfxTransactionIds::to_vector() const {
  std::vector<OfxTransactionId> out;
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back((*this)[i]);
  return out;
}

void OfxTransactionIds::reserve(std::size_t count) {
  reserve_in_huge_pages(rows_, count);
  // A FITID is a short number for most banks; the buffer grows past this only for long ones.
  constexpr std::size_t kFitidBytesPerTransaction = 16;
  fitids_.reserve(count * kFitidBytesPerTransaction);
  // This has to follow the reserve, which may move the buffer.
  advise_huge_pages(fitids_.data(), fitids_.capacity());
}

void OfxTransactionIds::push_back(const ImportedEntries& entries, std::size_t i, std::string_view fitid) {
  // The source fields are taken with the first row only, so later rows must come from entries of
  // the same source.
  if (rows_.empty()) {
    source_id_ = entries.source_id_;
    file_id_ = entries.file_id_;
    sheet_ = entries.sheet_;
  }
  // A FITID is at most the cell text limit and a statement at most the input limit: both far
  // below what the offsets hold.
  if (fitids_.size() + fitid.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
  // The current size of fitids_ is the offset of the new text, so the row must be added before the
  // append below.
  rows_.push_back(Row{entries.rows_[i].digest, entries.rows_[i].row, static_cast<std::uint32_t>(fitids_.size()),
                      static_cast<std::uint32_t>(fitid.size())});
  fitids_.append(fitid);
}

bool operator==(const OfxTransactionIds& a, const OfxTransactionIds& b) { return a.to_vector() == b.to_vector(); }

}  // namespace ledgrove::engine
