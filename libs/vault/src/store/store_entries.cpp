// Result rows for reading: each stored entry with its allocations at the run's financial
// revision, its residual and its state, rechecked through the contracts before it leaves.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/vault/identifiers.hpp"
#include "sql/rows.hpp"
#include "store/bodies.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::vault {
namespace {

// The position of a character here is its six-bit value, and encoding and decoding both use this
// one table, so reordering it would make cursors already handed out decode to different bytes.
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes three bytes at a time as a 24-bit number and writes it as four six-bit characters, most
// significant first. A tail of one or two bytes becomes two or three characters, with no '='
// padding.
[[nodiscard]] std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // This is the exact unpadded length, the bit count divided by six and rounded up: 1 byte gives
  // 6/3 = 2, 2 bytes give 10/3 = 3, 3 bytes give 14/3 = 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The step through std::uint8_t matters where char is signed: a byte of 0x80 or more would
    // otherwise sign-extend and set bits belonging to its neighbours. For "Man", n is 0x4D616E,
    // whose six-bit groups 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
    out += kBase64Url[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two characters, the second filled up with four zero bits: "M" is 0x4D,
    // giving groups 19 and 16, so "TQ".
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
  } else if (rest == 2) {
    // Sixteen bits need three characters, the last filled up with two zero bits: "Ma" becomes
    // "TWE".
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
  }
  return out;
}

// The text has passed the contracts' cursor check, so every character is in the alphabet and
// the length is not 1 modulo 4.
[[nodiscard]] std::string base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const auto value = kBase64Url.find(c);
    if (value == std::string_view::npos) return {};
    // Bits already written out stay in the upper part of the buffer and are shifted off in time;
    // the 0xff mask below keeps them out of the next byte. For "TQ" the buffer is 19 * 64 + 16 =
    // 1232 with 12 bits held, and 1232 >> 4 is 77, "M". The four bits left at the end are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// Accepts decimal digits with at most one leading '+', which std::from_chars would not take
// itself. Empty text, a lone "+", a minus sign and a value above 64 bits give nullopt. Leading
// zeros pass, so "+07" reads as 7.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "12a" parses as 12 but stops before the "a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One row of the entries table as read, before its JSON is parsed. The residual stays text, and
// finish_row compares it as text with "0".
struct EntryRow {
  std::string entry_id;
  std::string entry_json;
  std::string residual_cents;
  bool pending = true;
  std::int64_t result_revision = 0;
};

// Reads by position, so both SELECT statements that use it must list entry_id, entry_json,
// residual_cents, pending and result_revision in this order. The first column that fails to read
// ends the decoding, and its error is returned as a database error for the caller to map.
[[nodiscard]] DatabaseResult<EntryRow> decode_entry_columns(const Row& row) {
  EntryRow out;
  auto id = row.read_text(0);
  if (!id) return std::unexpected(std::move(id).error());
  auto json = row.read_text(1);
  if (!json) return std::unexpected(std::move(json).error());
  auto residual = row.read_text(2);
  if (!residual) return std::unexpected(std::move(residual).error());
  auto pending = row.read_boolean(3);
  if (!pending) return std::unexpected(std::move(pending).error());
  auto revision = row.read_integer(4);
  if (!revision) return std::unexpected(std::move(revision).error());
  return EntryRow{std::move(*id), std::move(*json), std::move(*residual), *pending, *revision};
}

[[nodiscard]] VaultResult<std::vector<contracts::Allocation>> read_entry_allocations(Connection& connection,
                                                                                     std::string_view run_id,
                                                                                     std::int64_t revision,
                                                                                     std::string_view entry_id) {
  // The limit is one above the allowed count, so finish_row can tell an entry with too many
  // allocations from one exactly at the maximum without reading all of them. An allocation naming
  // the entry on both sides still comes back once.
  return query_all_rows(connection,
                        "SELECT left_entry_id, right_entry_id, allocation_json FROM allocations WHERE run_id = ?1 AND "
                        "revision = ?2 AND (left_entry_id = ?3 OR right_entry_id = ?3) ORDER BY ordinal LIMIT ?4",
                        {SqlParameter::text(run_id), SqlParameter::integer(revision), SqlParameter::text(entry_id),
                         SqlParameter::integer(kMaxAllocationsPerEntry + 1)},
                        [&](const Row& row) { return decode_allocation_row(row, entry_id); });
}

[[nodiscard]] VaultResult<contracts::LocalReadRow> build_local_read_row(contracts::Entry entry,
                                                                        std::vector<contracts::Allocation> allocations,
                                                                        std::string residual,
                                                                        contracts::LocalReadState state,
                                                                        std::uint64_t revision,
                                                                        const contracts::RunManifest& manifest) {
  // The window check needs the entry intact, so it comes before the move into the row.
  if (!contracts::check_entry_in_window(entry, manifest)) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  contracts::LocalReadRow row{std::move(entry), std::move(allocations), std::move(residual), state, revision};
  // The row is turned into JSON and parsed back through the contract's check, and the parsed
  // result is what the caller gets. A stored row that breaks the contract therefore ends as
  // CorruptSnapshot instead of reaching the reader.
  auto checked = contracts::check_local_read_row(contracts::local_read_row_to_json_value(row));
  if (!checked) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return std::move(*checked);
}

// The row's state and the answer's running total, once its allocations are known.
[[nodiscard]] VaultResult<contracts::LocalReadRow> finish_row(const RunHeader& header, std::int64_t revision,
                                                              contracts::Entry&& entry, EntryRow&& stored,
                                                              std::vector<contracts::Allocation>&& allocations,
                                                              std::size_t& allocation_total) {
  // Both ways of reading hand over up to one allocation more than the maximum, and that extra one
  // is what triggers this refusal.
  if (allocations.size() > static_cast<std::size_t>(kMaxAllocationsPerEntry)) {
    return std::unexpected(VaultErrorCode::CorruptSnapshot);
  }
  // Without allocations the state stays Pending, whatever the stored flag and residual say. With
  // allocations, Matched needs both a cleared pending flag and a residual of exactly "0"; a
  // residual of "250", or a flag still set, gives Partial.
  contracts::LocalReadState state = contracts::LocalReadState::Pending;
  if (!allocations.empty()) {
    state = !stored.pending && stored.residual_cents == "0" ? contracts::LocalReadState::Matched
                                                            : contracts::LocalReadState::Partial;
  }
  // The total runs across all rows of one answer, so the caller must pass the same variable for
  // each row. Reaching the bound exactly is allowed; one more fails the whole answer.
  allocation_total += allocations.size();
  if (allocation_total > kMaxAllocationsPerAnswer) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return build_local_read_row(std::move(entry), std::move(allocations), std::move(stored.residual_cents), state,
                              static_cast<std::uint64_t>(revision), header.manifest);
}

// Parses the entry's JSON and holds it against its own columns: the id inside must equal entry_id,
// and the row must have been written for the revision being read. A row left from another revision
// is refused, so an answer does not mix revisions.
[[nodiscard]] VaultResult<contracts::Entry> decode_stored_entry(const EntryRow& stored, std::int64_t revision) {
  auto entry = decode_stored_json(stored.entry_json,
                                  [](contracts::json::Value&& v) { return contracts::parse_entry(std::move(v)); });
  if (!entry) return std::unexpected(std::move(entry).error());
  if (entry->id != stored.entry_id || stored.result_revision != revision) {
    return std::unexpected(VaultErrorCode::CorruptSnapshot);
  }
  return std::move(*entry);
}

// --- the allocation index ---------------------------------------------------------------------

[[nodiscard]] VaultResult<std::int64_t> data_version(Connection& connection) {
  // SQLite changes this number when another connection commits, but not for commits made on this
  // connection, and it can only be compared with values read on the same connection. The index key
  // therefore carries the header's store version beside it.
  return query_one_row(connection, "PRAGMA data_version", {},
                       [](const Row& row) -> VaultResult<std::int64_t> {
                         auto value = row.read_integer(0);
                         if (!value) return std::unexpected(map_database_error(std::move(value).error()));
                         return *value;
                       });
}

// One pass over the revision's allocations. A side whose column is not valid text can never equal
// an entry id the per-entry statement is given, so it is left out rather than refused.
[[nodiscard]] VaultResult<AllocationIndex> build_allocation_index(Connection& connection, AllocationIndex::Key key) {
  AllocationIndex index;
  index.key = std::move(key);
  std::optional<VaultError> failure;
  const auto add = [&](std::string_view id, std::int64_t ordinal) {
    // Offsets and lengths are kept in 32 bits, so the joined id text must not outgrow them.
    if (index.ids.size() > UINT32_MAX - id.size()) {
      failure.emplace(VaultErrorCode::CorruptSnapshot);
      return false;
    }
    // The offset is the buffer's size before the append, so this line must come before the next:
    // with "a1b2" held, adding "c3" records offset 4 and length 2. Offsets stay right when the
    // string reallocates, where views into it would dangle.
    index.sides.push_back({static_cast<std::uint32_t>(index.ids.size()), static_cast<std::uint32_t>(id.size()), ordinal});
    index.ids += id;
    return true;
  };
  // The key has already been moved into the index, so the parameters are taken from there.
  const SqlParameter parameters[] = {SqlParameter::text(index.key.run_id), SqlParameter::integer(index.key.revision)};
  auto stepped = detail::step_rows(
      connection, "SELECT ordinal, left_entry_id, right_entry_id FROM allocations WHERE run_id = ?1 AND revision = ?2",
      parameters, false, [&](const Row& row) {
        auto ordinal = row.read_integer(0);
        if (!ordinal) {
          failure.emplace(map_database_error(std::move(ordinal).error()));
          return false;
        }
        auto left = row.read_text(1);
        auto right = row.read_text(2);
        if (left && !add(*left, *ordinal)) return false;
        // An allocation with the same id on both sides is added once, as the per-entry statement's
        // OR also returns it once. Adding it twice would count it double against the limits.
        if (right && (!left || *right != *left) && !add(*right, *ordinal)) return false;
        return true;
      });
  // A callback that returns false only stops the stepping; the reason is held in failure, so it is
  // looked at before the result of the stepping itself.
  if (failure) return std::unexpected(std::move(*failure));
  if (!stepped) return std::unexpected(map_database_error(std::move(stepped).error()));
  // AllocationIndex::find does a binary search by id and needs this order. Within one id the
  // ordinals ascend, which matches the ORDER BY ordinal of the per-entry statement.
  std::sort(index.sides.begin(), index.sides.end(), [&](const auto& a, const auto& b) {
    const auto x = index.id_of(a);
    const auto y = index.id_of(b);
    return x != y ? x < y : a.ordinal < b.ordinal;
  });
  return index;
}

// The index of the header's revision: the cached one when its key still holds, else a new one
// (kept in the cache when there is one).
[[nodiscard]] VaultResult<const AllocationIndex*> allocation_index_for(Connection& connection, const RunHeader& header,
                                                                       std::int64_t revision,
                                                                       AllocationIndexCache& cache) {
  // The version is read before the index is built. Read afterwards, a commit from another
  // connection in between could file an index of older rows under the newer version, and later
  // calls would go on using it.
  auto version = data_version(connection);
  if (!version) return std::unexpected(std::move(version).error());
  AllocationIndex::Key key{header.manifest.run_id, revision, header.store_version, *version};
  if (cache.index && cache.index->key == key) return &*cache.index;
  // The old index is dropped first, so a failed build leaves the cache empty. The pointer returned
  // points into the cache, so it holds only while the cache lives and until a later call replaces
  // the index.
  cache.index.reset();
  auto built = build_allocation_index(connection, std::move(key));
  if (!built) return std::unexpected(std::move(built).error());
  cache.index = std::move(*built);
  return &*cache.index;
}

// One fetched allocation row: its three texts, or the column failure the per-entry statement
// would have met reading it.
struct FetchedAllocation {
  DatabaseResult<std::string> left = std::string();
  DatabaseResult<std::string> right = std::string();
  DatabaseResult<std::string> text = std::string();
};

// One fetched row can serve two entries, its left and its right, so it is taken as const and its
// errors are copied, not moved. Columns are checked in the order left, right, text, which decides
// the failure reported when several are bad.
[[nodiscard]] VaultResult<contracts::Allocation> decode_fetched(const FetchedAllocation& row,
                                                                std::string_view entry_id) {
  if (!row.left) return std::unexpected(map_database_error(row.left.error()));
  if (!row.right) return std::unexpected(map_database_error(row.right.error()));
  if (!row.text) return std::unexpected(map_database_error(row.text.error()));
  auto allocation = decode_stored_json(*row.text, contracts::parse_allocation);
  if (!allocation) return std::unexpected(std::move(allocation).error());
  // The ids inside the JSON must agree with the columns, and one of the columns must be the entry
  // the row was looked up for.
  if (allocation->left_id != *row.left || allocation->right_id != *row.right ||
      (*row.left != entry_id && *row.right != entry_id)) {
    return std::unexpected(VaultErrorCode::CorruptSnapshot);
  }
  return std::move(*allocation);
}

// The rows, each with its allocations, in the order given. The per-entry form runs one statement
// per entry; the batched form reads the same allocation rows (the first 1,025 of each entry by
// ordinal, and no entry past the one where the answer's bound is passed) in one statement, then
// decodes and checks them in the same order, so both meet the same failure first.
[[nodiscard]] VaultResult<std::vector<contracts::LocalReadRow>> construct_rows(Connection& connection,
                                                                               const RunHeader& header,
                                                                               std::int64_t revision,
                                                                               std::vector<EntryRow>&& stored,
                                                                               AllocationReads reads) {
  std::vector<contracts::LocalReadRow> rows;
  rows.reserve(stored.size());
  std::size_t allocation_total = 0;
  if (reads.per_entry) {
    for (auto& entry_row : stored) {
      auto entry = decode_stored_entry(entry_row, revision);
      if (!entry) return std::unexpected(std::move(entry).error());
      auto allocations = read_entry_allocations(connection, header.manifest.run_id, revision, entry_row.entry_id);
      if (!allocations) return std::unexpected(std::move(allocations).error());
      auto row = finish_row(header, revision, std::move(*entry), std::move(entry_row), std::move(*allocations),
                            allocation_total);
      if (!row) return std::unexpected(std::move(row).error());
      rows.push_back(std::move(*row));
    }
    return rows;
  }

  // Stands in when the caller gives no cache. It must live until the function returns, because the
  // index pointer and the spans in sides point into it.
  AllocationIndexCache transient;
  auto index = allocation_index_for(connection, header, revision, reads.cache ? *reads.cache : transient);
  if (!index) return std::unexpected(std::move(index).error());

  constexpr auto kPerEntryRows = static_cast<std::size_t>(kMaxAllocationsPerEntry) + 1;
  std::vector<std::span<const AllocationIndex::Side>> sides;
  sides.reserve(stored.size());
  std::vector<std::int64_t> ordinals;
  std::size_t counted = 0;
  for (const auto& entry_row : stored) {
    auto found = (*index)->find(entry_row.entry_id);
    // One row above the maximum is kept on purpose: cutting at the maximum would hide the excess
    // from finish_row.
    if (found.size() > kPerEntryRows) found = found.first(kPerEntryRows);
    sides.push_back(found);
    for (const auto& side : found) ordinals.push_back(side.ordinal);
    counted += found.size();
    // The entry that passes the bound is still included, so finish_row meets the excess and
    // refuses it. With a bound of 10 and entries of 6, 5 and 4 allocations, the loop stops after
    // the second at 11, and the third gets no span.
    if (counted > kMaxAllocationsPerAnswer) break;
  }
  // An allocation between two of the requested entries shows up under both, so 7, 3, 7 becomes 3,
  // 7 and the row is fetched once.
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());

  std::unordered_map<std::int64_t, FetchedAllocation> fetched;
  fetched.reserve(ordinals.size());
  if (!ordinals.empty()) {
    // The ordinals travel as one JSON array, such as "[3,7]", which json_each unfolds into rows.
    // The statement text and its three parameters stay the same however many ordinals there are.
    std::string list = "[";
    for (const auto ordinal : ordinals) {
      // The opening bracket alone has size 1, so the comma is left out only before the first
      // number.
      if (list.size() > 1) list += ',';
      list += std::to_string(ordinal);
    }
    list += ']';
    const SqlParameter parameters[] = {SqlParameter::text(header.manifest.run_id), SqlParameter::integer(revision),
                                       SqlParameter::text(list)};
    std::optional<VaultError> failure;
    auto stepped = detail::step_rows(connection,
                                     "SELECT ordinal, left_entry_id, right_entry_id, allocation_json FROM allocations "
                                     "WHERE run_id = ?1 AND revision = ?2 AND ordinal IN "
                                     "(SELECT value FROM json_each(?3))",
                                     parameters, false, [&](const Row& row) {
                                       auto ordinal = row.read_integer(0);
                                       if (!ordinal) {
                                         failure.emplace(map_database_error(std::move(ordinal).error()));
                                         return false;
                                       }
                                       // A column that cannot be read is stored with the row
                                       // instead of ending the fetch. Rows may arrive in any
                                       // order, so reporting it here could get ahead of a failure
                                       // belonging to an earlier entry.
                                       fetched.emplace(*ordinal, FetchedAllocation{row.read_text(1), row.read_text(2),
                                                                                   row.read_text(3)});
                                       return true;
                                     });
    if (failure) return std::unexpected(std::move(*failure));
    if (!stepped) return std::unexpected(map_database_error(std::move(stepped).error()));
  }

  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto& entry_row = stored[i];
    auto entry = decode_stored_entry(entry_row, revision);
    if (!entry) return std::unexpected(std::move(entry).error());
    // Entries past the bound are never reached: the one before them already failed.
    if (i >= sides.size()) return std::unexpected(VaultErrorCode::CorruptSnapshot);
    std::vector<contracts::Allocation> allocations;
    allocations.reserve(sides[i].size());
    // Walking the span restores ordinal order, which the map does not keep.
    for (const auto& side : sides[i]) {
      auto row = fetched.find(side.ordinal);
      // A row the index saw but the fetch did not: the revision changed under the index.
      if (row == fetched.end()) return std::unexpected(VaultErrorCode::CorruptSnapshot);
      auto allocation = decode_fetched(row->second, entry_row.entry_id);
      if (!allocation) return std::unexpected(std::move(allocation).error());
      allocations.push_back(std::move(*allocation));
    }
    // This moves out of entry_row, so the allocations had to be decoded against its id before this
    // point.
    auto row = finish_row(header, revision, std::move(*entry), std::move(entry_row), std::move(allocations),
                          allocation_total);
    if (!row) return std::unexpected(std::move(row).error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// A run without a financial revision is read at revision 0. Revisions are bound to SQL as signed
// 64-bit integers, so a larger value is refused instead of turning negative in the cast.
[[nodiscard]] VaultResult<std::int64_t> run_revision(const RunHeader& header) {
  const std::uint64_t revision = header.financial_revision.value_or(0);
  if (revision > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return static_cast<std::int64_t>(revision);
}

// The last entry id a cursor names, once it is known to belong to this run state.
[[nodiscard]] VaultResult<std::string> cursor_last_entry(const RunHeader& header, std::string_view cursor) {
  // Every way a cursor can fail gives this same InvalidPage error, whether it is malformed or
  // belongs to another run state.
  const VaultError refused(VaultErrorCode::InvalidPage);
  if (!contracts::check_cursor(cursor)) return std::unexpected(refused);
  const std::string bytes = base64url_decode(cursor);
  if (!contracts::is_valid_utf8(bytes)) return std::unexpected(refused);
  std::vector<std::string_view> fields;
  std::string_view rest = bytes;
  // Splits at zero bytes and keeps empty fields, so three separators give exactly four fields: run
  // id, store version, financial revision and last entry id. The last piece has no separator after
  // it, and substr with npos takes all that is left.
  for (;;) {
    const auto zero = rest.find('\0');
    fields.push_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  if (fields.size() != 4) return std::unexpected(refused);
  const auto version = parse_unsigned(fields[1]);
  std::optional<std::uint64_t> revision;
  // "none" leaves the optional empty, which is not equal to a revision of 0, so a cursor made
  // before the run had a financial revision does not match one at revision 0.
  if (fields[2] != "none") {
    revision = parse_unsigned(fields[2]);
    if (!revision) return std::unexpected(refused);
  }
  if (!version || !is_valid_store_id(fields[0]) || !is_valid_store_id(fields[3])) return std::unexpected(refused);
  // The cursor holds only for the exact run, store version and financial revision it was made
  // under. Once one of these changes, paging has to start again without a cursor.
  if (fields[0] != header.manifest.run_id || *version != header.store_version ||
      revision != header.financial_revision) {
    return std::unexpected(refused);
  }
  // The fields are views into the local bytes, so the id is copied out before they go away.
  return std::string(fields[3]);
}

}  // namespace

// Finds the first side with this id by binary search, then walks on to the end of its group. An
// unknown id gives an empty span. The span points into sides and is valid only as long as the
// index is left unchanged.
std::span<const AllocationIndex::Side> AllocationIndex::find(std::string_view entry_id) const noexcept {
  const auto first = std::lower_bound(sides.begin(), sides.end(), entry_id,
                                      [&](const Side& side, std::string_view id) { return id_of(side) < id; });
  auto last = first;
  while (last != sides.end() && id_of(*last) == entry_id) ++last;
  return {first, last};
}

// Joins the four fields with zero bytes in the order cursor_last_entry splits them, so the two
// must change together. Run "r1", version 7, no revision and last entry "e9" make 2 + 1 + 4 + 2
// bytes and three separators, 12 in all, encoded as 16 characters. A zero byte inside an id would
// add a field and get the cursor refused.
std::string encode_page_cursor(std::string_view run_id, std::uint64_t store_version,
                               std::optional<std::uint64_t> financial_revision, std::string_view last_entry_id) {
  std::string joined(run_id);
  joined += '\0';
  joined += std::to_string(store_version);
  joined += '\0';
  joined += financial_revision ? std::to_string(*financial_revision) : std::string("none");
  joined += '\0';
  joined += last_entry_id;
  return base64url_encode(joined);
}

// Returns rows in the order the ids were given, all or nothing. The count, the form of the ids and
// duplicates are checked before the database is touched.
VaultResult<std::vector<contracts::LocalReadRow>> get_entry(Connection& connection, const RunHeader& header,
                                                            std::span<const std::string> entry_ids,
                                                            AllocationReads reads) {
  if (entry_ids.size() > kMaxEntryIdsAsked) return std::unexpected(VaultErrorCode::InvalidPage);
  for (const auto& id : entry_ids) {
    if (!is_valid_store_id(id)) return std::unexpected(VaultErrorCode::InvalidPage);
  }
  // The set holds views into entry_ids, so no id is copied.
  std::set<std::string_view> seen;
  for (const auto& id : entry_ids) {
    if (!seen.insert(id).second) return std::unexpected(VaultErrorCode::InvalidPage);
  }
  auto revision = run_revision(header);
  if (!revision) return std::unexpected(std::move(revision).error());

  std::vector<EntryRow> stored_rows;
  stored_rows.reserve(entry_ids.size());
  for (const auto& id : entry_ids) {
    auto stored = query_one_row(connection,
                                "SELECT entry_id, entry_json, residual_cents, pending, result_revision FROM entries "
                                "WHERE run_id = ?1 AND entry_id = ?2",
                                {SqlParameter::text(header.manifest.run_id), SqlParameter::text(id)},
                                decode_entry_columns);
    if (!stored) {
      // Only a missing row counts as EntryNotFound, and one missing id fails the whole request;
      // other database errors are mapped as they are.
      if (stored.error().is_no_row()) return std::unexpected(VaultErrorCode::EntryNotFound);
      return std::unexpected(map_database_error(std::move(stored).error()));
    }
    stored_rows.push_back(std::move(*stored));
  }
  return construct_rows(connection, header, *revision, std::move(stored_rows), reads);
}

VaultResult<contracts::LocalReadProjection> get_entry_page(Connection& connection, const RunHeader& header,
                                                           const std::optional<std::string>& cursor,
                                                           std::uint64_t page_size, AllocationReads reads) {
  // Refusing 0 here also guarantees that a page with a successor has at least one row, which the
  // cursor code below relies on when it takes the last one.
  if (page_size == 0 || page_size > kMaxPageSize) return std::unexpected(VaultErrorCode::InvalidPage);
  auto revision = run_revision(header);
  if (!revision) return std::unexpected(std::move(revision).error());
  // Without a cursor this stays empty, and any non-empty id sorts after it, so the statement
  // starts at the run's first entry.
  std::string last_entry;
  if (cursor) {
    auto named = cursor_last_entry(header, *cursor);
    if (!named) return std::unexpected(std::move(named).error());
    last_entry = std::move(*named);
  }

  // Only the columns of the extra row are read: it just tells that a successor exists.
  auto stored = mapped(query_all_rows(connection,
                                      "SELECT entry_id, entry_json, residual_cents, pending, result_revision FROM "
                                      "entries WHERE run_id = ?1 AND entry_id > ?2 ORDER BY entry_id LIMIT ?3",
                                      {SqlParameter::text(header.manifest.run_id), SqlParameter::text(last_entry),
                                       SqlParameter::integer(static_cast<std::int64_t>(page_size + 1))},
                                      decode_entry_columns));
  if (!stored) return std::unexpected(std::move(stored).error());
  // The statement asked for one row more than the page: with a page size of 50, a 51st row means
  // there is more to read, and it is cut off before rows are built.
  const bool has_successor = stored->size() > page_size;
  if (has_successor) stored->resize(page_size);

  contracts::LocalReadProjection page;
  page.run_id = header.manifest.run_id;
  auto rows = construct_rows(connection, header, *revision, std::move(*stored), reads);
  if (!rows) return std::unexpected(std::move(rows).error());
  page.rows = std::move(*rows);
  if (has_successor) {
    // The cursor names the last row kept, not the extra one, since the next page asks for ids
    // strictly greater; naming the extra row would skip it.
    page.next_cursor = encode_page_cursor(header.manifest.run_id, header.store_version, header.financial_revision,
                                          page.rows.back().entry.id);
  }
  // Each row was checked when it was built; this checks the page as a whole, with its run id and
  // cursor, and the checked copy is what is returned.
  auto checked = revalidate_projection(page);
  if (!checked) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return std::move(*checked);
}

}  // namespace ledgrove::vault
