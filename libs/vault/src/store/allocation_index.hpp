#pragma once
// Which allocations of one result revision touch which entry: the allocations table is keyed by
// (run, revision, ordinal) only, so the statement "every allocation of this revision naming this
// entry" reads the whole revision for each entry it is asked about. The index answers it from
// one pass over the revision, and a page then fetches exactly its entries' allocations by ordinal
// in one statement. The stored schema stays as it is.
//
// An index is valid for as long as the revision's allocation rows are unchanged. This connection
// writes a revision's rows once, when it commits the revision, and never changes or removes them;
// a change by any other connection moves "PRAGMA data_version". The key holds both, and the
// run's store version, so a stale index is never used.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::vault {

struct AllocationIndex {
  struct Key {
    std::string run_id;
    std::int64_t revision = 0;
    std::uint64_t store_version = 0;
    std::int64_t data_version = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // One side of an allocation: the bytes of an entry id it names (in `ids`) and its ordinal. An
  // allocation naming one entry on both sides is listed once for it.
  struct Side {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::int64_t ordinal = 0;
  };

  Key key;
  std::string ids;
  std::vector<Side> sides;  // by entry id bytes, then ordinal

  [[nodiscard]] std::string_view id_of(const Side& side) const noexcept {
    return std::string_view(ids).substr(side.offset, side.length);
  }
  // The entry's allocation ordinals, ascending.
  [[nodiscard]] std::span<const Side> find(std::string_view entry_id) const noexcept;
};

// The one index a connection keeps between reads (the last revision read).
struct AllocationIndexCache {
  std::optional<AllocationIndex> index;
};

}  // namespace ledgrove::vault
