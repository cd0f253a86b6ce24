#pragma once
// URLs of the special schemes (http, https, ws, wss, ftp) parsed, resolved and serialized the way
// the WHATWG URL Standard defines, with its form-urlencoded pair decoding.
//
// What this parser refuses that the Standard would accept: other schemes (file and every
// non-special scheme), hosts that need IDNA processing (any non-ASCII code point after
// percent-decoding, or a label beginning with "xn--"), and input that is not valid UTF-8. Nothing
// the program parses needs them; refusing is the safe answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ledgrove::desktop::account {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded; empty counts as absent
  std::string host;                     // serialized: domain, dotted IPv4 or "[" IPv6 "]"
  std::optional<std::uint16_t> port;    // absent when the scheme's default
  std::vector<std::string> path;        // segments, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // "/" and the segments joined by "/".
  [[nodiscard]] std::string pathname() const;
  // The href; without the fragment when `exclude_fragment`.
  [[nodiscard]] std::string serialize(bool exclude_fragment = false) const;
  // The port in force: the explicit one, else the scheme's default.
  [[nodiscard]] std::uint16_t effective_port() const noexcept;
  // Same scheme, host and port.
  [[nodiscard]] bool same_origin(const Url& other) const noexcept;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input`, relative to `base` when one is given. Nothing on failure.
[[nodiscard]] std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded: split at "&" (empty pieces skipped), name and value split at
// the first "=", "+" read as a space, percent escapes decoded to bytes.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view query);

// Default port of a special scheme; nothing for any other scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace ledgrove::desktop::account
