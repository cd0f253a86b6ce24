#include "sql/integrity.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "ledgrove/contracts/error.hpp"

namespace ledgrove::vault {
namespace {

DatabaseResult<std::string> read_first_text(const Row& row) { return row.read_text(0); }

// An unsigned 32-bit decimal piece, "+" allowed in front.
bool is_version_number(std::string_view piece, std::uint32_t& value) noexcept {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  // With only digits left, overflow is what from_chars can still refuse: "4a" stops here,
  // "4294967296" fails below.
  for (const char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return ec == std::errc() && end == piece.data() + piece.size();
}

}  // namespace

bool is_supported_cipher_version(std::string_view text) noexcept {
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return false;
  const std::string_view rest = text.substr(first_dot + 1);
  const std::string_view major_text = text.substr(0, first_dot);
  // Without a second dot find gives npos and substr takes the whole rest, so "4.5" and "4.5.5"
  // both yield minor 5.
  const std::string_view minor_text = rest.substr(0, rest.find('.'));
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if (!is_version_number(major_text, major) || !is_version_number(minor_text, minor)) return false;
  // Compared as numbers, not text: 4.10 passes because 10 >= 2, and 5.0 passes whatever its minor.
  return major > 4 || (major == 4 && minor >= 2);
}

VaultStatus check_cipher_version(Connection& connection) {
  LEDGROVE_TRY_ASSIGN(const std::string version,
                      mapped(query_one_row(connection, "PRAGMA cipher_version", {}, read_first_text)));
  if (!is_supported_cipher_version(version)) return std::unexpected(VaultErrorCode::CipherUnavailable);
  return {};
}

namespace detail {

VaultStatus run_integrity_checks(Connection& connection, std::string_view schema_prefix) {
  const auto statement = [&](std::string_view name) {
    std::string sql = "PRAGMA ";
    sql += schema_prefix;
    sql += name;
    return sql;
  };
  LEDGROVE_TRY_ASSIGN(const auto cipher_rows,
                      mapped(query_all_rows(connection, statement("cipher_integrity_check"), {}, read_first_text)));
  // A page whose authentication fails cannot be decrypted, so the two checks below would only
  // fail as statements on it ("SQL logic error", "malformed") and hide what was found here.
  if (!cipher_rows.empty()) return std::unexpected(VaultErrorCode::Integrity);
  LEDGROVE_TRY_ASSIGN(const auto integrity_rows,
                      mapped(query_all_rows(connection, statement("integrity_check"), {}, read_first_text)));
  // Only the number of rows counts, so each decodes to 0 and its columns go unread; the rowid
  // column can be NULL.
  LEDGROVE_TRY_ASSIGN(const auto foreign_rows,
                      mapped(query_all_rows(connection, statement("foreign_key_check"), {},
                                            [](const Row&) -> DatabaseResult<int> { return 0; })));

  // The size test comes before front(), which must not be called on an empty result.
  const bool sound = cipher_rows.empty() && integrity_rows.size() == 1 && integrity_rows.front() == "ok" &&
                     foreign_rows.empty();
  if (!sound) return std::unexpected(VaultErrorCode::Integrity);
  return {};
}

}  // namespace detail

VaultStatus check_database_integrity(Connection& connection) {
  LEDGROVE_TRY(check_cipher_version(connection));
  return detail::run_integrity_checks(connection, "");
}

}  // namespace ledgrove::vault
