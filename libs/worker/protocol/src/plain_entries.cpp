// "entries" frames read straight from their text into records.
//
// A session is almost all "entries" frames, and the desktop writes each one the same way: compact
// JSON, member names without escapes. Reading those into a value tree and then into records spent
// three times as long as writing the whole result back. This reader takes exactly that shape and
// nothing else: any escape, white space, unexpected member, repeated member, other number form or
// refused entry makes it answer nullopt, and the frame is then read through its value tree, whose
// checks alone decide the outcome of a frame that is not plainly accepted. So the reader only ever
// has to agree with the tree on frames that the tree accepts.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/worker/protocol/requests.hpp"

namespace ledgrove::worker {

namespace {

using contracts::Entry;
using contracts::EntryComponent;
using contracts::Ref;

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool eat(char c) noexcept {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool at(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }
  [[nodiscard]] std::string_view rest() const noexcept { return text_.substr(pos_); }

  // A string without escapes or control bytes whose bytes are well-formed UTF-8: exactly the
  // strings whose JSON value is their own bytes.
  [[nodiscard]] bool string(std::string_view& out) noexcept {
    if (!eat('"')) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (byte == '\\' || byte < 0x20) return false;
      if (byte < 0x80) {
        ++pos_;
        continue;
      }
      char32_t code_point = 0;
      const std::size_t length = contracts::decode_utf8(text_, pos_, code_point);
      if (length == 0) return false;
      pos_ += length;
    }
    return false;
  }

  [[nodiscard]] bool string(std::string& out) {
    std::string_view view;
    if (!string(view)) return false;
    out.assign(view);
    return true;
  }

  [[nodiscard]] bool null() noexcept {
    if (rest().starts_with("null")) {
      pos_ += 4;
      return true;
    }
    return false;
  }

  [[nodiscard]] bool optional_string(std::optional<std::string>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return string(*out);
  }

  // A plain decimal integer (no sign, fraction, exponent or leading zero) of at most `max`.
  [[nodiscard]] bool unsigned_integer(std::uint64_t max, std::uint64_t& out) noexcept {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      ++pos_;
      if (pos_ - start > 10 || value > max) return false;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (at('.') || at('e') || at('E')) return false;
    out = value;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the members of one object, in any order, through `member`, which answers false for a
// name it does not take or a value it cannot read.
template <class Member>
bool read_object(PlainReader& in, Member&& member) {
  if (!in.eat('{')) return false;
  if (in.eat('}')) return true;
  do {
    std::string_view name;
    if (!in.string(name) || !in.eat(':')) return false;
    if (!member(name)) return false;
  } while (in.eat(','));
  return in.eat('}');
}

// Each member of an object may be seen once; `bit` is its place in `seen`.
bool first_sight(std::uint32_t& seen, std::uint32_t bit) noexcept {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

bool read_ref(PlainReader& in, Ref& ref) {
  std::uint32_t seen = 0;
  const bool read = read_object(in, [&](std::string_view name) {
    if (name == "sourceId") return first_sight(seen, 1) && in.string(ref.source_id);
    if (name == "fileId") return first_sight(seen, 2) && in.string(ref.file_id);
    if (name == "sheet") return first_sight(seen, 4) && in.optional_string(ref.sheet);
    if (name == "row") {
      std::uint64_t row = 0;
      if (!first_sight(seen, 8) || !in.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), row)) return false;
      ref.row = static_cast<std::uint32_t>(row);
      return true;
    }
    return false;
  });
  return read && seen == 15;
}

template <class E>
bool read_spelling(PlainReader& in, E& out) {
  std::string_view text;
  if (!in.string(text)) return false;
  const std::optional<E> value = contracts::from_spelling<E>(text);
  if (!value) return false;
  out = *value;
  return true;
}

bool read_component(PlainReader& in, EntryComponent& component) {
  std::uint32_t seen = 0;
  const bool read = read_object(in, [&](std::string_view name) {
    if (name == "kind") return first_sight(seen, 1) && read_spelling(in, component.kind);
    if (name == "cents") return first_sight(seen, 2) && in.string(component.cents);
    if (name == "origin") return first_sight(seen, 4) && read_ref(in, component.origin);
    return false;
  });
  return read && seen == 7;
}

bool read_components(PlainReader& in, std::vector<EntryComponent>& components) {
  if (!in.eat('[')) return false;
  if (in.eat(']')) return true;
  do {
    if (!read_component(in, components.emplace_back())) return false;
  } while (in.eat(','));
  return in.eat(']');
}

// Every member but "description" is required.
constexpr std::uint32_t kRequiredEntryMembers = 0x7FF & ~std::uint32_t{0x100};

bool read_entry(PlainReader& in, Entry& entry) {
  std::uint32_t seen = 0;
  const bool read = read_object(in, [&](std::string_view name) {
    if (name == "id") return first_sight(seen, 0x1) && in.string(entry.id);
    if (name == "role") return first_sight(seen, 0x2) && read_spelling(in, entry.role);
    if (name == "root") return first_sight(seen, 0x4) && in.string(entry.root);
    if (name == "establishment") return first_sight(seen, 0x8) && in.string(entry.establishment);
    if (name == "accountId") return first_sight(seen, 0x10) && in.string(entry.account_id);
    if (name == "date") return first_sight(seen, 0x20) && in.string(entry.date);
    if (name == "cents") return first_sight(seen, 0x40) && in.string(entry.cents);
    if (name == "reference") return first_sight(seen, 0x80) && in.optional_string(entry.reference);
    if (name == "description") return first_sight(seen, 0x100) && in.optional_string(entry.description);
    if (name == "origin") return first_sight(seen, 0x200) && read_ref(in, entry.origin);
    if (name == "components") return first_sight(seen, 0x400) && read_components(in, entry.components);
    return false;
  });
  if (!read || (seen & kRequiredEntryMembers) != kRequiredEntryMembers) return false;
  // The record's own checks are those of its JSON form, member for member.
  return contracts::check_entry_fields(entry).has_value();
}

bool read_entries(PlainReader& in, std::vector<Entry>& entries) {
  if (!in.eat('[')) return false;
  if (in.eat(']')) return true;
  do {
    // More than a frame may carry is refused by the tree's reading, with its own code.
    if (entries.size() == kMaxEntriesPerFrame) return false;
    if (!read_entry(in, entries.emplace_back())) return false;
  } while (in.eat(','));
  return in.eat(']');
}

}  // namespace

std::optional<std::vector<contracts::Entry>> read_plain_entries_frame(std::string_view line, std::string_view nonce) {
  PlainReader in(line);
  std::vector<Entry> entries;
  entries.reserve(kMaxEntriesPerFrame);
  std::uint32_t seen = 0;
  const bool read = read_object(in, [&](std::string_view name) {
    if (name == "version") {
      std::uint64_t version = 0;
      return first_sight(seen, 1) && in.unsigned_integer(kProtocolVersion, version) && version == kProtocolVersion;
    }
    if (name == "kind") {
      std::string_view kind;
      return first_sight(seen, 2) && in.string(kind) && kind == "entries";
    }
    if (name == "nonce") {
      std::string_view text;
      return first_sight(seen, 4) && in.string(text) && text == nonce;
    }
    if (name == "entries") return first_sight(seen, 8) && read_entries(in, entries);
    return false;
  });
  if (!read || seen != 15) return std::nullopt;
  const std::string_view rest = in.rest();
  if (!rest.empty() && rest != "\n") return std::nullopt;
  return entries;
}

}  // namespace ledgrove::worker
