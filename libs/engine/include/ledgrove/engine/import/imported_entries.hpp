#pragma once
// The entries of one import, held compactly: what every entry of the file shares (role, company,
// account, source, file and sheet) once, each entry's own fields in a small fixed record (its
// identifier as a binary digest, its amount as a number, its date, its row), and its reference and
// description texts in one buffer for the whole import, each distinct description once. An
// `Entry` record is made from them only where it is asked for.
//
// A whole entry record takes 416 bytes and two more heap blocks (identifier, description); most
// of an import's time went into the fresh memory for them, and a preflight only counts them.
//
// Reading works like a vector of entries whose elements are made on access: size(), empty(),
// operator[], front(), back() and iteration all give `Entry` values; to_vector() (or converting
// to std::vector<Entry>) makes them all.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/sha256.hpp"

namespace ledgrove::engine {

class EntryBuilder;
class OfxTransactionIds;

// An iterator over a list whose elements are made on access (value_type by value).
template <class List, class Value>
class MadeOnAccessIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  // Elements are made on access, so for the algorithms that need real references it is an
  // input iterator.
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using pointer = void;

  MadeOnAccessIterator() = default;
  MadeOnAccessIterator(const List* list, std::size_t index) : list_(list), index_(index) {}
  [[nodiscard]] Value operator*() const { return (*list_)[index_]; }
  [[nodiscard]] Value operator[](difference_type n) const {
    return (*list_)[static_cast<std::size_t>(static_cast<difference_type>(index_) + n)];
  }
  MadeOnAccessIterator& operator++() {
    ++index_;
    return *this;
  }
  MadeOnAccessIterator operator++(int) {
    MadeOnAccessIterator before = *this;
    ++index_;
    return before;
  }
  MadeOnAccessIterator& operator--() {
    --index_;
    return *this;
  }
  MadeOnAccessIterator operator--(int) {
    MadeOnAccessIterator before = *this;
    --index_;
    return before;
  }
  MadeOnAccessIterator& operator+=(difference_type n) {
    index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
    return *this;
  }
  MadeOnAccessIterator& operator-=(difference_type n) { return *this += -n; }
  [[nodiscard]] friend MadeOnAccessIterator operator+(MadeOnAccessIterator it, difference_type n) { return it += n; }
  [[nodiscard]] friend MadeOnAccessIterator operator+(difference_type n, MadeOnAccessIterator it) { return it += n; }
  [[nodiscard]] friend MadeOnAccessIterator operator-(MadeOnAccessIterator it, difference_type n) { return it -= n; }
  [[nodiscard]] friend difference_type operator-(const MadeOnAccessIterator& a, const MadeOnAccessIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  [[nodiscard]] friend bool operator==(const MadeOnAccessIterator& a, const MadeOnAccessIterator& b) noexcept {
    return a.index_ == b.index_;
  }
  [[nodiscard]] friend std::strong_ordering operator<=>(const MadeOnAccessIterator& a,
                                                        const MadeOnAccessIterator& b) noexcept {
    return a.index_ <=> b.index_;
  }

 private:
  const List* list_ = nullptr;
  std::size_t index_ = 0;
};

class ImportedEntries {
 public:
  using const_iterator = MadeOnAccessIterator<ImportedEntries, contracts::Entry>;
  using iterator = const_iterator;
  using value_type = contracts::Entry;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;

  ImportedEntries() = default;

  [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
  [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }
  [[nodiscard]] contracts::Entry operator[](std::size_t i) const;
  [[nodiscard]] contracts::Entry front() const { return (*this)[0]; }
  [[nodiscard]] contracts::Entry back() const { return (*this)[rows_.size() - 1]; }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, rows_.size()}; }
  // The origin of entry i.
  [[nodiscard]] contracts::Ref origin(std::size_t i) const { return {source_id_, file_id_, sheet_, rows_[i].row}; }
  // The identifier of entry i ("entry:" and 64 lower-case hexadecimal digits).
  [[nodiscard]] std::string id(std::size_t i) const;

  [[nodiscard]] std::vector<contracts::Entry> to_vector() const;
  operator std::vector<contracts::Entry>() const { return to_vector(); }  // NOLINT: reads like the list it is

  void clear() noexcept;
  // Takes the last entry off again (its texts stay in the buffer until the list goes).
  void pop_back() noexcept;

  friend bool operator==(const ImportedEntries& a, const ImportedEntries& b);

 private:
  friend class EntryBuilder;
  friend class OfxTransactionIds;

  // A text in texts_; `present` false stands for an absent optional text.
  struct Text {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    bool present = false;
  };
  // One entry's own fields.
  struct Row {
    contracts::Sha256Digest digest{};
    std::array<unsigned char, sizeof(contracts::Cents)> amount{};  // the cents, byte for byte
    std::array<char, 10> date{};                                    // "YYYY-MM-DD"
    std::uint32_t row = 0;
    std::uint32_t first_component = 0;
    std::uint32_t component_count = 0;
    Text reference;
    Text description;
  };

  [[nodiscard]] std::optional<std::string> text(const Text& t) const;

  // What every entry shares.
  contracts::SourceRole role_ = contracts::SourceRole::Erp;
  std::string root_;
  std::string establishment_;
  std::string account_id_;
  std::string source_id_;
  std::string file_id_;
  std::optional<std::string> sheet_;

  std::vector<Row> rows_;
  std::vector<contracts::EntryComponent> components_;
  std::string texts_;
};

}  // namespace ledgrove::engine
